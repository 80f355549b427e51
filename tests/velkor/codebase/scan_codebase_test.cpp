#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/misc/misc.hpp"
#include "platform/misc/writer_temps.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/deep_chain.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_project.hpp"
#include "support/text_checks.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/codebase/scan_codebase.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/codebase_tree.hpp"
#include "velkor/utils/json.hpp"

namespace velkor::scan_codebase {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using env::CodebaseNode;
using testing::FakeApp;
using testing::LogCapture;
using testing::TempProject;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  TempProject::write(path, text);
}

// "d name/" for a directory, "f name mime tokens" for a file, one line per node in walk order.
std::vector<std::string> shape(const CodebaseNode& root) {
  std::vector<std::string> out;
  for (const auto& item : utils::iterate_tree(&root)) {
    const auto& n = *item.node;
    out.push_back(n.is_directory()
                      ? "d " + item.rel_path() + "/"
                      : "f " + item.rel_path() + " " + n.mime + " " + std::to_string(n.tokens));
  }
  return out;
}

std::vector<std::string> paths(const CodebaseNode& root) {
  std::vector<std::string> out;
  for (const auto& item : utils::iterate_tree(&root))
    out.push_back(item.rel_path() + (item.node->is_directory() ? "/" : ""));
  return out;
}

bool has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

// Runs the scan as the callers do: on the pool, awaited on the loop, under a watchdog.
env::CodebaseTree scan(FakeApp& app) {
  return rt::run_until_complete([&]() -> rt::Async<env::CodebaseTree> {
    co_return co_await rt::wait_for(rt::to_thread([&] { return scan_codebase(app); }), 60.0);
  }());
}

class Scan : public ::testing::Test {
 protected:
  TempProject project;
  LogCapture log;
  fs::path root = project.root();
};

struct TreeCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path, content ("/" ending: a folder)
  std::string config;                                      // .velkor/config.json, "" for none
  std::vector<std::string> expected;                       // paths() without .velkor
};

TEST_F(Scan, TreeShapes) {
  const std::vector<TreeCase> cases = {
      {"empty project", {}, "", {}},
      {"only empty folders", {{"a/", ""}, {"a/b/", ""}, {"c/", ""}}, "", {}},
      {"file before folder", {{"a/x.txt", "x"}, {"z.txt", "z"}}, "", {"z.txt", "a/", "a/x.txt"}},
      {"case-only names",
       {{"b.txt", "1"}, {"B.txt", "2"}, {"a.txt", "3"}},
       "",
       {"a.txt", "B.txt", "b.txt"}},
      {"ignored folder not entered",
       {{"node_modules/p/index.js", "x"}, {"src/node_modules/q.js", "y"}, {"keep.js", "k"}},
       R"({"ignore": ["**/node_modules"]})",
       {"keep.js"}},
      {"ignore anchored at the root",
       {{"build/out.o", "x"}, {"src/build/keep.c", "y"}},
       R"({"ignore": ["build"]})",
       {"src/", "src/build/", "src/build/keep.c"}},
      {"hidden file", {{".env", "A=1"}}, "", {".env"}},
      {"everything ignored", {{"a.txt", "a"}}, R"({"ignore": ["**"]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject local;
    for (const auto& [path, content] : c.files) {
      if (path.ends_with('/'))
        fs::create_directories(local.root() / path);
      else
        write(local.root() / path, content);
    }
    if (!c.config.empty()) {
      write(local.root() / ".velkor/config.json", c.config);
    }
    FakeApp app;
    auto tree = scan(app);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->name, "");
    EXPECT_TRUE(tree->is_directory());
    auto got = paths(*tree);
    std::erase_if(got, [](const std::string& p) { return p.starts_with(".velkor"); });
    EXPECT_EQ(got, c.expected);
    ASSERT_TRUE(app.project_config.has_value());
  }
}

TEST_F(Scan, FileNodesCarryTypeAndTokens) {
  const std::string script = "#!/usr/bin/env python3\nprint('hello world')\n";
  write(root / "a.py", script);
  write(root / "empty.py", "");
  write(root / "blob.unknownext", "");
  write(root / "bin.dat", std::string("\x00\x01\x02\xff\xfe", 5));
  FakeApp app;
  auto tree = scan(app);
  const auto lines = shape(*tree);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "f a.py text/x-python " + std::to_string(ai::llm::count_tokens(script)))
      << "text takes its name's text type";
  EXPECT_EQ(lines[1], "f bin.dat application/octet-stream " +
                          std::to_string(ai::llm::count_file_tokens((root / "bin.dat").string())));
  // Empty content is not recognised: the name guess, then the fallback with its info line.
  EXPECT_EQ(lines[2], "f blob.unknownext text/plain 0");
  EXPECT_EQ(lines[3], "f empty.py text/x-python 0");
  EXPECT_TRUE(has(log.text(), "[INFO] MIME type for " + (root / "blob.unknownext").string() +
                                  " could not be determined. Falling back to 'text/plain'.\n"));
  EXPECT_TRUE(has(log.text(), "[DEBUG] Codebase structure:\n├── a.py\n"));
}

