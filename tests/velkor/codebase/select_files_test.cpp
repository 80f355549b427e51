/*
 * Each test writes real files into a temporary project, builds by hand the node tree a scan would
 * have produced, runs the selection over both and checks the outcome. The tree says what was
 * listed, the disk says what is there now, and many cases make the two disagree on purpose.
 * Selection has up to three results to check: the returned records, the summaries map it updates
 * in place, and the captured log. The last two tests exercise the checksum and line-count helpers
 * directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/misc/misc.hpp"
#include "support/deep_chain.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_project.hpp"
#include "velkor/codebase/summarise_codebase.hpp"
#include "velkor/core/codebase_types.hpp"

namespace velkor::summarise_codebase {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using env::CodebaseNode;
using env::SummaryEntry;
using velkor::testing::FakeApp;
using velkor::testing::LogCapture;
using velkor::testing::TempProject;

// The default of 3 tokens is why most expected records below end in 3. The digest is not set here,
// so a test that wants one assigns sha256 afterwards.
CodebaseNode file(std::string name, std::string mime = "text/plain", std::int64_t tokens = 3) {
  return CodebaseNode{std::move(name), CodebaseNode::Kind::FILE, {}, std::move(mime), tokens};
}
// Names are single path parts that get joined into map keys: "deep.txt" inside "sub" becomes
// "sub/deep.txt", while the root's empty name adds nothing.
CodebaseNode dir(std::string name, std::vector<CodebaseNode> children) {
  return CodebaseNode{std::move(name), CodebaseNode::Kind::DIRECTORY, std::move(children), {}, 0};
}

// Plain substring search, so expected messages end in "\n" where the whole end of the line
// matters.
bool has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

// GoogleTest builds a new fixture for each test, so files and log start afresh. Keep project
// declared before root: members are initialised in declaration order and root is taken from
// project.
class Select : public ::testing::Test {
 protected:
  TempProject project;
  LogCapture log;
  fs::path root = project.root();
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    TempProject::write(root / rel, text);
  }
  static std::string sum(const std::string& text) { return platform::misc::sha256_hex(text); }
};

TEST_F(Select, ChecksumCases) {
  write("same.txt", "same");
  write("new.txt", "new");
  write("changed.txt", "changed");
  write("emptyentry.txt", "e");
  write("nullsum.txt", "n");
  write("img.png", "png");
  write("sub/deep.txt", "deep");
  const Json old_data = Json{{"summary", "old"}};
  // The checksum is an optional inside an optional, so an entry can have no checksum at all
  // (emptyentry.txt) or one that is present but null (nullsum.txt). Both must count as needing a
  // summary, just like a checksum that differs.
  env::SummariesMap map = {
      {"same.txt", SummaryEntry{std::optional<std::string>(sum("same")), Json{{"summary", "s"}}}},
      {"changed.txt", SummaryEntry{std::optional<std::string>(sum("before")), old_data}},
      {"emptyentry.txt", SummaryEntry{}},
      {"nullsum.txt", SummaryEntry{std::optional<std::string>(), old_data}},
      {"img.png", SummaryEntry{std::optional<std::string>("x"), old_data}},
  };
  // gone.txt is listed but never written, and img.png has a stale checksum but an image type, so
  // neither may be selected. The 7 on changed.txt shows that a record's number comes from its
  // node.
  auto tree = std::make_shared<CodebaseNode>(
      dir("", {file("changed.txt", "text/plain", 7), file("emptyentry.txt"), file("gone.txt"),
               file("img.png", "image/png"), file("new.txt", "application/json"),
               file("nullsum.txt"), file("same.txt"), dir("sub", {file("deep.txt")})}));
  FakeApp app;
  app.codebase_structure = tree;
  const auto records = get_files_to_summarise(app, map);
  // Records come in tree order, and same.txt is missing because its stored checksum still matches
  // the content.
  EXPECT_EQ(records, (std::vector<FileRecord>{{"changed.txt", 7},
                                              {"emptyentry.txt", 3},
                                              {"new.txt", 3},
                                              {"nullsum.txt", 3},
                                              {"sub/deep.txt", 3}}));
  EXPECT_EQ(map.at("same.txt").data(), (Json{{"summary", "s"}})) << "unchanged entry untouched";
  EXPECT_EQ(map.at("changed.txt").data(), old_data) << "old data kept beside the new checksum";
  EXPECT_EQ(map.at("changed.txt").checksum,
            std::optional<std::optional<std::string>>(sum("changed")));
  EXPECT_FALSE(map.at("new.txt").has_data()) << "a new file's entry holds only its checksum";
  // A file left out for its type keeps its old entry; the stale "x" is not refreshed.
  EXPECT_EQ(map.at("img.png").checksum, std::optional<std::optional<std::string>>("x"));
  EXPECT_EQ(map.count("gone.txt"), 0u);
}

TEST_F(Select, TheScansDigestIsTheChecksumWithNoSecondRead) {
  // What the scan read, as its node holds it, whatever the file holds now (or whether it is
  // there at all): the selection does not read it again.
  write("read.txt", "now");
  // The disk holds "now" while the node holds the digest of "as scanned", so the checksum stored
  // in the map reveals which one was used.
  CodebaseNode read = file("read.txt");
  read.sha256 = platform::misc::sha256("as scanned");
  CodebaseNode gone = file("gone.txt");
  gone.sha256 = platform::misc::sha256("gone");
  CodebaseNode current = file("current.txt");
  current.sha256 = platform::misc::sha256("current");
  const auto tree = std::make_shared<CodebaseNode>(dir("", {current, gone, read}));
  // current.txt is not on disk either; it is skipped because the stored hex text equals its node's
  // digest.
  env::SummariesMap map = {
      {"current.txt", SummaryEntry{std::optional<std::string>(sum("current")), Json::object()}}};
  const auto selected = detail::select_files(tree.get(), root, map);
  EXPECT_EQ(selected, (std::vector<FileRecord>{{"gone.txt", 3}, {"read.txt", 3}}));
  EXPECT_EQ(map["read.txt"].checksum, std::optional<std::optional<std::string>>(sum("as scanned")));
  EXPECT_EQ(map["gone.txt"].checksum, std::optional<std::optional<std::string>>(sum("gone")));
}

TEST_F(Select, LinksOutOfTheProjectAndNonFilesAreNeverSelected) {
  TempProject outside;
  fs::current_path(root);
  TempProject::write(outside.root() / "secret.txt", "secret");
  fs::create_symlink(outside.root() / "secret.txt", root / "out.txt");
  fs::create_directories(root / "folder.txt");
  env::SummariesMap map;
  // All three nodes claim to be files, but folder.txt is a directory, out.txt resolves outside the
  // root, and the last name contains the UTF-8 bytes of U+FFFD and was never created.
  auto tree = std::make_shared<CodebaseNode>(
      dir("", {file("folder.txt"), file("out.txt"), file("bad\xef\xbf\xbd.txt")}));
  EXPECT_TRUE(detail::select_files(tree.get(), root, map).empty());
  EXPECT_TRUE(map.empty());
}

// Links made into loops after the scan listed them: each is left out with a warning, and the
// other files are still selected.
TEST_F(Select, LinkLoopsAreLeftOutWithAWarning) {
  write("a.txt", "a");
  fs::create_directories(root / "sub");
  // A link's target need not exist when the link is made, so loop1 can point at loop2 first.
  // through.txt is not part of the loop itself, but its target path passes through loop1.
  fs::create_symlink("loop2", root / "loop1");
  fs::create_symlink("loop1", root / "loop2");
  fs::create_symlink("me", root / "sub/me");
  fs::create_symlink("loop1/x.txt", root / "through.txt");
  auto tree =
      std::make_shared<CodebaseNode>(dir("", {file("a.txt"), file("loop1"), file("loop2"),
                                              file("through.txt"), dir("sub", {file("me")})}));
  env::SummariesMap map;
  EXPECT_EQ(detail::select_files(tree.get(), root, map), (std::vector<FileRecord>{{"a.txt", 3}}));
  EXPECT_EQ(map.size(), 1u);
  for (const char* key : {"loop1", "loop2", "through.txt", "sub/me"})
    EXPECT_TRUE(has(log.text(),
                    std::string("[WARNING] Not summarising ") + key + ": its links form a loop.\n"))
        << key << "\n"
        << log.text();
}

// Files of the tree that can no longer be looked at (a path too long for one call) are left out
// with a warning naming them, and files in protected places without one; the others are selected.
TEST_F(Select, FilesThatCannotBeExaminedOrAreProtectedAreLeftOut) {
  write("a.txt", "a");
  write(".config/velkor/settings.yaml", "token: secret");
  fs::create_symlink(".config/velkor/settings.yaml", root / "s.yaml");
  const testing::DeepChain chain(root, {{testing::DeepChain::LEVELS, "end.txt"}});
  // Built from the inside out: each turn wraps the node in one more directory, so end.txt finishes
  // LEVELS deep, matching the key used below.
  CodebaseNode deep = file("end.txt");
  for (int i = 0; i < testing::DeepChain::LEVELS; ++i)
    deep = dir(testing::DeepChain::NAME, {std::move(deep)});
  // The settings file is reachable twice, through the link s.yaml and by its own path, and both
  // ways must be refused.
  auto tree = std::make_shared<CodebaseNode>(
      dir("", {file("a.txt"), file("s.yaml"),
               dir(".config", {dir("velkor", {file("settings.yaml")})}), std::move(deep)}));
  env::SummariesMap map;
  EXPECT_EQ(detail::select_files(tree.get(), root, map), (std::vector<FileRecord>{{"a.txt", 3}}));
  EXPECT_EQ(map.size(), 1u);
  const std::string key = testing::DeepChain::rel(testing::DeepChain::LEVELS) + "/end.txt";
  // Errno 36 and its wording are Linux's. The failure output is cut to 2000 characters because the
  // path is so long.
  EXPECT_TRUE(has(log.text(), "[WARNING] Not summarising " + key +
                                  ": [Errno 36] File name too long: '" + (root / key).string() +
                                  "'.\n"))
      << log.text().substr(0, 2000);
  // Searching for the bare name makes any mention of it fail, whatever the message around it.
  EXPECT_FALSE(has(log.text(), "settings.yaml"));
}

TEST_F(Select, FilesAboveTheCountedSizeAreNeverSelected) {
  write("small.txt", "small");
  TempProject::write(root / "huge.txt", "");
  // One byte over the limit: 8 * 1024 * 1024 + 1 = 8388609.
  fs::resize_file(root / "huge.txt", 8 * 1024 * 1024 + 1);  // sparse: nothing is written
  auto tree = std::make_shared<CodebaseNode>(
      dir("", {file("huge.txt", "text/plain", 0), file("small.txt")}));
  env::SummariesMap map;
  EXPECT_EQ(detail::select_files(tree.get(), root, map),
            (std::vector<FileRecord>{{"small.txt", 3}}));
  EXPECT_FALSE(map.contains("huge.txt"));
  EXPECT_TRUE(has(log.text(), "[INFO] Not summarising huge.txt: larger than 8 MiB.\n"));
}

TEST_F(Select, GenChecksum) {
  write("empty", "");
  // An empty file has a digest of its own, which keeps it distinct from nullopt, the result for a
  // missing one.
  EXPECT_EQ(gen_checksum(root / "empty"),
            std::optional<std::string>(
                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  write("big", std::string(100000, 'z'));
  EXPECT_EQ(gen_checksum(root / "big"), sum(std::string(100000, 'z')));
  EXPECT_EQ(gen_checksum(root / "missing"), std::nullopt);
  EXPECT_TRUE(has(log.text(), "[WARNING] Checksum generation: File \"" +
                                  (root / "missing").string() + "\" not found.\n"));
  // The file is missing too, yet the log must still name the unsupported algorithm.
  EXPECT_EQ(gen_checksum(root / "missing", "nosuchhash"), std::nullopt);
  EXPECT_TRUE(
      has(log.text(), "[ERROR] Checksum generation: Unsupported algorithm \"nosuchhash\".\n"));
  EXPECT_ANY_THROW(gen_checksum(root));  // a folder is an error of its own
}

TEST_F(Select, NumLines) {
  // "\n", "\r\n" and a lone "\r" each end one line, and a final break opens no further line, so
  // "a\nb" and "a\nb\n" both give 2. The byte \xff is not valid UTF-8 and must not stop the count.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"", 0},     {"a\nb", 2}, {"a\nb\n", 2}, {"a\r\nb\r\n", 2},
      {"a\rb", 2}, {"one", 1},  {"\n\n", 2},   {"x\xff\ny", 2},
  };
  int i = 0;
  for (const auto& [content, expected] : cases) {
    const std::string name = "f" + std::to_string(i++);
    write(name, content);
    EXPECT_EQ(detail::get_num_lines(name), expected) << name;
  }
  // A missing file gives nullopt, not the 0 of an empty one. Only the start of the warning is
  // matched, leaving the reason after it open.
  EXPECT_EQ(detail::get_num_lines("missing.txt"), std::nullopt);
  EXPECT_TRUE(has(log.text(), "[WARNING] Could not count lines for missing.txt: "));
}

}  // namespace
}  // namespace velkor::summarise_codebase
