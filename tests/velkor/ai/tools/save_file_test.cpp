/*
 * Checks that save_file either writes the whole content or leaves the old bytes, and that the
 * checkpoint and the goal record agree with what happened. The tests cover new and existing files,
 * refused paths, links, writes that fail part way, and calls without a goal record, a checkpoint
 * or an application. Failures come back as text except when there is no application, where the
 * call throws.
 */
#include "velkor/ai/tools/save_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/misc/misc.hpp"
#include "support/app_tools.hpp"
#include "velkor/ai/tools/tool_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using velkor::ai::tools::save_file::Json;
using velkor::testing::ToolProject;
using velkor::testing::app_tools::save_file;

// Counts the direct entries of a folder, hidden names included, so a temporary file left by a
// failed write shows up as one too many.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(SaveFile, WritesRecordsAndKeepsTheFirstCopy) {
  ToolProject p;
  const std::string id = p.checkpoint();
  EXPECT_EQ(save_file("a/b/c.txt", "new"), "Successfully wrote to file: a/b/c.txt");
  EXPECT_EQ(p.read("a/b/c.txt"), "new");
  EXPECT_FALSE(fs::exists(p.copy_of(id, "a/b/c.txt")));  // nothing to save for a new file
  p.write("x.txt", "v1");
  EXPECT_EQ(save_file("x.txt", "v2"), "Successfully wrote to file: x.txt");
  // The second write in the same checkpoint must not replace the saved copy: it stays "v1", not
  // "v2".
  EXPECT_EQ(save_file("./x.txt", "v3"), "Successfully wrote to file: ./x.txt");
  EXPECT_EQ(save_file("empty.txt", ""), "Successfully wrote to file: empty.txt");
  EXPECT_EQ(p.read("x.txt"), "v3");
  EXPECT_EQ(velkor::testing::TempProject::read(p.copy_of(id, "x.txt")), "v1");
  // One file however it is spelt: the place the tool wrote, relative to the project.
  EXPECT_EQ(p.record->modified_files(),
            (std::vector<std::string>{"a/b/c.txt", "x.txt", "empty.txt"}));
  // Each change is noted as made, by the path as given, however it is spelt.
  EXPECT_EQ(p.record->last_change_made("x.txt"), std::optional<bool>(true));
  EXPECT_EQ(p.record->last_change_made("./a/b/c.txt"), std::optional<bool>(true));
  // A path with no recorded change gives nullopt, which is distinct from false for a change that
  // failed.
  EXPECT_EQ(p.record->last_change_made("never.txt"), std::nullopt);
}

TEST(SaveFile, RefusalsLeaveEverythingAsItWas) {
  ToolProject p;
  const std::string id = p.checkpoint();
  p.write("dir/f.txt", "f");
  p.write(".velkor/config.json", "{}");
  // Opening a FIFO for writing blocks until a reader comes, so the refusal has to come before such
  // an open or the test would hang.
  ASSERT_EQ(::mkfifo((p.project.root() / "fifo").c_str(), 0600), 0);
  const std::string root = p.project.root().string();
  struct Case {
    // Both are JSON so that rows can pass a number or null where a string is due.
    Json path, contents;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"dir", "x", "Error writing to file 'dir': [Errno 21] Is a directory: '" + root + "/dir'"},
      {"fifo", "x", "Error writing to file 'fifo': Not a regular file: '" + root + "/fifo'"},
      {"../x", "x",
       "Error writing to file '../x': Path '../x' leads outside the project directory."},
      {".velkor/config.json", "x",
       "Error writing to file '.velkor/config.json': Path '.velkor/config.json' lies inside .git/ "
       "or "
       ".velkor/, where the tools do not change files."},
      {"dir/f.txt", 123,
       "Error writing to file 'dir/f.txt': argument 'contents' must be a string, not int"},
      {"dir/f.txt", nullptr,
       "Error writing to file 'dir/f.txt': argument 'contents' must be a string, not NoneType"},
      // As open(2) says: a file is no folder.
      {"dir/f.txt/g", "x",
       "Error writing to file 'dir/f.txt/g': [Errno 20] Not a directory: '" + root +
           "/dir/f.txt/g'"},
  };
  for (const auto& c : cases) EXPECT_EQ(save_file(c.path, c.contents), c.text);
  EXPECT_EQ(p.read("dir/f.txt"), "f");
  EXPECT_EQ(p.read(".velkor/config.json"), "{}");
  EXPECT_TRUE(p.record->modified_files().empty());
  // The refused calls that named this file took no copy either.
  EXPECT_FALSE(fs::exists(p.copy_of(id, "dir/f.txt")));
  EXPECT_TRUE(p.sentinel_intact());
}

