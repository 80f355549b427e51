/*
 * Checks that remove_file deletes files and links, refuses protected and outside targets, and
 * leaves enough behind to undo a deletion. The tests look at the returned text, the disk, the
 * checkpoint copy and the goal record, and the last one reverts a whole attempt. The checkpoint
 * has to be taken before the deletions, since the tool saves the old bytes into it.
 */
#include "velkor/ai/tools/remove_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/app_tools.hpp"
#include "velkor/ai/tools/save_file.hpp"
#include "velkor/ai/tools/tool_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using velkor::testing::ToolProject;
using velkor::testing::app_tools::remove_file;

TEST(RemoveFile, DeletesRecordsAndRestores) {
  ToolProject p;
  const std::string id = p.checkpoint();
  p.write("d/a.txt", "a");
  EXPECT_EQ(remove_file("d/a.txt"), "Successfully deleted file: d/a.txt");
  EXPECT_FALSE(fs::exists(p.project.root() / "d/a.txt"));
  // The parent folder stays although its last file is gone.
  EXPECT_TRUE(fs::is_directory(p.project.root() / "d"));
  EXPECT_EQ(velkor::testing::TempProject::read(p.copy_of(id, "d/a.txt")), "a");
  EXPECT_EQ(remove_file("d/a.txt"), "Error: File not found at 'd/a.txt'");
  EXPECT_EQ(remove_file("d"), "Error: File not found at 'd'");
  EXPECT_TRUE(fs::is_directory(p.project.root() / "d"));
  EXPECT_EQ(remove_file("never.txt"), "Error: File not found at 'never.txt'");
  // A path that never existed leaves no copy behind, and the failed calls above add nothing to the
  // record.
  EXPECT_FALSE(fs::exists(p.copy_of(id, "never.txt")));
  EXPECT_EQ(p.record->modified_files(), (std::vector<std::string>{"d/a.txt"}));
  // A file created in this checkpoint was absent before, and stays recorded so: no copy is taken
  // when it is deleted.
  velkor::testing::app_tools::save_file("new.txt", "created");
  EXPECT_EQ(remove_file("new.txt"), "Successfully deleted file: new.txt");
  EXPECT_FALSE(fs::exists(p.copy_of(id, "new.txt")));
}

TEST(RemoveFile, LinksAndRefusals) {
  ToolProject p;
  p.write("real.txt", "r");
  p.write(".git/HEAD", "ref");
  fs::create_symlink("real.txt", p.project.root() / "link.txt");
  fs::create_symlink(".git/HEAD", p.project.root() / "head");
  fs::create_symlink(p.outside / "sentinel.txt", p.project.root() / "out");
  EXPECT_EQ(remove_file("link.txt"), "Successfully deleted file: link.txt");
  // symlink_status looks at the link itself; a plain exists would follow it to its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.project.root() / "link.txt")));
  EXPECT_EQ(p.read("real.txt"), "r");
  // The check follows the link, so a link in the root that points into .git/ is refused, although
  // deleting link.txt above removed just the link and kept its target.
  EXPECT_EQ(
      remove_file("head"),
      "Error deleting file 'head': Path 'head' lies inside .git/ or .velkor/, where the tools "
      "do not change files.");
  EXPECT_EQ(remove_file("out"),
            "Error deleting file 'out': Path 'out' leads outside the project directory.");
  EXPECT_EQ(remove_file(5),
            "Error deleting file '5': argument 'filepath' must be a string, not int");
  EXPECT_TRUE(fs::exists(p.project.root() / ".git/HEAD"));
  EXPECT_TRUE(p.sentinel_intact());
}

TEST(RemoveFile, RestoringTheAttemptBringsDeletedFilesBack) {
  ToolProject p;
  p.checkpoint();
  auto attempt = velkor::checkpoints::begin_attempt(p.app);
  // Written straight to disk after the attempt began, so the attempt first learns of the file when
  // remove_file saves it; the revert brings back that content.
  p.write("old.txt", "old");
  EXPECT_EQ(remove_file("old.txt"), "Successfully deleted file: old.txt");
  velkor::testing::app_tools::save_file("made.txt", "made");
  EXPECT_EQ(remove_file("made.txt"), "Successfully deleted file: made.txt");
  const auto result = attempt.revert();
  EXPECT_TRUE(result.failed.empty());
  EXPECT_EQ(p.read("old.txt"), "old");
  // The attempt's own new file was gone before the attempt and is gone after it.
  EXPECT_FALSE(fs::exists(p.project.root() / "made.txt"));
  EXPECT_TRUE(result.removed.empty());
}

}  // namespace
