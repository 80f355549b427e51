// The file tools and the checkpoints act on the same file however a model spells its path, and a
// failed attempt's restore leaves the project as it was before the attempt.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/app_tools.hpp"
#include "velkor/ai/tools/patch_file.hpp"
#include "velkor/ai/tools/pattern_replace.hpp"
#include "velkor/ai/tools/remove_file.hpp"
#include "velkor/ai/tools/save_file.hpp"
#include "velkor/ai/tools/tool_fixture.hpp"
#include "velkor/ai/tools/view_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace ck = velkor::checkpoints;
using velkor::testing::TempProject;
using velkor::testing::ToolProject;
using velkor::testing::app_tools::patch_file;
using velkor::testing::app_tools::pattern_replace;
using velkor::testing::app_tools::remove_file;
using velkor::testing::app_tools::save_file;
using velkor::testing::app_tools::view_file;

// Stands for an absent file, so that it cannot be confused with an empty one, which reads as "".
constexpr const char* MISSING = "<missing>";

// Gives a link as "-> target", a file as its content, and anything absent as MISSING. The link
// test must come first because fs::exists follows links: a link would show its target's content,
// and a dangling one would look absent.
std::string state_of(const ToolProject& p, const std::string& rel) {
  const fs::path path = p.project.root() / rel;
  if (fs::is_symlink(path)) return "-> " + fs::read_symlink(path).string();
  return fs::exists(path) ? p.read(rel) : MISSING;
}

// One row per tool, with the other arguments bound inside the lambda, so that the tests can drive
// all four tools by path alone.
struct Tool {
  std::string name;
  std::function<std::string(const std::string&)> call;
  std::function<std::string(const std::string&)> success;
  std::string written;  // a.txt after a successful call ("" for the removal)
  std::string error_prefix;
  // True for tools that answer "Error: File not found at" when the path leads nowhere. save_file,
  // which can also create files, passes on the system error instead.
  bool reports_missing_as_not_found;
};

const std::vector<Tool>& tools() {
  // Built once and shared by the tests. Every file starts as "0", and the three writing tools
  // leave "NEW", "1" and "2", so the content shows which tool acted.
  static const std::vector<Tool> list = {
      {"save_file", [](const std::string& path) { return save_file(path, "NEW"); },
       [](const std::string& path) { return "Successfully wrote to file: " + path; }, "NEW",
       "Error writing to file '", false},
      {"patch_file", [](const std::string& path) { return patch_file(path, "0", "1"); },
       [](const std::string& path) {
         return "Successfully performed 1 replacements in '" + path + "'.";
       },
       "1", "An error occurred during patch_file in '", true},
      {"pattern_replace", [](const std::string& path) { return pattern_replace(path, "0", "2"); },
       [](const std::string& path) {
         return "Successfully performed 1 replacements in '" + path + "'.";
       },
       "2", "An error occurred during find and replace in '", true},
      {"remove_file", [](const std::string& path) { return remove_file(path); },
       [](const std::string& path) { return "Successfully deleted file: " + path; }, "",
       "Error deleting file '", true},
  };
  return list;
}

