// The goal steps' prompt helpers: the selection filter, the manifest, the files' contents, the
// answered questions and the change records.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "support/error_of.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_project.hpp"
#include "velkor/checks/goal_helpers.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/tree_of.hpp"
#include "velkor/utils/json.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using testing::TempProject;
using Strings = std::vector<std::string>;

TEST(FilterSelections, KeepsOnlyFilesOfTheTreeOnceInTheOrderGiven) {
  testing::FakeApp app;
  testing::ScopedApp scoped(app);
  app.codebase_structure = testing::tree_of({"src/a.py", "src/b.py", "README.md", "src/sub/c.py"});
  struct Case {
    Strings in;
    Strings out;
  };
  // Blanks around an entry and leading "./" parts are taken off before the lookup, so in the third
  // case "  ./src/a.py\n" and "src/a.py" are one file and two results remain. ".." is not
  // resolved: "src/../README.md" is dropped although README.md is in the tree. Directories, other
  // letter case and unknown names are dropped as well.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"src/b.py", "src/a.py"}, {"src/b.py", "src/a.py"}},
      {{"  ./src/a.py\n", "././README.md", "src/a.py"}, {"src/a.py", "README.md"}},
      {{"/etc/passwd", "../other/.env", "~/.ssh/id_rsa", "src/../README.md"}, {}},
      {{"src", "src/sub", "src/sub/", "SRC/A.PY", "src/missing.py"}, {}},
      {{"src/sub/c.py", "src/sub/c.py", "./src/sub/c.py"}, {"src/sub/c.py"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(goal_helpers::filter_selections(app.codebase_structure, c.in), c.out);
}

TEST(FilterSelections, LogsEachDroppedEntryButNotRepeats) {
  testing::FakeApp app;
  testing::ScopedApp scoped(app);
  app.codebase_structure = testing::tree_of({"a.py"});
  testing::LogCapture log;
  // The second "a.py" is a repeat of a kept file, so it disappears without a log line; only the
  // entry outside the tree is reported.
  EXPECT_EQ(goal_helpers::filter_selections(app.codebase_structure, {"a.py", "a.py", " ../x "}),
            Strings{"a.py"});
  // The entry is logged as it was given, before trimming: of the two blanks ahead of "../x" one
  // belongs to the message and one to the entry.
  EXPECT_EQ(log.text(),
            "[DEBUG] Dropped selected path that is not a file of the codebase:  ../x \n");
}

TEST(FilterSelections, NoTreeGivesNothing) {
  testing::FakeApp app;
  testing::ScopedApp scoped(app);
  // With no tree set on the app nothing can be looked up, and even a plausible path is dropped
  // instead of being let through.
  EXPECT_EQ(goal_helpers::filter_selections(app.codebase_structure, {"a.py"}), Strings{});
}

TEST(GenFilesManifest, Table) {
  EXPECT_EQ(goal_helpers::gen_files_manifest({}), "(no files)");
  EXPECT_EQ(goal_helpers::gen_files_manifest({"a.py"}), "- a.py");
  // Line breaks stand between entries and not after the last, so the caller has to add its own. A
  // blank in a path is not quoted.
  EXPECT_EQ(goal_helpers::gen_files_manifest({"a.py", "src/b c.py"}), "- a.py\n- src/b c.py");
}

TEST(PrintClarification, Table) {
  using Entry = env::GoalRecord::ClarificationEntry;
  EXPECT_EQ(goal_helpers::print_clarification({}), "");
  EXPECT_EQ(goal_helpers::print_clarification({Entry{"Colour? (red/blue)", "red"}}),
            "Q1: Colour? (red/blue)\nA1: red");
  // An empty answer still gets its "A1: " line, which keeps questions and answers paired. Pairs
  // are parted by a blank line, and further lines of an answer are not indented, unlike those of a
  // change record.
  EXPECT_EQ(goal_helpers::print_clarification({Entry{"One?", ""}, Entry{"Two?", "yes\nand more"}}),
            "Q1: One?\nA1: \n\nQ2: Two?\nA2: yes\nand more");
}

TEST(GetMultiFileContents, BlocksForEveryKindOfFile) {
  TempProject project;
  const fs::path root = project.root();
  fs::create_directories(root / "src");
  TempProject::write(root / "src/a.py", "print('a')\n");
  TempProject::write(root / "src/no_newline.py", "x = 1");
  // The carriage returns must come through unchanged, so the expected block has them as well.
  TempProject::write(root / "src/crlf.txt", "one\r\ntwo\r\n");
  TempProject::write(root / "empty.txt", "");
  // The longest run of backticks in this text is four, so the fence around it has to be five; a
  // shorter one would be closed by the file's own lines.
  TempProject::write(root / "doc.md", "Intro\n```sh\nmake\n```\n````\nfour\n````\n");
  // The byte 0xE9 followed by a line break is not valid UTF-8. The file is still shown, with
  // U+FFFD (EF BF BD) in place of that byte.
  TempProject::write(root / "bad.txt", std::string("caf\xe9\n", 5));
  // The explicit length keeps the NUL and the two letters after it; the NUL is what makes this
  // file binary.
  TempProject::write(root / "blob.bin", std::string("ab\0cd", 5));
  fs::create_directories(root / "dir");
  // A blocking open of a FIFO for reading waits for a writer, and there is none here, so the
  // helper has to notice the file type without such an open or this test hangs.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  // The link's target has to lie outside the root to be refused, so it is placed beside it, under
  // a name taken from the root's own.
  const fs::path outside = root.parent_path() / (root.filename().string() + "-outside.txt");
  TempProject::write(outside, "SECRET\n");
  fs::create_symlink(outside, root / "link_out.txt");
  // A link that stays inside the project is followed, and the block carries the link's name, not
  // the target's.
  fs::create_symlink(root / "src/a.py", root / "link_in.py");

  struct Case {
    std::string path;
    std::string block;
  };
  // The reasons quote the path as it was asked for, so the project's absolute location does not
  // enter the prompt. "src/../src/a.py" is refused although it leads back inside: a ".." part is
  // enough.
  const std::vector<Case> cases = {
      {"src/a.py", "### src/a.py\n```\nprint('a')\n```"},
      {"src/no_newline.py", "### src/no_newline.py\n```\nx = 1\n```"},
      {"src/crlf.txt", "### src/crlf.txt\n```\none\r\ntwo\r\n```"},
      {"empty.txt", "### empty.txt\n```\n```"},
      {"doc.md", "### doc.md\n`````\nIntro\n```sh\nmake\n```\n````\nfour\n````\n`````"},
      {"bad.txt", "### bad.txt\n```\ncaf\xef\xbf\xbd\n```"},
      {"blob.bin", "### blob.bin\n(not shown: binary file)"},
      {"pipe", "### pipe\n(not shown: Not a regular file: 'pipe')"},
      {"dir", "### dir\n(not shown: [Errno 21] Is a directory: 'dir')"},
      {"src/gone.py",
       "### src/gone.py\n(not shown: [Errno 2] No such file or directory: 'src/gone.py')"},
      {"link_out.txt",
       "### link_out.txt\n(not shown: Path 'link_out.txt' leads outside the project directory.)"},
      {"link_in.py", "### link_in.py\n```\nprint('a')\n```"},
      {"/etc/passwd", "### /etc/passwd\n(not shown: outside the project)"},
      {"../x/secret", "### ../x/secret\n(not shown: outside the project)"},
      {"src/../src/a.py", "### src/../src/a.py\n(not shown: outside the project)"},
  };
  // One path at a time shows that a block ends without a line break; the call with two paths below
  // shows the blank line put between blocks.
  for (const auto& c : cases)
    EXPECT_EQ(goal_helpers::get_multi_file_contents({c.path}, root), c.block) << c.path;
  EXPECT_EQ(goal_helpers::get_multi_file_contents({}, root), "(no files)");
  EXPECT_EQ(goal_helpers::get_multi_file_contents({"src/a.py", "empty.txt"}, root),
            "### src/a.py\n```\nprint('a')\n```\n\n### empty.txt\n```\n```");
  // The file lies beside the project directory, so it is removed here by hand.
  fs::remove(outside);
}

TEST(GetMultiFileContents, BinaryOnlyWhenTheNulIsEarly) {
  TempProject project;
  std::string late(8000, 'a');
  // The NUL is the byte at offset 8000, after 8000 letters, and the file still counts as text; in
  // blob.bin above it is at offset 2. The length argument is needed because "\0" alone would make
  // an empty string.
  late += std::string("\0", 1);
  TempProject::write(project.root() / "late.txt", late);
  const std::string out = goal_helpers::get_multi_file_contents({"late.txt"}, project.root());
  EXPECT_TRUE(out.starts_with("### late.txt\n```\naaaa")) << out.substr(0, 40);
}

TEST(CollateDeltas, OneEntryPerChangeRecord) {
  struct Row {
    const char* deltas;
    const char* text;
  };
  // null and an empty list both give the sentence, so a caller needs no check of its own. The
  // blank line inside an explanation is indented too, giving a line of two blanks, and a record
  // without any members still gets an entry.
  const Row rows[] = {
      {"[]", "No files were modified."},
      {"null", "No files were modified."},
      {R"([{"filepath": "calc.sh", "deleted": false, "explanation": "Fixed add."}])",
       "- `calc.sh`: Fixed add."},
      {R"([{"filepath": "a.py", "deleted": false, "explanation": "One."},
           {"filepath": "old.py", "deleted": true, "explanation": "Removed."}])",
       "- `a.py`: One.\n- `old.py` (deleted): Removed."},
      // Further lines of an explanation are indented.
      {R"([{"filepath": "a.py", "deleted": false, "explanation": "First.\nSecond.\n\nFourth."}])",
       "- `a.py`: First.\n  Second.\n  \n  Fourth."},
      // Missing members: empty text, not deleted; a truthy deleted counts.
      {R"([{}])", "- ``: "},
      {R"([{"filepath": "x", "deleted": 1}])", "- `x` (deleted): "},
      {R"([{"filepath": "x", "deleted": null, "explanation": null}])", "- `x`: "},
      // The order of the list is kept, duplicates too.
      {R"([{"filepath": "b"}, {"filepath": "a"}, {"filepath": "b"}])", "- `b`: \n- `a`: \n- `b`: "},
  };
  for (const Row& row : rows)
    EXPECT_EQ(goal_helpers::collate_deltas(utils::Json::parse(row.deltas)), row.text) << row.deltas;
  // A list holding plain paths is refused with an error, not skipped, so a wrongly shaped reply
  // cannot pass for "no changes".
  EXPECT_EQ(testing::error_of<platform::runtime::ValueError>(
                [] { goal_helpers::collate_deltas(utils::Json::parse(R"(["a.py"])")); }),
            "A change record is not an object");
}

}  // namespace
}  // namespace velkor