TEST(SaveFile, LinksHalfWayFailuresAndNoRecord) {
  ToolProject p;
  p.write("real.txt", "old");
  fs::create_symlink("real.txt", p.project.root() / "link.txt");
  // Writing through a link changes its target and keeps the link; replacing the link itself would
  // leave real.txt with "old".
  EXPECT_EQ(save_file("link.txt", "new"), "Successfully wrote to file: link.txt");
  EXPECT_TRUE(fs::is_symlink(p.project.root() / "link.txt"));
  EXPECT_EQ(p.read("real.txt"), "new");
  // The switch stays on for one call and is turned off before the later writes, which need a
  // working replace.
  velkor::platform::misc::detail::set_replace_fails_halfway(true);
  const std::string failed = save_file("real.txt", "0123456789");
  velkor::platform::misc::detail::set_replace_fails_halfway(false);
  EXPECT_EQ(failed, "Error writing to file 'real.txt': [Errno 5] Input/output error: '" +
                        p.project.root().string() + "/real.txt'");
  EXPECT_EQ(p.read("real.txt"), "new");
  // Just real.txt and link.txt: the half-written data left no extra file.
  EXPECT_EQ(entries(p.project.root()), 2u);
  // The failed write is the file's last change: it is not made.
  EXPECT_EQ(p.record->last_change_made("real.txt"), std::optional<bool>(false));
  // Without a goal record the file is written; recording it fails.
  p.app.set_issue(nullptr);
  // The write comes before the recording, so the caller gets an error although the new bytes are
  // already on disk.
  EXPECT_EQ(save_file("n.txt", "x"),
            "Error writing to file 'n.txt': The application holds no goal record");
  EXPECT_EQ(p.read("n.txt"), "x");
}

TEST(SaveFile, FileTooLargeLeavesTheOldBytes) {
  ToolProject p;
  p.write("f.txt", "old");
  // The size limit and the signal setting apply to the whole process, and an unprivileged process
  // cannot raise a lowered hard limit again, so they are set in a child.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Four bytes, far below the 100 written. With SIGXFSZ ignored the write fails with errno 27
    // instead of killing the child.
    const rlimit limit{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string text = save_file("f.txt", std::string(100, 'x'));
    ::_exit(text.find("[Errno 27] File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child's verdict travels in its exit status, because a failed expectation there would not
  // reach this process.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(p.read("f.txt"), "old");
  EXPECT_EQ(entries(p.project.root()), 1u);
}

TEST(SaveFile, NoApplicationRaises) {
  velkor::testing::TempProject project;
  // A bare TempProject sets up no application, so there is nothing to record into and the error is
  // thrown, not returned.
  EXPECT_THROW(save_file("a.txt", "x"), velkor::platform::runtime::RuntimeError);
}

TEST(SaveFile, WithoutACurrentCheckpointStillWritesAndRecords) {
  ToolProject p;
  p.write("x.txt", "old");
  EXPECT_EQ(save_file("x.txt", "new"), "Successfully wrote to file: x.txt");
  EXPECT_EQ(p.read("x.txt"), "new");
  EXPECT_EQ(p.record->modified_files(), (std::vector<std::string>{"x.txt"}));
  // Without a checkpoint the old content is not saved, and the tool does not create a checkpoint
  // folder by itself.
  EXPECT_FALSE(fs::exists(p.project.root() / ".velkor" / "checkpoints"));
}

}  // namespace