// a.txt ("0") and d/b.txt ("0"), a link lnk -> a.txt, under a current checkpoint.
TEST(FileToolsUndo, EverySpellingIsRestoredOrRefused) {
  // What the path lookup makes of a spelling: it reaches the file, it treats a file as a folder,
  // or it passes through a folder that is not there.
  enum class Outcome { CHANGES, NOT_A_DIRECTORY, NOT_FOUND };
  struct Spelling {
    std::string path;
    // Also filled in for spellings that fail, so the test can check that this file was left alone.
    std::string file;  // the project file the spelling leads to
    Outcome outcome;
  };
  // "d/../a.txt" works because d exists. "missing/../a.txt" must fail even though dropping
  // "missing/.." from the text would give a.txt: the folder is looked up before the step back. A
  // trailing "/" or "/." asks for a folder, which a.txt is not.
  const std::vector<Spelling> spellings = {
      {"a.txt", "a.txt", Outcome::CHANGES},
      {"./a.txt", "a.txt", Outcome::CHANGES},
      {"d/../a.txt", "a.txt", Outcome::CHANGES},
      {"lnk", "a.txt", Outcome::CHANGES},
      {"a.txt/", "a.txt", Outcome::NOT_A_DIRECTORY},
      {"a.txt/.", "a.txt", Outcome::NOT_A_DIRECTORY},
      {"d/b.txt/", "d/b.txt", Outcome::NOT_A_DIRECTORY},
      {"d/b.txt/.", "d/b.txt", Outcome::NOT_A_DIRECTORY},
      {"missing/../a.txt", "a.txt", Outcome::NOT_FOUND},
      {"x/y/../../d/b.txt", "d/b.txt", Outcome::NOT_FOUND},
  };
  for (const auto& tool : tools()) {
    for (const auto& s : spellings) {
      SCOPED_TRACE(tool.name + "(\"" + s.path + "\")");
      // Each pair of tool and spelling gets a new project, 4 times 10 in all, so no change carries
      // over to the next pair.
      ToolProject p;
      p.write("a.txt", "0");
      p.write("d/b.txt", "0");
      fs::create_symlink("a.txt", p.project.root() / "lnk");
      // The files and the link are in place before the checkpoint, and the attempt begins after
      // it, so they count as older than the attempt.
      p.checkpoint();
      auto attempt = ck::begin_attempt(p.app);
      // Joining paths does not tidy them, so a spelling such as "a.txt/." appears unchanged at the
      // end of the system error. The tool's own prefix shows the path as the model gave it.
      const std::string shown = (p.project.root() / s.path).string();
      std::string answer;
      switch (s.outcome) {
        case Outcome::CHANGES:
          answer = tool.success(s.path);
          break;
        case Outcome::NOT_A_DIRECTORY:
          answer = tool.error_prefix + s.path + "': [Errno 20] Not a directory: '" + shown + "'";
          break;
        case Outcome::NOT_FOUND:
          answer = tool.reports_missing_as_not_found
                       ? "Error: File not found at '" + s.path + "'"
                       : tool.error_prefix + s.path + "': [Errno 2] No such file or directory: '" +
                             shown + "'";
          break;
      }
      EXPECT_EQ(tool.call(s.path), answer);

      // Through a link the writing tools change the target file, while removal acts on the link,
      // so this one pair has its own expectations.
      const bool removes_link = tool.name == "remove_file" && s.path == "lnk";
      if (s.outcome != Outcome::CHANGES) {
        EXPECT_EQ(state_of(p, s.file), "0");
        // A failed call must not list a file as modified.
        EXPECT_TRUE(p.record->modified_files().empty());
      } else if (removes_link) {
        // The link itself goes, the file it leads to stays.
        EXPECT_EQ(state_of(p, "lnk"), MISSING);
        EXPECT_EQ(state_of(p, "a.txt"), "0");
        // The removal is recorded under the link's own name, not under a.txt.
        EXPECT_EQ(p.record->modified_files(), std::vector<std::string>{"lnk"});
      } else {
        // An empty written text marks the removal. The modified file is listed under its plain
        // name: a change through "d/../a.txt" or "lnk" is recorded as "a.txt".
        EXPECT_EQ(state_of(p, s.file), tool.written.empty() ? MISSING : tool.written);
        EXPECT_EQ(p.record->modified_files(), std::vector<std::string>{s.file});
      }

      // The revert runs after failed calls too, where it has nothing to undo and must report no
      // failures.
      const auto result = attempt.revert();
      EXPECT_TRUE(result.failed.empty());
      EXPECT_EQ(state_of(p, "a.txt"), "0");
      EXPECT_EQ(state_of(p, "d/b.txt"), "0");
      // The link must be a link again, not a copy of the file it led to.
      EXPECT_EQ(state_of(p, "lnk"), "-> a.txt");
      // save_file makes absent parent folders for a path such as "new/deep/n.txt", so these two
      // checks make sure that a failed spelling left no folder behind.
      EXPECT_FALSE(fs::exists(p.project.root() / "missing"));
      EXPECT_FALSE(fs::exists(p.project.root() / "x"));
    }
  }
}