TEST_F(Scan, BrokenLinkKeepsItsNodeWithTwoWarnings) {
  fs::create_symlink(root / "nowhere", root / "dangling");
  FakeApp app;
  auto tree = scan(app);
  EXPECT_EQ(shape(*tree), std::vector<std::string>{"f dangling text/plain 0"});
  const std::string full = (root / "dangling").string();
  const std::string error = "[Errno 2] No such file or directory: '" + full + "'";
  EXPECT_TRUE(has(log.text(), "[WARNING] Error accessing " + full + " for MIME type detection: " +
                                  error + ". Falling back to 'text/plain'.\n"));
  EXPECT_TRUE(has(log.text(), "[WARNING] Could not count tokens for " + full + ": " + error +
                                  ". Setting tokens to 0.\n"));
}

TEST_F(Scan, UnlistableRootGivesTheEmptyRoot) {
  // The working folder removed under the application: the root cannot be listed.
  const fs::path gone = root / "gone";
  fs::create_directories(gone);
  fs::current_path(gone);
  FakeApp app;
  fs::current_path(root);
  fs::remove(gone);
  auto tree = scan(app);
  EXPECT_TRUE(tree->children.empty());
  EXPECT_EQ(tree->unlisted, std::vector<std::string>{""}) << "the root could not be listed";
  EXPECT_TRUE(has(log.text(), "[WARNING] Could not list directory " + gone.string() +
                                  ": [Errno 2] No such file or directory: '" + gone.string() +
                                  "'\n"));
}

TEST_F(Scan, ARootThatIsNoFolderIsUnlisted) {
  write(root / "file", "x");
  FakeApp app(root / "file");
  auto tree = scan(app);
  EXPECT_TRUE(tree->children.empty());
  EXPECT_EQ(tree->unlisted, std::vector<std::string>{""});
  EXPECT_TRUE(has(log.text(), "[WARNING] Could not list directory " + (root / "file").string() +
                                  ": [Errno 20] Not a directory: '" + (root / "file").string() +
                                  "'\n"));
  // A listed root has none.
  FakeApp listed;
  EXPECT_TRUE(scan(listed)->unlisted.empty());
}

// Nor is a vendored clone's, at any depth, nor a link into one: its config may hold a token.
TEST_F(Scan, GitAndVelkorFoldersAreNeverScannedAtAnyDepth) {
  write(root / ".git/HEAD", "ref: refs/heads/main\n");
  write(root / ".git/hooks/pre-commit.sample", "#!/bin/sh\n");
  write(root / ".velkor/last_goal.txt", "a goal");
  write(root / "vendor/.git/HEAD", "ref: refs/heads/main\n");
  write(root / "vendor/lib/deep/.git/config", "url = https://canary@example.invalid/x\n");
  write(root / "vendor/lib/.velkor/config.json", "{}");
  write(root / "vendor/.velkor", "no tool reads a file of that name");
  write(root / "vendor/lib/keep.py", "k = 1\n");
  write(root / "a.py", "a = 1\n");
  fs::create_directory_symlink(root / ".git", root / "vendor/gitlink");
  fs::create_symlink("lib/deep/.git/config", root / "vendor/cfg");
  fs::create_directory_symlink("deep/.git", root / "vendor/lib/gitdir");
  // An ignore list that keeps nothing out.
  write(root / ".velkor/config.json", R"({"ignore": []})");
  FakeApp app;
  auto tree = scan(app);
  EXPECT_EQ(paths(*tree),
            (std::vector<std::string>{"a.py", "vendor/", "vendor/lib/", "vendor/lib/keep.py"}));
  for (const char* link : {"vendor/cfg", "vendor/lib/gitdir"})
    EXPECT_TRUE(has(log.text(), "[WARNING] Not scanning " + (root / link).string() +
                                    ": its link leads into a folder that is never scanned.\n"))
        << link << "\n"
        << log.text();
}

// A project that is the home folder: velkor's own folders (settings and approvals, cache, the
// private folder in the runtime folder) are never scanned, by name or through a link, nor is a
// link into a protected folder read; the rest of the home folder is.
TEST_F(Scan, VelkorsOwnFoldersAreNeverScanned) {
  testing::ScopedEnvVar runtime("XDG_RUNTIME_DIR", (root / "run").string());
  for (const char* f : {".config/velkor/settings.yaml", ".config/velkor/approved_commands.json",
                        ".cache/velkor/state", "run/velkor/page.html", ".config/other/keep.txt",
                        ".git/config", "a.py"})
    write(root / f, "x = 1\n");
  fs::create_directory_symlink(".config/velkor", root / "conf");
  fs::create_symlink(".config/velkor/settings.yaml", root / "s.yaml");
  fs::create_symlink(".git/config", root / "gitconfig");
  write(root / ".velkor/config.json", R"({"ignore": []})");
  FakeApp app;
  auto tree = scan(app);
  EXPECT_EQ(paths(*tree), (std::vector<std::string>{"a.py", ".config/", ".config/other/",
                                                    ".config/other/keep.txt"}));
  for (const char* link : {"conf", "s.yaml", "gitconfig"})
    EXPECT_TRUE(has(log.text(), "[WARNING] Not scanning " + (root / link).string() +
                                    ": its link leads into a folder that is never scanned.\n"))
        << link << "\n"
        << log.text();
  EXPECT_FALSE(has(log.text(), "settings.yaml for MIME"));
}

