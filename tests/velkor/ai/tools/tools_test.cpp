// The registry: the eight tools by name, run through the dispatcher as a tool loop runs them.

#include "velkor/ai/tools/tools.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/misc/misc.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/app_tools.hpp"
#include "support/scoped_env.hpp"
#include "velkor/ai/tools/patch_file.hpp"
#include "velkor/ai/tools/safe_shell.hpp"
#include "velkor/ai/tools/tool_fixture.hpp"
#include "velkor/ai/tools/view_file.hpp"
#include "velkor/core/app.hpp"

namespace {

namespace fs = std::filesystem;
namespace tools = velkor::ai::tools;
namespace ts = velkor::ai::tools::tool_support;
namespace rt = velkor::platform::runtime;
using ts::Json;
using velkor::testing::FakeApp;
using velkor::testing::TempProject;
using velkor::testing::ToolProject;

TEST(ToolRegistry, MappingAndShapes) {
  const auto& mapping = tools::TOOL_MAPPING();
  ASSERT_EQ(mapping.size(), 8u);
  EXPECT_EQ(mapping.get("nope"), nullptr);
  std::size_t i = 0;
  for (const auto& schema : tools::TOOL_SCHEMAS()) {
    const std::string name = schema["name"];
    const auto* d = mapping.get(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ((mapping.begin() + static_cast<long>(i))->name, name);
    const auto& props = schema["parameters"]["properties"];
    ASSERT_EQ(d->parameters.size(), props.size());
    std::size_t k = 0;
    for (const auto& [prop, _] : props.items()) {
      EXPECT_EQ(d->parameters[k].name, prop);
      bool required = false;
      for (const auto& r : schema["parameters"]["required"]) required = required || r == prop;
      EXPECT_EQ(d->parameters[k].required, required);
      ++k;
    }
    const bool shell = name == "safe_shell" || name == "open_shell";
    EXPECT_EQ(std::holds_alternative<ts::AsyncTool>(d->call), shell) << name;
    const auto& openai = tools::OPENAI_TOOL_SCHEMAS()[i];
    EXPECT_EQ(openai.begin().key(), "type");
    EXPECT_EQ(openai["name"], name);
    EXPECT_EQ(openai.contains("strict"), schema.contains("strict"));
    EXPECT_EQ(tools::GENERIC_TOOL_SCHEMAS()[i], (Json{{"type", "function"}, {"function", schema}}));
    ++i;
  }
  EXPECT_EQ(&tools::TOOL_SCHEMAS(), &velkor::ai::tools::tool_catalog::TOOL_SCHEMAS());
  EXPECT_EQ(&tools::tool_caller, &ts::tool_caller);
  EXPECT_EQ(&tools::validate_final_response, &ts::validate_final_response);
  EXPECT_EQ(&tools::create_final_response_schema, &ts::create_final_response_schema);
}

std::string call(const std::string& name, Json args) {
  return rt::run_until_complete(tools::tool_caller(
      velkor::env::get_app(), *tools::TOOL_MAPPING().get(name), std::move(args)));
}

TEST(ToolRegistry, EveryToolByName) {
  ToolProject p;
  std::string big;
  for (int i = 1; i <= 2500; ++i) big += std::to_string(i) + "\n";
  p.write("big.txt", big);
  EXPECT_EQ(call("view_file", {{"filepath", "big.txt"}}),
            velkor::testing::app_tools::view_file("big.txt"));
  EXPECT_EQ(call("view_file", {{"filepath", "big.txt"}, {"start_line", 2499}, {"end_line", 2500}}),
            "2499\n2500\n");
  EXPECT_EQ(call("save_file", {{"filepath", "n.txt"}, {"contents", "one two"}}),
            "Successfully wrote to file: n.txt");
  EXPECT_EQ(call("patch_file", {{"filepath", "n.txt"}, {"old_string", "one"}, {"new_string", "1"}}),
            "Successfully performed 1 replacements in 'n.txt'.");
  EXPECT_EQ(call("pattern_replace",
                 {{"filepath", "n.txt"}, {"regex_pattern", "t(w)o"}, {"replace_string", "\\1"}}),
            "Successfully performed 1 replacements in 'n.txt'.");
  EXPECT_EQ(p.read("n.txt"), "1 w");
  EXPECT_EQ(call("remove_file", {{"filepath", "n.txt"}}), "Successfully deleted file: n.txt");
  EXPECT_EQ(call("fetch_summaries", {{"filepaths", Json::array()}})
                .rfind("Error getting file summaries: ", 0),
            0u);
  EXPECT_EQ(call("safe_shell", {{"command", "echo hi"}}),
            rt::run_until_complete(velkor::testing::app_tools::safe_shell("echo hi")));
  EXPECT_NE(
      call("open_shell", {{"command", "echo hi"}, {"reason", "r"}}).find("\"stdout\": \"hi\\n\""),
      std::string::npos);
  EXPECT_THROW(call("view_file", Json::object()), rt::ValueError);
}

TEST(ToolRegistry, BadInputAcrossTheFileTools) {
  ToolProject p;
  const std::string id = p.checkpoint();
  p.write("keep.txt", "keep");
  std::filesystem::create_directory_symlink(p.outside, p.project.root() / "out");
  std::filesystem::create_symlink(p.outside / "nothing.txt", p.project.root() / "dangling");
  p.write("a.txt", "keep");
  const std::vector<std::string> refused = {"../x",
                                            "a/../../x",
                                            "out/sentinel.txt",
                                            "dangling",
                                            "/etc/passwd",
                                            (p.project.root() / "a.txt").string(),
                                            std::string("a\0b", 3)};
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"view_file", {{"filepath", path}}},
             {"save_file", {{"filepath", path}, {"contents", "x"}}},
             {"remove_file", {{"filepath", path}}},
             {"patch_file", {{"filepath", path}, {"old_string", "k"}, {"new_string", "x"}}},
             {"pattern_replace",
              {{"filepath", path}, {"regex_pattern", "k"}, {"replace_string", "x"}}}}) {
      const std::string text = call(name, args);
      EXPECT_TRUE(text.find("leads outside") != std::string::npos ||
                  text.find("is absolute") != std::string::npos ||
                  text.find("embedded null byte") != std::string::npos)
          << name << ": " << text;
      EXPECT_TRUE(p.sentinel_intact()) << name;
    }
  }
  EXPECT_TRUE(p.record->modified_files().empty());
  EXPECT_FALSE(std::filesystem::exists(p.copy_of(id, "out")));
  EXPECT_FALSE(std::filesystem::exists(p.outside / "nothing.txt"));
  EXPECT_EQ(p.read("a.txt"), "keep");
  EXPECT_FALSE(std::filesystem::exists(p.copy_of(id, "a.txt")));
}