TEST(FileToolsUndo, CreatedFilesAndTheFoldersMadeForThemGo) {
  ToolProject p;
  // The id is kept to open this checkpoint's records at the end of the test.
  const std::string id = p.checkpoint();
  // Both "empty" and "kept" exist before the attempt begins, so the revert must not take them
  // away, even when its own removals leave one of them empty.
  fs::create_directories(p.project.root() / "empty");
  p.write("kept/old.txt", "old");
  auto attempt = ck::begin_attempt(p.app);
  // Needs two new folders, "new" and "new/deep", and both must go with the file.
  EXPECT_EQ(save_file("new/deep/n.txt", "N"), "Successfully wrote to file: new/deep/n.txt");
  EXPECT_EQ(save_file("top.txt", "T"), "Successfully wrote to file: top.txt");
  EXPECT_EQ(save_file("empty/e.txt", "E"), "Successfully wrote to file: empty/e.txt");
  EXPECT_EQ(save_file("made/m.txt", "M"), "Successfully wrote to file: made/m.txt");
  EXPECT_EQ(save_file("kept/k.txt", "K"), "Successfully wrote to file: kept/k.txt");
  // A new file that the model removed itself, and one it edited after making it.
  EXPECT_EQ(save_file("gone.txt", "G"), "Successfully wrote to file: gone.txt");
  EXPECT_EQ(remove_file("gone.txt"), "Successfully deleted file: gone.txt");
  // Editing a file made in this attempt does not turn it into an older one: the revert removes it
  // and does not bring back "T".
  EXPECT_EQ(patch_file("top.txt", "T", "U"), "Successfully performed 1 replacements in 'top.txt'.");
  // Something else put a file into a folder made for a new one: that folder stays.
  p.write("made/other.txt", "O");

  const auto result = attempt.revert();
  EXPECT_TRUE(result.failed.empty());
  // The files are listed in the order they were created. "gone.txt" is absent because it no longer
  // existed when the revert ran.
  EXPECT_EQ(result.removed, (std::vector<std::string>{"new/deep/n.txt", "top.txt", "empty/e.txt",
                                                      "made/m.txt", "kept/k.txt"}));
  for (const char* gone : {"new", "top.txt", "empty/e.txt", "made/m.txt", "kept/k.txt", "gone.txt"})
    EXPECT_FALSE(fs::exists(p.project.root() / gone)) << gone;
  EXPECT_TRUE(fs::is_directory(p.project.root() / "empty"));
  EXPECT_EQ(p.read("made/other.txt"), "O");
  EXPECT_EQ(p.read("kept/old.txt"), "old");
  // The stage checkpoint holds the same records, and no copy of a file that was new.
  const std::string records =
      TempProject::read(p.project.root() / ".velkor/checkpoints" / id / ".velkor/records");
  // The record names the folders made for the file, outermost first. That list is what tells a
  // folder made for the attempt from one that was there before.
  EXPECT_NE(records.find(R"({"created":"new/deep/n.txt","folders":["new","new/deep"]})"),
            std::string::npos)
      << records;
  // The creation stays on record although the file was removed later. The folder list is empty
  // because the file lay directly in the project root.
  EXPECT_NE(records.find(R"({"created":"gone.txt","folders":[]})"), std::string::npos);
  EXPECT_FALSE(fs::exists(p.copy_of(id, "gone.txt")));
  EXPECT_FALSE(fs::exists(p.copy_of(id, "top.txt")));
}