// A folder chain whose full path is too long to examine: the entry where it passes the limit is
// skipped with one warning and counted as unlisted; what lies above it is scanned.
TEST_F(Scan, AnEntryThatCannotBeExaminedIsSkippedWithAWarning) {
  const testing::DeepChain chain(root, {{5, "mid.txt"}, {testing::DeepChain::LEVELS, "end.txt"}});
  write(root / "a.txt", "a");
  FakeApp app;
  auto tree = scan(app);
  const std::string full = testing::DeepChain::first_too_long(root);
  const std::string rel = fs::path(full).lexically_relative(root).string();
  auto got = paths(*tree);
  EXPECT_EQ(got.front(), "a.txt");
  EXPECT_NE(std::find(got.begin(), got.end(), testing::DeepChain::rel(5) + "/mid.txt"), got.end());
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& p) { return p.ends_with("end.txt"); }),
            0);
  EXPECT_EQ(tree->unlisted, std::vector<std::string>{rel});
  const std::string line = "[WARNING] Not scanning " + full + ": File name too long.\n";
  EXPECT_TRUE(has(log.text(), line)) << log.text().substr(0, 2000);
  EXPECT_EQ(log.text().find("[WARNING]"), log.text().find(line)) << "one warning";
  EXPECT_EQ(log.text().find("[WARNING]", log.text().find(line) + 1), std::string::npos);
}

// The project scanned with only `spare` descriptors to spare: the limit lies just past the
// lowest `spare` numbers not in use (those in use above it stay open).
env::CodebaseTree scan_with_spare_descriptors(FakeApp& app, int spare) {
  std::set<int> open;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd"))
    open.insert(std::stoi(fd.path().filename().string()));
  int limit = 0;
  for (int free = 0; free < spare; ++limit)
    if (!open.contains(limit)) ++free;
  rlimit before{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(limit);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  env::CodebaseTree tree;
  try {
    tree = scan(app);
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &before);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  return tree;
}

// A chain of folders far deeper than the walk keeps open, scanned with only a few dozen
// descriptors to spare: every level is listed and the file at the bottom found.
TEST_F(Scan, ADeepChainNeedsNoDescriptorPerLevel) {
  std::string chain;
  for (int i = 0; i < 1000; ++i) chain += "a/";
  write(root / chain / "end.txt", "end");
  FakeApp app;
  const auto tree = scan_with_spare_descriptors(app, 64);
  const auto got = paths(*tree);
  EXPECT_NE(std::find(got.begin(), got.end(), chain + "end.txt"), got.end());
  EXPECT_EQ(log.text().find("[WARNING]"), std::string::npos) << log.text().substr(0, 2000);
}

// A folder of hundreds of folders, scanned with a few dozen descriptors to spare: the threads
// of the walk hand each other no more open folders than the limit leaves room for.
TEST_F(Scan, AWideTreeStaysWithinTheDescriptorLimit) {
  for (int i = 0; i < 300; ++i) write(root / ("d" + std::to_string(i)) / "sub" / "f.txt", "x");
  FakeApp app;
  const auto tree = scan_with_spare_descriptors(app, 64);
  auto got = paths(*tree);
  std::erase_if(got, [](const std::string& p) { return p.starts_with(".velkor"); });
  EXPECT_EQ(got.size(), 900u);
  EXPECT_EQ(log.text().find("[WARNING]"), std::string::npos) << log.text().substr(0, 2000);
}

// `width` chains of `depth` folders under the root, one file at the bottom of each; their paths,
// sorted.
std::vector<std::string> make_chains(const fs::path& root, int width, int depth) {
  std::vector<std::string> files;
  for (int branch = 0; branch < width; ++branch) {
    std::string rel = "b" + std::to_string(branch) + "/";
    for (int level = 1; level < depth; ++level) rel += "d/";
    files.push_back(rel + "end.txt");
    write(root / files.back(), "end");
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Every descriptor of the walk counts against one budget, on every thread: deep and wide trees
// are walked whole with few descriptors to spare, whatever the number of threads.
TEST_F(Scan, EveryFileIsFoundWithFewDescriptorsAtAnyThreadCount) {
  struct Shape {
    int width, depth;
  };
  for (const Shape shape : {Shape{4, 40}, Shape{13, 40}, Shape{200, 3}, Shape{1, 300}}) {
    const TempProject tree;
    const auto expected = make_chains(tree.root(), shape.width, shape.depth);
    FakeApp app;
    for (const int spare : {32, 64, 256}) {
      for (const std::size_t threads : {2u, 64u}) {
        SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.depth) + ", " +
                     std::to_string(spare) + " spare, " + std::to_string(threads) + " threads");
        const std::size_t from = log.text().size();
        detail::force_walk_threads(threads);
        env::CodebaseTree got;
        try {
          got = scan_with_spare_descriptors(app, spare);
        } catch (...) {
          detail::force_walk_threads(0);
          throw;
        }
        detail::force_walk_threads(0);
        std::vector<std::string> found;
        for (const auto& item : utils::iterate_tree(got.get()))
          if (!item.node->is_directory() && !item.rel_path().starts_with(".velkor"))
            found.push_back(item.rel_path());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected);
        EXPECT_TRUE(got->unlisted.empty());
        const std::string said = log.text().substr(from);
        EXPECT_EQ(said.find("Too many open files"), std::string::npos) << said.substr(0, 2000);
        EXPECT_EQ(said.find("[WARNING]"), std::string::npos) << said.substr(0, 2000);
      }
    }
  }
}