// The five tools that take a path, each with arguments that would change "f.txt"'s "keep".
std::vector<std::pair<std::string, Json>> file_calls(const std::string& path) {
  return {
      {"view_file", {{"filepath", path}}},
      {"save_file", {{"filepath", path}, {"contents", "x"}}},
      {"remove_file", {{"filepath", path}}},
      {"patch_file", {{"filepath", path}, {"old_string", "k"}, {"new_string", "x"}}},
      {"pattern_replace", {{"filepath", path}, {"regex_pattern", "k"}, {"replace_string", "x"}}}};
}

// Each tool's own failure frame around an {error}, for `path` as given.
std::string framed(const std::string& tool, const std::string& path, const std::string& error) {
  if (tool == "view_file") return "Error getting file contents: " + error;
  if (tool == "save_file") return "Error writing to file '" + path + "': " + error;
  if (tool == "remove_file") return "Error deleting file '" + path + "': " + error;
  if (tool == "patch_file")
    return "An error occurred during patch_file in '" + path + "': " + error;
  return "An error occurred during find and replace in '" + path + "': " + error;
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A Unix socket bound inside the project (by a relative name: the socket path limit is short).
struct BoundSocket {
  explicit BoundSocket(const std::string& name) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, name.c_str(), sizeof(addr.sun_path) - 1);
    bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~BoundSocket() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  bool bound = false;
};