// A file made by an accepted attempt is an ordinary file for the next one.
TEST(FileToolsUndo, AFileOfAnEarlierAttemptIsRestoredNotRemoved) {
  ToolProject p;
  p.checkpoint();
  {
    // This attempt goes out of scope without a revert, which leaves its file in place.
    auto first = ck::begin_attempt(p.app);
    save_file("n.txt", "first");
  }
  auto second = ck::begin_attempt(p.app);
  save_file("n.txt", "second");
  const auto result = second.revert();
  // When the second attempt began, n.txt already held "first". It is therefore put back and listed
  // as restored, not as removed.
  EXPECT_EQ(result.restored, std::vector<std::string>{"n.txt"});
  EXPECT_TRUE(result.removed.empty());
  EXPECT_EQ(p.read("n.txt"), "first");
}

TEST(FileToolsUndo, NamesWithControlCharactersAreRefused) {
  ToolProject p;
  p.checkpoint();
  // Newline, tab, DEL and escape are single bytes. The fourth name holds U+0085, which UTF-8
  // writes as the bytes C2 85, so a check for low byte values alone would let it through.
  for (const std::string& name :
       {std::string("a\nb.txt"), std::string("tab\tname"), std::string("del\x7f"),
        std::string("c1\xc2\x85.txt"), std::string("esc\x1b[31m")}) {
    for (const auto& tool : tools()) {
      SCOPED_TRACE(tool.name);
      const std::string answer = tool.call(name);
      EXPECT_NE(answer.find("holds a control character, which file names may not hold."),
                std::string::npos)
          << answer;
      // Searching from position 0 and expecting 0 tests for a prefix. Each tool reports the
      // refusal in its own wording, and no such file exists, so the name check wins over "File not
      // found".
      EXPECT_EQ(answer.rfind(tool.error_prefix + name + "': Path '", 0), 0u) << answer;
    }
  }
  // The only entry is the folder the checkpoint made, so none of the 20 calls created a file.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.project.root()), fs::directory_iterator()), 1)
      << "only .velkor";
  // Other characters beyond ASCII are names like any other.
  EXPECT_EQ(save_file("café.txt", "x"), "Successfully wrote to file: café.txt");
}

TEST(FileToolsUndo, ViewFileSpellingsAndRefusals) {
  ToolProject p;
  p.write("a.txt", "A\n");
  p.write(".git/config", "[remote] url = https://token@host/x\n");
  p.write(".velkor/log.txt", "log\n");
  // Only needed so that "d/../a.txt" passes through a folder that exists.
  fs::create_directories(p.project.root() / "d");
  fs::create_symlink(".git/config", p.project.root() / "cfg");
  fs::create_symlink("a.txt", p.project.root() / "lnk");
  const std::string root = p.project.root().string();
  struct Case {
    std::string path, answer;
  };
  // "a.txt/" and "new/" end alike but fail differently: the first names a file used as a folder,
  // the second names nothing. A link is judged by its target, so "lnk" is read and "cfg" is
  // refused, and the message shows the path as it was asked for.
  const std::vector<Case> cases = {
      {"a.txt", "A\n"},
      {"d/../a.txt", "A\n"},
      {"lnk", "A\n"},
      {"a.txt/", "Error getting file contents: [Errno 20] Not a directory: '" + root + "/a.txt/'"},
      {"a.txt/.",
       "Error getting file contents: [Errno 20] Not a directory: '" + root + "/a.txt/.'"},
      {"missing/../a.txt", "File not found: missing/../a.txt"},
      {"new/", "File not found: new/"},
      {".git/config",
       "Error getting file contents: Path '.git/config' lies inside .git/ or "
       ".velkor/, where the tools do not read files."},
      {".velkor/log.txt",
       "Error getting file contents: Path '.velkor/log.txt' lies inside .git/ "
       "or .velkor/, where the tools do not read files."},
      {"cfg",
       "Error getting file contents: Path 'cfg' lies inside .git/ or .velkor/, where the "
       "tools do not read files."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(view_file(c.path, 1, 2000), c.answer);
  }
}

}  // namespace