// A save cut short by a kill leaves the writer's temporary beside its file: half a file that is
// nobody's, never listed, at any depth. Names of another shape are the project's own.
TEST_F(Scan, TheWritersLeftOverTemporariesAreNeverListed) {
  write(root / "src/a.txt", "a");
  platform::misc::detail::set_writes_killed_before_rename(true);
  EXPECT_ANY_THROW(platform::misc::atomic_replace_file((root / "src/a.txt").string(), "a2"));
  platform::misc::detail::set_writes_killed_before_rename(false);
  write(root / ".top.md.tmp-abcdefghij", "left over");
  write(root / "src/.tmp-abcdefghij", "no target name");
  write(root / "src/.a.txt.tmp-ABCDEFGHIJ", "upper case");
  write(root / "src/a.txt.tmp-abcdefghij", "no leading dot");
  std::size_t temps = 0;
  for (const auto& e : fs::directory_iterator(root / "src"))
    temps += e.path().filename().string().starts_with(".a.txt.tmp-");
  ASSERT_EQ(temps, 2u);
  FakeApp app;
  auto got = paths(*scan(app));
  std::erase_if(got, [](const std::string& p) { return p.starts_with(".velkor"); });
  EXPECT_EQ(got,
            (std::vector<std::string>{"src/", "src/.a.txt.tmp-ABCDEFGHIJ", "src/.tmp-abcdefghij",
                                      "src/a.txt", "src/a.txt.tmp-abcdefghij"}));
}

TEST_F(Scan, ContentTypesOfSampleFiles) {
  struct Sample {
    const char* name;
    std::string bytes;
    const char* type;
  };
  using namespace std::string_literals;
  const std::string window_cut =
      std::string(platform::misc::MIME_SNIFF_BYTES - 1, 'a') + "\xc3\xa9" + "\x01 past the window";
  const std::vector<Sample> samples = {
      // Text in several languages and encodings, with and without a known suffix.
      {"hello.py",
       "print('h\xc3\xa9llo w\xc3\xb6rld')  # \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x8c\x8d\n",
       "text/x-python"},
      {"run", "#!/bin/sh\necho hi\n", "text/plain"},
      {"notes.unknownsuffix", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\n", "text/plain"},
      {"greet.ts", "export const greet = (n: string): string => `hi ${n}`;\n",
       "application/typescript"},
      {"icon.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)",
       "image/svg+xml"},
      {"data.json", R"({"a": [1, 2]})", "application/json"},
      {"bom.md", "\xef\xbb\xbf# Title\n", "text/markdown"},
      {"tabs.c", "int x;\t\f\v\b\x1b[0m\r\n", "text/x-c"},
      {"long.md", window_cut, "text/markdown"},
      {"latin1.py", "caf\xe9 = 1\n", "text/plain"},
      {"cp1252.txt", "\x93quoted\x94 text\n", "text/plain"},
      {"sjis.txt", "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x65\x83\x4c\x83\x58\x83\x67\n",
       "text/plain"},
      {"koi8.txt", "\xf0\xd2\xc9\xd7\xc5\xd4, \xcd\xc9\xd2\n", "text/plain"},
      {"utf16.md", "\xff\xfeh\0i\0\n\0"s, "text/plain"},
      {"nul.txt", "abc\0def\n"s, "application/octet-stream"},
      // Binary formats.
      {"a.png", "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde"s,
       "image/png"},
      {"photo.jpg", "\xff\xd8\xff\xe0\0\x10JFIF\0"s, "image/jpeg"},
      {"anim.gif", "GIF89a\x01\0\x01\0\x80\0\0"s, "image/gif"},
      {"doc.pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n%%EOF\n", "application/pdf"},
      {"a.zip",
       "PK\x03\x04\x14\0\0\0\0\0F\xbd\x8f] 0:6\x06\0\0\0\x06\0\0\0\x05\0\0\0"
       "a.txthello\nPK\x01\x02\x14\x03\x14\0\0\0\0"s,
       "application/zip"},
      {"a.gz", "\x1f\x8b\x08\0\0\0\0\0\0\x03"s, "application/gzip"},
      {"prog",
       "\x7f"
       "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0>\0\x01\0\0\0"s,
       "application/x-executable"},
      {"store.db", "SQLite format 3\0\x10\0\x01\x01\0@  \0\0\0\x01"s, "application/vnd.sqlite3"},
      {"font.ttf", "\0\x01\0\0\0\x01\0\x10\0\0\0\0head\0"s, "font/sfnt"},
      {"lib.a", "!<arch>\nhello.txt/      0           0     0     644     6         `\nhello\n",
       "application/x-archive"},
      // Empty: the name, else the fallback.
      {"empty.py", "", "text/x-python"},
      {"empty", "", "text/plain"},
  };
  for (const auto& sample : samples) write(root / sample.name, sample.bytes);
  FakeApp app;
  auto tree = scan(app);
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample.name);
    EXPECT_EQ(get_mime_type(root / sample.name), sample.type);
    const auto it = std::find_if(tree->children.begin(), tree->children.end(),
                                 [&](const CodebaseNode& n) { return n.name == sample.name; });
    ASSERT_NE(it, tree->children.end());
    EXPECT_EQ(it->mime, sample.type) << "the scan agrees";
  }
  // Only the empty file without a known suffix needed the fallback's info line (in the scan and
  // in get_mime_type).
  EXPECT_EQ(velkor::testing::count_of(log.text(), "could not be determined"), 2u);
  EXPECT_EQ(
      velkor::testing::count_of(log.text(), "[INFO] MIME type for " + (root / "empty").string() +
                                                " could not be determined."),
      2u);
}