TEST(ToolRegistry, FifoSocketAndDeviceAreNoRegularFiles) {
  ToolProject p;
  const std::string id = p.checkpoint();
  const fs::path root = p.project.root();
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  BoundSocket sock("sock");
  ASSERT_TRUE(sock.bound) << std::strerror(errno);
  std::vector<std::string> names = {"fifo", "sock"};
  // A character device like /dev/null, where the system lets us make one.
  if (::mknod((root / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0)
    names.push_back("null");
  else
    EXPECT_EQ(errno, EPERM) << std::strerror(errno);
  // A link inside the project leads to the same place.
  fs::create_symlink("fifo", root / "fifo-link");
  names.push_back("fifo-link");
  for (const auto& name : names) {
    const std::string shown = (root / name).string();
    const std::string target = name == "fifo-link" ? (root / "fifo").string() : shown;
    const std::string not_regular = "Not a regular file: '" + shown + "'";
    for (const auto& [tool, args] : file_calls(name)) {
      SCOPED_TRACE(tool + " " + name);
      const std::string text = call(tool, args);
      if (tool == "view_file" || tool == "save_file")
        EXPECT_EQ(text, framed(tool, name, not_regular));
      else
        EXPECT_EQ(text, "Error: File not found at '" + name + "'");
      struct stat st{};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);  // still there, still special
      EXPECT_FALSE(S_ISREG(st.st_mode));
      EXPECT_TRUE(p.sentinel_intact());
    }
  }
  EXPECT_TRUE(p.record->modified_files().empty());
  EXPECT_FALSE(fs::exists(p.copy_of(id, "fifo")));
}

TEST(ToolRegistry, InvalidUtf8LeavesTheFileAsItWas) {
  ToolProject p;
  const std::string id = p.checkpoint();
  const auto& vectors = velkor::testing::decode_vectors();
  int n = 0;
  for (const auto& v : vectors) {
    const std::string name = "bad" + std::to_string(n++) + ".txt";
    const std::string& bytes = v.bytes;
    const std::string& error = v.error;
    p.write(name, bytes);
    for (const auto& [tool, args] : file_calls(name)) {
      if (tool == "save_file" || tool == "remove_file") continue;  // they read no text
      SCOPED_TRACE(tool + " " + name);
      const std::string text = call(tool, args);
      EXPECT_EQ(text, framed(tool, name, error));
      EXPECT_EQ(p.read(name), bytes);
    }
  }
  EXPECT_TRUE(p.record->modified_files().empty());
  EXPECT_EQ(entries(p.project.root()),
            vectors.size() + 1);  // the files and .velkor: no temporaries
  EXPECT_TRUE(p.sentinel_intact());
}

TEST(ToolRegistry, NothingChangesUnderGitOrVelkor) {
  ToolProject p;
  const std::string id = p.checkpoint();
  p.write(".git/config", "k");
  p.write(".git/hooks/pre-commit", "k");
  p.write(".velkor/config.json", "k");
  p.write("sub/.git/HEAD", "k");
  fs::create_directories(p.project.root() / "docs");
  fs::create_symlink("../.git/hooks/pre-commit", p.project.root() / "docs/x");
  const std::string tail = "' lies inside .git/ or .velkor/, where the tools do not change files.";
  // Nor are they read: remote addresses carry tokens, and the log and copies are the program's.
  const std::string read_tail =
      "' lies inside .git/ or .velkor/, where the tools do not read files.";
  for (const std::string path : {".git/config", ".velkor/config.json", "sub/.git/HEAD", "docs/x"}) {
    for (const auto& [tool, args] : file_calls(path)) {
      SCOPED_TRACE(tool + " " + path);
      const std::string text = call(tool, args);
      EXPECT_EQ(text,
                framed(tool, path, "Path '" + path + (tool == "view_file" ? read_tail : tail)));
      EXPECT_TRUE(p.sentinel_intact());
    }
  }
  for (const char* f :
       {".git/config", ".git/hooks/pre-commit", ".velkor/config.json", "sub/.git/HEAD"})
    EXPECT_EQ(p.read(f), "k") << f;
  EXPECT_TRUE(fs::is_symlink(p.project.root() / "docs/x"));
  EXPECT_TRUE(p.record->modified_files().empty());
  EXPECT_FALSE(fs::exists(p.copy_of(id, "docs/x")));
}

// velkor's own folders (the settings with the approvals, the cache, the private folder in the
// runtime folder) inside a project that is the home folder: nothing there is read or changed, by
// its name or through a link.
TEST(ToolRegistry, NothingChangesInVelkorsOwnFolders) {
  ToolProject p;  // HOME is the project
  const fs::path root = p.project.root();
  velkor::testing::ScopedEnvVar runtime("XDG_RUNTIME_DIR", (root / "run").string());
  const std::string id = p.checkpoint();
  const std::vector<std::string> files = {".config/velkor/settings.yaml",
                                          ".config/velkor/approved_commands.json",
                                          ".cache/velkor/state", "run/velkor/page.html"};
  for (const auto& f : files) p.write(f, "k");
  p.write(".config/other/keep.txt", "k");
  fs::create_directory_symlink(".config/velkor", root / "conf");
  fs::create_symlink(".config/velkor/settings.yaml", root / "s.yaml");
  struct Case {
    std::string path, folder;
  };
  const std::vector<Case> cases = {
      {".config/velkor/settings.yaml", ".config/velkor"},
      {".config/velkor/approved_commands.json", ".config/velkor"},
      {".config/velkor/new.json", ".config/velkor"},
      {".config/./velkor/../velkor/settings.yaml", ".config/velkor"},
      {"conf/settings.yaml", ".config/velkor"},
      {"s.yaml", ".config/velkor"},
      {".cache/velkor/state", ".cache/velkor"},
      {"run/velkor/page.html", "run/velkor"},
  };
  for (const auto& c : cases) {
    for (const auto& [tool, args] : file_calls(c.path)) {
      SCOPED_TRACE(tool + " " + c.path);
      const std::string refused = tool == "view_file" ? "read files" : "change files";
      EXPECT_EQ(call(tool, args),
                framed(tool, c.path,
                       "Path '" + c.path + "' lies inside " + c.folder +
                           "/, velkor's own folder, where the tools do not " + refused + "."));
    }
  }
  for (const auto& f : files) EXPECT_EQ(p.read(f), "k") << f;
  EXPECT_FALSE(fs::exists(root / ".config/velkor/new.json"));
  EXPECT_TRUE(fs::is_symlink(root / "s.yaml"));
  EXPECT_TRUE(p.record->modified_files().empty());
  EXPECT_FALSE(fs::exists(p.copy_of(id, ".config/velkor/settings.yaml")));
  // The rest of the home folder is the project's.
  EXPECT_EQ(call("view_file", {{"filepath", ".config/other/keep.txt"}}), "k");
}

// HOME and the runtime folder spelt with ".." after a link are where the system takes them, not
// where their text reads: here the project itself, whose own folders stay closed to the tools.
TEST(ToolRegistry, OwnFoldersAreFoundWhereHomeLeadsOnDisk) {
  ToolProject p;
  const fs::path root = p.project.root();
  fs::create_directories(root / "a/b");
  fs::create_directories(root / "x/y");
  fs::create_directory_symlink(root / "a/b", root / "x/y/ly");
  // As text both name x/, and x/.config/velkor would be protected; on disk they name the root.
  velkor::testing::ScopedEnvVar home("HOME", (root / "x/y/ly/../..").string());
  velkor::testing::ScopedEnvVar runtime("XDG_RUNTIME_DIR", (root / "x/y/ly/../../run").string());
  const std::vector<std::pair<std::string, std::string>> files = {
      {".config/velkor/settings.yaml", ".config/velkor"},
      {".cache/velkor/state", ".cache/velkor"},
      {"run/velkor/page.html", "run/velkor"}};
  for (const auto& [file, folder] : files) {
    p.write(file, "canary-" + folder);
    SCOPED_TRACE(file);
    EXPECT_EQ(call("view_file", {{"filepath", file}}),
              framed("view_file", file,
                     "Path '" + file + "' lies inside " + folder +
                         "/, velkor's own folder, where the tools do not read files."));
    const std::string shell = call("safe_shell", {{"command", "cat " + file}});
    EXPECT_NE(shell.find("BLOCKED"), std::string::npos) << shell;
    EXPECT_EQ(shell.find("canary"), std::string::npos) << shell;
  }
  p.write("x/.config/velkor/notes.txt", "k");  // what the text alone would have closed
  EXPECT_EQ(call("view_file", {{"filepath", "x/.config/velkor/notes.txt"}}), "k");
}

// The three rewriting tools, each turning "keep" into something longer.
std::vector<std::pair<std::string, Json>> rewrite_calls(const std::string& path) {
  return {{"save_file", {{"filepath", path}, {"contents", std::string(100, 'x')}}},
          {"patch_file",
           {{"filepath", path}, {"old_string", "keep"}, {"new_string", std::string(100, 'x')}}},
          {"pattern_replace",
           {{"filepath", path},
            {"regex_pattern", "k(e+)p"},
            {"replace_string", std::string(100, 'x')}}}};
}

TEST(ToolRegistry, RewritesAreAtomicAndKeepTheMode) {
  ToolProject p;
  const fs::path root = p.project.root();
  const std::string shown = (root / "f.sh").string();
  for (const auto& [tool, args] : rewrite_calls("f.sh")) {
    SCOPED_TRACE(tool);
    p.write("f.sh", "keep");
    fs::permissions(root / "f.sh", fs::perms(0750));
    fs::remove(root / "other");
    fs::create_hard_link(root / "f.sh", root / "other");
    // Half the bytes written, then a failure: the old bytes stay and no temporary file is left.
    velkor::platform::misc::detail::set_replace_fails_halfway(true);
    const std::string failed = call(tool, args);
    velkor::platform::misc::detail::set_replace_fails_halfway(false);
    EXPECT_NE(failed.find("': [Errno 5] Input/output error: '" + shown + "'"), std::string::npos)
        << failed;
    EXPECT_EQ(p.read("f.sh"), "keep");
    EXPECT_EQ(entries(root), 2u);  // f.sh and other
    // EFBIG in a child whose file size limit is below the new content.
    const pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{16, 16};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // The tool itself: the worker pool's threads do not exist in a forked child.
      const auto& run = std::get<ts::SyncTool>(tools::TOOL_MAPPING().get(tool)->call);
      const std::string text = run(p.app, args);
      ::_exit(text.find("[Errno 27] File too large: '" + shown + "'") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(p.read("f.sh"), "keep");
    EXPECT_EQ(entries(root), 2u);
    // A rewrite that works keeps the mode bits, and makes a new inode: the hard link keeps "keep".
    EXPECT_EQ(call(tool, args).find("Success"), 0u);
    EXPECT_EQ(p.read("f.sh"), std::string(100, 'x'));
    EXPECT_EQ(fs::status(root / "f.sh").permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_EQ(p.read("other"), "keep");
    EXPECT_EQ(entries(root), 2u);
  }
}

TEST(ToolRegistry, ProgressLinesOfAVerboseGoal) {
  ToolProject p;
  p.record->verbose = true;
  p.write("f.txt", "keep\n");
  const std::vector<std::pair<Json, std::string>> rows = {
      {{{"filepath", "f.txt"}}, "Studying file `f.txt`"},
      {{{"filepath", "f.txt"}, {"old_string", "keep"}, {"new_string", "kept"}},
       "Editing file `f.txt`"},
      {{{"filepath", "f.txt"}, {"regex_pattern", "kept"}, {"replace_string", "keep"}},
       "Editing file `f.txt`"},
      {{{"filepath", "g.txt"}, {"contents", "g"}}, "Writing to file `g.txt`"},
      {{{"filepath", "g.txt"}}, "Deleting file `g.txt`"},
  };
  const std::vector<std::string> names = {"view_file", "patch_file", "pattern_replace", "save_file",
                                          "remove_file"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(names[i]);
    p.app.prints.clear();
    call(names[i], rows[i].first);
    EXPECT_EQ(p.app.prints, (std::vector<FakeApp::Print>{{rows[i].second, "default"}}));
  }
  // Failures show no progress line; one that fails with an error shows the error, in red, as the
  // model gets it.
  p.app.prints.clear();
  for (const auto& [tool, args] : file_calls("missing.txt"))
    if (tool != "save_file") call(tool, args);
  call("save_file", {{"filepath", "../x"}, {"contents", "x"}});
  call("save_file", {{"filepath", "f.txt"}, {"contents", 5}});
  EXPECT_EQ(
      p.app.prints,
      (std::vector<FakeApp::Print>{
          {"Error writing to file '../x': Path '../x' leads outside the project directory.", "red"},
          {"Error writing to file 'f.txt': argument 'contents' must be a string, not int",
           "red"}}));
  EXPECT_EQ(p.record->last_change_made("f.txt"), std::optional<bool>(false));
  p.app.prints.clear();
  // A quiet goal shows none either.
  p.record->verbose = false;
  call("view_file", {{"filepath", "f.txt"}});
  EXPECT_TRUE(p.app.prints.empty());
}

}  // namespace