TEST_F(Scan, ReplacesProjectConfigOnTheLoopEveryTime) {
  write(root / ".velkor/config.json", R"({"ignore": ["a"]})");
  FakeApp app;
  app.project_config = utils::Json{{"old", true}};
  scan(app);
  EXPECT_EQ(*app.project_config, utils::Json::parse(R"({"ignore": ["a"]})"));
  write(root / ".velkor/config.json", R"({"ignore": ["b"]})");
  scan(app);
  EXPECT_EQ(*app.project_config, utils::Json::parse(R"({"ignore": ["b"]})"));
}

TEST_F(Scan, ConfigurationErrorsReachTheCaller) {
  FakeApp app;
  write(root / ".velkor/config.json", R"({"ignore": "build"})");
  try {
    scan(app);
    FAIL() << "no error";
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "The 'ignore' setting of .velkor/config.json must be a list of texts.");
  }
  write(root / ".velkor/config.json", "{not json");
  EXPECT_ANY_THROW(scan(app));
}

TEST_F(Scan, LinkLoopFinishesWithTheLoopWarning) {
  write(root / "a/b/f.txt", "f");
  fs::create_directory_symlink(root / "a", root / "a/b/up");
  fs::create_directory_symlink(root / "a/b", root / "sibling");
  FakeApp app;
  auto tree = scan(app);
  // A link to a sibling folder is scanned again; the link back up is not.
  EXPECT_EQ(paths(*tree),
            (std::vector<std::string>{"a/", "a/b/", "a/b/f.txt", "sibling/", "sibling/f.txt"}));
  EXPECT_TRUE(has(log.text(), "[WARNING] Not scanning " + (root / "a/b/up").string() +
                                  ": it leads back to " + fs::canonical(root / "a").string() +
                                  ", which is already being scanned.\n"));
}

// Links that lead back to themselves, at once or through one another or on the way to a name:
// no node, one warning each, and the rest of the tree as without them.
TEST_F(Scan, LinkLoopsGetNoNodeAndAWarning) {
  write(root / "a.txt", "a");
  write(root / "sub/b.txt", "b");
  fs::create_symlink("loop2", root / "loop1");
  fs::create_symlink("loop1", root / "loop2");
  fs::create_symlink("me", root / "me");
  fs::create_symlink("me", root / "sub/me");
  fs::create_symlink("loop1/x.txt", root / "through.txt");
  FakeApp app;
  auto tree = scan(app);
  EXPECT_EQ(paths(*tree), (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt"}));
  const std::string text = log.text();
  for (const char* link : {"loop1", "loop2", "me", "sub/me", "through.txt"}) {
    const std::string full = (root / link).string();
    EXPECT_TRUE(has(text, "[WARNING] Not scanning " + full + ": its links form a loop.\n"))
        << link << "\n"
        << text;
    EXPECT_FALSE(has(text, "Could not count tokens for " + full)) << link;
  }
  EXPECT_TRUE(tree->unlisted.empty());
}

TEST_F(Scan, LinksOutOfTheProjectAreNeitherEnteredNorRead) {
  TempProject outside_project;  // becomes the working folder: switch back
  const fs::path outside = outside_project.root();
  fs::current_path(root);
  write(outside / "secret.txt", "secret");
  fs::create_directory_symlink(outside, root / "out_dir");
  fs::create_symlink(outside / "secret.txt", root / "out_file");
  fs::create_symlink("/dev/zero", root / "zero");
  FakeApp app;
  auto tree = scan(app);
  EXPECT_EQ(shape(*tree),
            (std::vector<std::string>{"f out_file text/plain 0", "f zero text/plain 0"}));
  const std::string text = log.text();
  EXPECT_TRUE(has(text, "[WARNING] Not scanning " + (root / "out_dir").string() +
                            ": its link leads outside the project.\n"));
  for (const char* name : {"out_file", "zero"}) {
    const std::string full = (root / name).string();
    EXPECT_TRUE(has(text, "[WARNING] Error accessing " + full +
                              " for MIME type detection: its link leads outside the project. "
                              "Falling back to 'text/plain'.\n"));
    EXPECT_TRUE(has(text, "[WARNING] Could not count tokens for " + full +
                              ": its link leads outside the project. Setting tokens to 0.\n"));
  }
}

TEST_F(Scan, FifoAndSocketFinishPromptlyWithTwoWarnings) {
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (root / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  FakeApp app;
  const auto start = std::chrono::steady_clock::now();
  auto tree = scan(app);
  // A hang guard: opening the FIFO for reading would block for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ::close(sock);
  EXPECT_EQ(shape(*tree), (std::vector<std::string>{"f pipe text/plain 0", "f sock text/plain 0"}));
  for (const char* name : {"pipe", "sock"}) {
    const std::string full = (root / name).string();
    EXPECT_TRUE(has(log.text(), "[WARNING] Error accessing " + full +
                                    " for MIME type detection: Not a regular file: '" + full +
                                    "'. Falling back to 'text/plain'.\n"));
    EXPECT_TRUE(has(log.text(), "[WARNING] Could not count tokens for " + full +
                                    ": Not a regular file: '" + full +
                                    "'. Setting tokens to 0.\n"));
  }
}

// A name that is not UTF-8 could be neither shown nor named back by a tool: the entry (a file,
// or a folder with all it holds) is left out with a warning that names it, its bad bytes escaped.
// What the scan leaves out with a warning is also summed up in the pane, once a scan: how many,
// the first three in path order with why, and how many more.
TEST_F(Scan, WhatTheScanLeftOutIsSummedUpInThePaneOnce) {
  write(root / "a.txt", "a");
  fs::create_symlink("me", root / "me");
  write(root / "bad\xff.txt", "content");
  fs::create_directory_symlink("/", root / "out");
  write(root / "sub/b.txt", "b");
  fs::create_directory_symlink(".", root / "sub/up");
  FakeApp app;
  (void)scan(app);
  const std::string real = fs::canonical(root).string();
  ASSERT_EQ(app.prints.size(), 1u);
  EXPECT_EQ(app.prints[0].style, "yellow");
  EXPECT_EQ(app.prints[0].text,
            "\nThe scan left out 4 entries: bad\\xff.txt (its name is not UTF-8); me (its links "
            "form a loop); out (its link leads outside the project); and 1 more.");
  app.prints.clear();
  fs::remove(root / "bad\xff.txt");
  fs::remove(root / "me");
  fs::remove(root / "out");
  (void)scan(app);
  ASSERT_EQ(app.prints.size(), 1u);
  EXPECT_EQ(app.prints[0].text, "\nThe scan left out 1 entry: sub/up (it leads back to " + real +
                                    "/sub, which is already being scanned).");
  app.prints.clear();
  fs::remove(root / "sub/up");
  (void)scan(app);
  EXPECT_TRUE(app.prints.empty());
  EXPECT_EQ(detail::left_out_text({}), "");
}

TEST_F(Scan, ANameThatIsNotUtf8IsLeftOutByName) {
  write(root / "bad\xff.txt", "content");
  write(root / "caf\xe9/inner.py", "x = 1\n");
  write(root / "caf\xc3\xa9.py", "y = 2\n");  // the same name in UTF-8 stays
  FakeApp app;
  auto tree = scan(app);
  EXPECT_EQ(paths(*tree), (std::vector<std::string>{"caf\xc3\xa9.py"}));
  for (const std::string shown : {"bad\\xff.txt", "caf\\xe9"})
    EXPECT_TRUE(has(log.text(), "[WARNING] Not scanning " + (root / shown).string() +
                                    ": its name is not UTF-8.\n"))
        << shown << "\n"
        << log.text();
  EXPECT_FALSE(has(log.text(), "inner.py"));
}

TEST_F(Scan, SingleReadMatchesTheOneFileFunctions) {
  const std::vector<std::pair<std::string, std::string>> samples = {
      {"script.py", "#!/usr/bin/env python3\nimport os\nprint(os.getcwd())\n"},
      {"crlf.txt", "one\r\ntwo\rthree\n"},
      {"bad_utf8.txt", "caf\xc3 \xff\xfe ok"},
      {"page.html", "<!DOCTYPE html><html><body>x</body></html>"},
      {"data.json", "{\"a\": [1, 2, 3]}"},
      {"empty.ts", ""},
      {"noext", "plain words"},
      {"zeros.bin", std::string(1000, '\0')},
      {"big.c", std::string(60000, 'x') + "\nint main(void) { return 0; }\n"},
      {"special.txt", "before <|endoftext|> after"},
  };
  for (const auto& [name, content] : samples) write(root / name, content);
  FakeApp app;
  for (int pass = 0; pass < 2; ++pass) {  // memo empty, then warm
    SCOPED_TRACE(pass);
    auto tree = scan(app);
    ASSERT_EQ(tree->children.size(), samples.size());
    for (const auto& node : tree->children) {
      SCOPED_TRACE(node.name);
      const fs::path path = root / node.name;
      EXPECT_EQ(node.mime, get_mime_type(path));
      EXPECT_EQ(node.tokens, ai::llm::count_file_tokens(path.string()));
    }
    EXPECT_EQ(detail::memo_size(), samples.size());
  }
}

TEST_F(Scan, EqualContentsShareOneMemoEntryAndKeepTheirNamesTypes) {
  const std::string code = "x = 1\n";
  for (const char* name : {"a.py", "b.md", "c"}) write(root / name, code);
  const std::string tokens = std::to_string(ai::llm::count_tokens(code));
  detail::clear_memo();
  FakeApp app;
  for (std::size_t pass = 0; pass < 2; ++pass) {  // memo empty, then warm
    SCOPED_TRACE(pass);
    auto tree = scan(app);
    EXPECT_EQ(shape(*tree), (std::vector<std::string>{"f a.py text/x-python " + tokens,
                                                      "f b.md text/markdown " + tokens,
                                                      "f c text/plain " + tokens}));
    EXPECT_EQ(detail::memo_size(), 1u);
    EXPECT_EQ(detail::last_scan_stats().memo_hits, pass * 3);
  }
}

TEST_F(Scan, FilesAboveTheSizeLimitGetNoTokensAndAreNotRead) {
  // Sparse: the scan reads only the first bytes, which give the type.
  TempProject::write(root / "huge.bin", "");
  fs::resize_file(root / "huge.bin", 8 * 1024 * 1024 + 1);
  write(root / "small.txt", "a few words");
  FakeApp app;
  auto tree = scan(app);
  const std::string huge = (root / "huge.bin").string();
  EXPECT_EQ(shape(*tree),
            (std::vector<std::string>{
                "f huge.bin " + get_mime_type(huge) + " 0",
                "f small.txt text/plain " + std::to_string(ai::llm::count_tokens("a few words"))}));
  EXPECT_TRUE(has(log.text(), "[DEBUG] Getting token count for " + huge + "\n"));
  EXPECT_TRUE(has(log.text(), "[WARNING] Could not count tokens for " + huge +
                                  ": larger than 8 MiB. Setting tokens to 0.\n"));
  EXPECT_EQ(detail::memo_size(), 1u) << "no memo entry for what was not read whole";
  // The limit is a setting: at it a file is counted, above it not.
  ::setenv("VELKOR_MAX_COUNTED_FILE_BYTES", "1000", 1);
  env::detail::reload_backend_settings();
  write(root / "at.txt", std::string(1000, 'x'));
  write(root / "above.txt", std::string(1001, 'x'));
  tree = scan(app);
  ::unsetenv("VELKOR_MAX_COUNTED_FILE_BYTES");
  env::detail::reload_backend_settings();
  EXPECT_EQ(tree->children[0].name, "above.txt");
  EXPECT_EQ(tree->children[0].tokens, 0);
  EXPECT_EQ(tree->children[1].name, "at.txt");
  EXPECT_EQ(tree->children[1].tokens, ai::llm::count_tokens(std::string(1000, 'x')));
  EXPECT_TRUE(has(log.text(), "[WARNING] Could not count tokens for " +
                                  (root / "above.txt").string() +
                                  ": larger than 1000 bytes. Setting tokens to 0.\n"));
  // A value that is no size is refused, never taken as the default.
  ::setenv("VELKOR_MAX_COUNTED_FILE_BYTES", "8M", 1);
  env::detail::reload_backend_settings();
  EXPECT_THROW(scan(app), platform::runtime::ValueError);
  ::unsetenv("VELKOR_MAX_COUNTED_FILE_BYTES");
  env::detail::reload_backend_settings();
}

// Rewrites `path` in place with `text` (its size, so no truncation) and puts its access and
// modification times back: only its change time tells that it changed.
void rewrite_keeping_times(const fs::path& path, const std::string& text) {
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(static_cast<std::size_t>(before.st_size), text.size());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_EQ(after.st_size, before.st_size);
}

// The tree a scan gives with no memo at all: every file read and counted afresh.
std::vector<std::string> full_reread(FakeApp& app) {
  detail::clear_memo();
  auto tree = scan(app);
  EXPECT_EQ(detail::last_scan_stats().unchanged, 0u);
  return shape(*tree);
}

std::string line_of(const std::vector<std::string>& lines, const std::string& name) {
  for (const auto& line : lines)
    if (line.starts_with("f " + name + " ")) return line;
  return "";
}

// The scans take `start()` as their start for the racy window while it lives.
struct ScanStart {
  explicit ScanStart(std::function<std::chrono::system_clock::time_point()> start) {
    detail::set_scan_start(std::move(start));
  }
  ~ScanStart() { detail::set_scan_start(nullptr); }
  ScanStart(const ScanStart&) = delete;
  ScanStart& operator=(const ScanStart&) = delete;
};

// Each scan starts as if the racy window of every write before it had passed.
ScanStart past_the_racy_window() {
  return ScanStart([] {
    return std::chrono::system_clock::now() + detail::RACY_WINDOW + std::chrono::seconds(1);
  });
}

TEST_F(Scan, AWarmScanReadsOnlyWhatChangedAndGivesWhatAFullReadGives) {
  // Every name's first content and, for the in-place edits, one of the same size.
  const std::string words = "unchanged words here";
  write(root / "same.txt", words);
  write(root / "inplace.txt", std::string(24, 'a'));
  write(root / "nul.txt", std::string(24, '\0'));
  write(root / "replaced.txt", "first file, 24 bytes ok.");
  write(root / "from.txt", "1 2 3 4 5 6 7 8 9 0 1 2 ");
  write(root / "to.txt", "the one replaced by it!!");
  write(root / "targets/a.txt", "target a says this text");
  write(root / "targets/b.txt", "b: other words, 24 long.");
  fs::create_symlink("targets/a.txt", root / "link.txt");
  fs::create_hard_link(root / "same.txt", root / "hard.txt");  // one inode, two paths
  // Read once the files are older than the racy window: their stat data is kept.
  const ScanStart later = past_the_racy_window();
  FakeApp app;
  detail::clear_memo();
  const auto first = shape(*scan(app));
  EXPECT_EQ(detail::last_scan_stats().unchanged, 0u);
  {
    // Nothing changed: nothing is opened, and the tree is the same.
    const auto again = shape(*scan(app));
    EXPECT_EQ(again, first);
    EXPECT_EQ(detail::last_scan_stats().unchanged, detail::last_scan_stats().files);
  }

  rewrite_keeping_times(root / "inplace.txt", "a b c d e f g h i j k l ");
  rewrite_keeping_times(root / "nul.txt", "now it is text, 24 long!");
  write(root / "replacement.tmp", "second one, same length.");
  fs::rename(root / "replacement.tmp", root / "replaced.txt");
  fs::rename(root / "from.txt", root / "to.txt");
  fs::remove(root / "link.txt");
  fs::create_symlink("targets/b.txt", root / "link.txt");

  const auto warm = shape(*scan(app));
  const auto warm_stats = detail::last_scan_stats();
  const auto full = full_reread(app);
  EXPECT_EQ(warm, full);
  // The edits changed what the files give, so reusing their old facts would have shown.
  for (const char* name : {"inplace.txt", "nul.txt", "replaced.txt", "to.txt", "link.txt"})
    EXPECT_NE(line_of(first, name), line_of(full, name)) << name;
  // same.txt (also as hard.txt) and both targets (b also through the link) were taken as
  // unchanged; to.txt too where a rename leaves the moved file's change time as it was.
  EXPECT_GE(warm_stats.unchanged, 5u);
  EXPECT_LE(warm_stats.unchanged, 6u);

  // A file kept by its stat data but now above the size limit is not counted.
  (void)scan(app);
  {
    testing::ScopedEnvVar limit("VELKOR_MAX_COUNTED_FILE_BYTES", std::to_string(words.size() - 1));
    env::detail::reload_backend_settings();
    const auto limited = shape(*scan(app));
    EXPECT_EQ(line_of(limited, "same.txt"), "f same.txt text/plain 0");
    EXPECT_EQ(limited, full_reread(app));
  }
  env::detail::reload_backend_settings();
}

TEST_F(Scan, AWarmScanFindsFilesOfSwappedFoldersAsTheirPathsName) {
  // Two folders of the same names and sizes but other contents, and a link to one of them: a
  // warm scan must look each file up where its path now leads, through the link as well.
  const std::string dense(24, 'a'), sparse = "a b c d e f g h i j k l ";
  for (const char* file : {"x.txt", "deep/y.txt"}) {
    write(root / "one" / file, dense);
    write(root / "two" / file, sparse);
  }
  write(root / "top.txt", dense);
  fs::create_directory_symlink("one", root / "via");
  const ScanStart later = past_the_racy_window();
  FakeApp app;
  detail::clear_memo();
  const auto first = shape(*scan(app));
  EXPECT_EQ(shape(*scan(app)), first);
  EXPECT_EQ(detail::last_scan_stats().unchanged, detail::last_scan_stats().files);

  fs::rename(root / "one", root / "swap");
  fs::rename(root / "two", root / "one");
  fs::rename(root / "swap", root / "two");
  const auto warm = shape(*scan(app));
  // The moved files were not changed: all are taken as unchanged, under their new paths.
  EXPECT_EQ(detail::last_scan_stats().unchanged, detail::last_scan_stats().files);
  EXPECT_EQ(warm, full_reread(app));
  for (const char* name : {"one/x.txt", "one/deep/y.txt", "via/x.txt", "via/deep/y.txt"}) {
    EXPECT_NE(line_of(warm, name), line_of(first, name)) << name;
    EXPECT_FALSE(line_of(warm, name).empty()) << name;
  }
}

TEST_F(Scan, AFileChangedCloseToItsReadIsReadAgain) {
  // The scans start as the file is written: its times lie within the racy window of the scan
  // that reads it, where a write in the same tick could leave them as they are.
  write(root / "fresh.txt", std::string(16, 'x'));
  struct stat st{};
  ASSERT_EQ(::stat((root / "fresh.txt").c_str(), &st), 0);
  const std::chrono::system_clock::time_point written(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const ScanStart at_the_write([written] { return written; });
  FakeApp app;
  detail::clear_memo();
  (void)scan(app);
  (void)scan(app);
  EXPECT_EQ(detail::last_scan_stats().unchanged, 0u) << "its stat data was not kept";
  EXPECT_EQ(detail::last_scan_stats().memo_hits, 1u) << "it was read and hashed again";
  // Rewritten with its size and modification time kept, as a write within the tick would.
  rewrite_keeping_times(root / "fresh.txt", "x y z w x y z w ");
  const auto warm = shape(*scan(app));
  EXPECT_EQ(warm, full_reread(app));
  EXPECT_EQ(line_of(warm, "fresh.txt"),
            "f fresh.txt text/plain " + std::to_string(ai::llm::count_tokens("x y z w x y z w ")));
}

TEST_F(Scan, TwoScansAtOnceOnTheSharedPool) {
  for (int i = 0; i < 200; ++i)
    write(root / ("d" + std::to_string(i % 7)) / (std::to_string(i) + ".txt"), std::to_string(i));
  FakeApp app;
  auto expected = scan(app);
  auto both = rt::run_until_complete([&]() -> rt::Async<std::vector<env::CodebaseTree>> {
    std::vector<rt::Async<env::CodebaseTree>> scans;
    for (int i = 0; i < 4; ++i) scans.push_back(rt::to_thread([&] { return scan_codebase(app); }));
    co_return co_await rt::wait_for(rt::gather(std::move(scans)), 60.0);
  }());
  for (const auto& tree : both) EXPECT_EQ(shape(*tree), shape(*expected));
}

TEST_F(Scan, ScanDirectoryGivesNoNodeForAnEmptyFolder) {
  fs::create_directories(root / "empty");
  write(root / "full/x.txt", "x");
  FakeApp app;
  app.project_config = utils::Json::object();
  EXPECT_FALSE(scan_directory(app, root / "empty").has_value());
  auto node = scan_directory(app, root / "full");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->name, "full");
  ASSERT_EQ(node->children.size(), 1u);
  EXPECT_EQ(node->children[0].name, "x.txt");
}

}  // namespace
}  // namespace velkor::scan_codebase
