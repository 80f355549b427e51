/*
 * Exercises checkpoints on a real temporary project: a goal gets a checkpoint folder, and files
 * are saved there before they change. An attempt opened on that goal also saves them in a layer of
 * its own, named after the checkpoint id and the attempt's serial, and a restore reads that layer
 * and not the checkpoint. So the order in the tests is goal, attempt, save, change, then restore,
 * end or interruption. The later tests lay out folders as an earlier run would leave them and run
 * the start-up clean-up over them. Results are checked both on disk and in the captured log.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/misc/writer_temps.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_project.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/goal_record.hpp"

namespace {

namespace fs = std::filesystem;
namespace ck = velkor::checkpoints;
namespace rt = velkor::platform::runtime;
using velkor::testing::FakeApp;
using velkor::testing::LogCapture;
using velkor::testing::ScopedApp;
using velkor::testing::TempProject;

// Shared ground for the tests: a project folder, an app installed for the test's duration and a
// log capture. The member order matters, because scope_ is built from app_ and must be destroyed
// before it.
class Checkpoints : public ::testing::Test {
 protected:
  // INFO is the capture level because many assertions look for [INFO] lines as well as warnings
  // and errors.
  Checkpoints() : scope_(app_), log_(rt::logging::Level::INFO) {}
  // The clock, sleep and copy hooks are set through free functions and so outlast a test body.
  // They are cleared here so that the next test does not run with a lambda whose captured locals
  // are gone. The log is printed first, while log_ still exists, and only for a failed test.
  ~Checkpoints() override {
    if (HasFailure()) std::cerr << "log:\n" << log_.text();
    ck::detail::set_clock(nullptr);
    ck::detail::set_sleep(nullptr);
    ck::detail::set_copy_hook(nullptr);
  }

  // An absolute base for the helpers, so they reach this project even after a second TempProject
  // has moved the working directory.
  fs::path root() const { return project_.root(); }
  fs::path ck_root() const { return root() / ".velkor" / "checkpoints"; }
  // Creates the parent folders first, so a test can name a nested file such as "src/a/b.txt"
  // directly.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root() / rel).parent_path());
    TempProject::write(root() / rel, text);
  }
  std::string read(const std::string& rel) const { return TempProject::read(root() / rel); }
  // A goal with a fresh, current checkpoint.
  std::string start_goal() {
    // The goal record has to be in place first, since creation stores the new id in it and throws
    // when there is none.
    app_.set_issue(std::make_shared<velkor::env::GoalRecord>());
    return ck::create_new_checkpoint(app_);
  }
  std::string log() const { return log_.text(); }
  // The text must run up to the end of a log line but may start anywhere in it. A test can
  // therefore leave out the level and the first words, yet a longer message that merely begins
  // with the text does not match.
  bool logged(const std::string& line) const {
    return log_.text().find(line + "\n") != std::string::npos;
  }

  TempProject project_;
  FakeApp app_;
  ScopedApp scope_;
  LogCapture log_;
};

// The fraction is 129999 microseconds, which is 12.9999 hundredths. The id must end in ".12",
// where rounding would give ".13".
TEST(CheckpointId, LocalTimeTruncatedToHundredths) {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  // -1 lets mktime work out whether daylight saving applies, so the local hour in the id comes
  // back as 14 in any time zone.
  t.tm_isdst = -1;
  const auto when =
      std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::microseconds(129999);
  EXPECT_EQ(ck::detail::format_checkpoint_id(when), "2025-03-07_14.05.09.12");
}

// With the clock frozen each try yields the same name, which makes a collision certain. The second
// half lets the clock move on and expects the retry to succeed.
TEST_F(Checkpoints, CreationLogsAndCollisions) {
  const auto fixed = std::chrono::system_clock::now();
  ck::detail::set_clock([fixed] { return fixed; });
  // Shared ownership keeps the vector alive for as long as the hook holds its lambda, and
  // replacing the sleep lets the retries run without waiting.
  auto sleeps = std::make_shared<std::vector<double>>();
  ck::detail::set_sleep([sleeps](double s) { sleeps->push_back(s); });
  const std::string id = start_goal();
  // The id has a fixed width: ten characters for the date, an underscore, and eleven for the time
  // with hundredths, 22 together.
  EXPECT_EQ(id.size(), 22u);
  EXPECT_TRUE(fs::is_directory(ck_root() / id));
  EXPECT_EQ(app_.issue()->checkpoint_id(), id);
  EXPECT_TRUE(logged("[INFO] Created new checkpoint '" + id + "' at '" + (ck_root() / id).string() +
                     "' (copied 0 files)."));
  // A leftover .tmp of the same name does not count as taken.
  fs::create_directories(ck_root() / (id + "x.tmp"));
  try {
    ck::create_new_checkpoint(app_);
    FAIL() << "expected a collision";
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Could not generate a unique checkpoint id");
  }
  // Five sleeps of 0.01 s come before giving up. One sleep is as long as the smallest step of the
  // id, so with a running clock a single wait is enough for a new name.
  EXPECT_EQ(*sleeps, std::vector<double>(5, 0.01));
  // A failed creation leaves the goal on its previous checkpoint;
  // AttemptAfterAFailedCreationUsesThePreviousCheckpoint builds on this.
  EXPECT_EQ(app_.issue()->checkpoint_id(), id);

  // The next hundredth gives a new name after one sleep.
  int calls = 0;
  // The first reading returns the old time and collides, the second is 10 ms later and falls in
  // the next hundredth. That accounts for the single sleep expected below.
  ck::detail::set_clock(
      [fixed, &calls] { return fixed + std::chrono::milliseconds(10 * calls++); });
  sleeps->clear();
  const std::string second = ck::create_new_checkpoint(app_);
  EXPECT_NE(second, id);
  EXPECT_EQ(sleeps->size(), 1u);
}

// One bad name must not stop the creation: the good file is copied, the missing one is skipped
// with an info line, and the one whose copy fails is logged as an error.
TEST_F(Checkpoints, CreationCopiesGivenFilesAndSkipsBadOnes) {
  app_.set_issue(std::make_shared<velkor::env::GoalRecord>());
  write("a.txt", "A");
  // This source exists but cannot be copied like an ordinary file, which leads to the error path
  // and not to the "does not exist" one.
  fs::create_symlink("/proc/self/mem", root() / "mem");
  const std::vector<std::string> files = {"a.txt", "missing.txt", "mem"};
  const std::string id = ck::create_new_checkpoint(app_, files);
  EXPECT_EQ(TempProject::read(ck_root() / id / "a.txt"), "A");
  // The failed copy leaves no partial file under its name in the checkpoint.
  EXPECT_FALSE(fs::exists(ck_root() / id / "mem"));
  EXPECT_TRUE(
      logged("[INFO] Skipping checkpoint copy for 'missing.txt': source file does not exist."));
  // Only the start of the message is compared, because the error number and its text come from the
  // system.
  EXPECT_NE(log().find("[ERROR] Error copying file 'mem' to checkpoint " + id + ": [Errno "),
            std::string::npos);
  EXPECT_TRUE(logged("[INFO] Created new checkpoint '" + id + "' at '" + (ck_root() / id).string() +
                     "' (copied 3 files)."));
}

// The missing record has to be noticed before the first folder is made, otherwise a checkpoint
// that no goal refers to would stay on disk.
TEST_F(Checkpoints, CreationWithoutGoalRecordRaisesBeforeMakingAnything) {
  try {
    ck::create_new_checkpoint(app_);
    ADD_FAILURE() << "no error";
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "The application holds no goal record");
  }
  EXPECT_FALSE(fs::exists(ck_root()));
}

// Unlike creation, saving and restoring do not throw without a goal. They run around ordinary file
// edits, so they warn and leave the project untouched.
TEST_F(Checkpoints, NoGoalRecordMeansWarningsOnly) {
  write("a.txt", "A");
  ck::add_file_to_checkpoint(app_, "a.txt");
  ck::revert_to_checkpoint(app_);
  // The whole log is compared, so an additional line from either call would fail the test too.
  EXPECT_EQ(
      log(),
      "[WARNING] Cannot create checkpoint for a.txt: 'checkpoint_id' not found in app.issue.\n"
      "[WARNING] Cannot revert to checkpoint: 'checkpoint_id' not found in app.issue.\n");
  EXPECT_FALSE(fs::exists(root() / ".velkor"));
  // An attempt can be opened without a goal and still gets a serial. It has no checkpoint to
  // belong to, so the save that follows creates no folder.
  auto attempt = ck::begin_attempt(app_);
  EXPECT_TRUE(logged("[INFO] Opened attempt " + std::to_string(attempt.serial()) +
                     " with no current checkpoint."));
  ck::add_file_to_checkpoint(app_, "a.txt");
  EXPECT_FALSE(fs::exists(root() / ".velkor"));
}

// Follows one file through its versions: v0 is saved, v1 and v2 are written over it, and each
// restore must bring v0 back with its mode and modification time.
TEST_F(Checkpoints, SavesFirstCopyOnceAndRestoresIt) {
  const std::string id = start_goal();
  write("src/a.txt", "v0");
  ::chmod((root() / "src/a.txt").c_str(), 0640);
  // Five hours back is far enough that a restore which stamped the file with the current time
  // could not pass the comparison below.
  const auto old_time = fs::last_write_time(root() / "src/a.txt") - std::chrono::hours(5);
  fs::last_write_time(root() / "src/a.txt", old_time);
  auto attempt = ck::begin_attempt(app_);
  const auto n = std::to_string(attempt.serial());
  EXPECT_TRUE(logged("[INFO] Opened attempt " + n + " for checkpoint_id '" + id + "'."));
  // Opening an attempt makes no folder; the layer appears with the first file saved into it.
  EXPECT_FALSE(fs::exists(ck_root() / (id + ".attempt-" + n)));

  // The two spellings name the same file, so they must share one copy at src/a.txt. The log lines,
  // however, quote the path as the caller gave it.
  ck::add_file_to_checkpoint(app_, "src/../src/a.txt");
  write("src/a.txt", "v1");
  // The file holds v1 by now. Saving again must not replace the first copy, or the restore would
  // return to v1 instead of v0.
  ck::add_file_to_checkpoint(app_, "src/a.txt");
  write("src/a.txt", "v2");
  const fs::path copy = ck_root() / id / "src/a.txt";
  // The layer sits beside the checkpoint folder, not inside it, so it can be removed without
  // touching the checkpoint's copies.
  const fs::path layer = ck_root() / (id + ".attempt-" + n);
  EXPECT_TRUE(logged("[INFO] Created checkpoint for 'src/../src/a.txt' at '" + copy.string() +
                     "' (checkpoint_id: " + id + ")."));
  EXPECT_TRUE(logged("[INFO] Saved attempt copy of 'src/../src/a.txt' at '" +
                     (layer / "src/a.txt").string() + "' (attempt " + n + ", checkpoint_id: " + id +
                     ")."));
  EXPECT_TRUE(logged("[INFO] Checkpoint for 'src/a.txt' already exists at '" + copy.string() +
                     "'. Skipping (checkpoint_id: " + id + ")."));
  EXPECT_EQ(TempProject::read(copy), "v0");

  // A new file has no copy and stays after a restore; so does a directory path.
  ck::add_file_to_checkpoint(app_, "new.txt");
  write("new.txt", "N");
  // A directory is reported with the same words as a missing file, since only files are copied.
  ck::add_file_to_checkpoint(app_, "src");
  EXPECT_TRUE(logged("[INFO] Skipping checkpoint for 'new.txt': File does not exist."));
  EXPECT_TRUE(logged("[INFO] Skipping checkpoint for 'src': File does not exist."));

  ck::revert_to_checkpoint(app_);
  EXPECT_EQ(read("src/a.txt"), "v0");
  EXPECT_EQ(read("new.txt"), "N");
  struct stat st{};
  ::stat((root() / "src/a.txt").c_str(), &st);
  // The mask 07777 covers the set-id and sticky bits besides the permissions, so a restore that
  // added one of them would fail here.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(fs::last_write_time(root() / "src/a.txt"), old_time);
  // The source named in the line is the attempt's layer, though the checkpoint holds a copy of the
  // same file.
  EXPECT_TRUE(logged("[INFO] Reverting to checkpoint for checkpoint_id '" + id + "' from '" +
                     layer.string() + "'"));
  EXPECT_TRUE(logged("[INFO] Restored 'src/a.txt' from checkpoint."));
  EXPECT_TRUE(logged("[INFO] Successfully reverted codebase to checkpoint for checkpoint_id '" +
                     id + "'."));
  // A second restore in the same attempt puts the same version back again.
  write("src/a.txt", "v3");
  ck::revert_to_checkpoint(app_);
  EXPECT_EQ(read("src/a.txt"), "v0");
  // Ending the attempt drops its layer, while the checkpoint's first copy remains for the rest of
  // the run.
  attempt.end();
  EXPECT_FALSE(fs::exists(layer));
  EXPECT_TRUE(fs::exists(copy));
}

// Three ways out of the project are tried: an absolute path, a climb through "..", and a link that
// lies inside but points outside. The check must therefore look at where the path leads and not
// just at its text.
TEST_F(Checkpoints, PathsOutsideTheProjectGetNoCopy) {
  start_goal();
  TempProject outside_dir;  // also becomes the cwd; the app keeps its root
  TempProject::write(outside_dir.root() / "o.txt", "O");
  fs::create_symlink(outside_dir.root() / "o.txt", root() / "escape.txt");
  for (const std::string& rel :
       {(outside_dir.root() / "o.txt").string(),
        "../" + outside_dir.root().filename().string() + "/o.txt", std::string("escape.txt")}) {
    ck::add_file_to_checkpoint(app_, rel);
    EXPECT_TRUE(logged("[WARNING] Skipping checkpoint for '" + rel +
                       "': path is outside the project root."))
        << log();
  }
}

// The whole src tree is gone when the restore runs, so src and src/a must be created again before
// the file can be put back.
TEST_F(Checkpoints, RemovedFileComesBackWithItsDirectories) {
  start_goal();
  write("src/a/b.txt", "B");
  auto attempt = ck::begin_attempt(app_);
  ck::add_file_to_checkpoint(app_, "src/a/b.txt");
  fs::remove_all(root() / "src");
  ck::revert_to_checkpoint(app_);
  EXPECT_EQ(read("src/a/b.txt"), "B");
}

// Covers three failures: a save that breaks off, a restore that breaks off, and a checkpoint
// folder that cannot be created. In the first two, the target must hold either the complete new
// content or what it held before.
TEST_F(Checkpoints, CopyFailuresLeaveNothingHalfDone) {
  const std::string id = start_goal();
  // The size is well above the 70000 bytes at which the hook throws, so the copy has begun but is
  // not complete when it fails.
  write("a.txt", std::string(200000, 'a'));
  auto attempt = ck::begin_attempt(app_);
  ck::detail::set_copy_hook([](std::size_t written) {
    if (written > 70000) throw rt::RuntimeError("disk full");
  });
  // The error is logged and not passed on, so a failed save does not throw into the caller that is
  // about to edit the file.
  ck::add_file_to_checkpoint(app_, "a.txt");
  EXPECT_FALSE(fs::exists(ck_root() / id / "a.txt"));
  EXPECT_TRUE(logged("[ERROR] Error creating checkpoint for 'a.txt' (checkpoint_id: " + id +
                     "): disk full"));
  ck::detail::set_copy_hook(nullptr);
  // The retry works because the failed copy left nothing under the final name. A partial file
  // there would count as an existing checkpoint and be skipped.
  ck::add_file_to_checkpoint(app_, "a.txt");
  EXPECT_EQ(TempProject::read(ck_root() / id / "a.txt"), std::string(200000, 'a'));
  // Copies pass through .staging, and neither the failed one nor the successful one may leave
  // anything in it.
  EXPECT_TRUE(fs::is_empty(ck_root() / ".staging"));

  // A restore that fails half-way leaves the project file as it was.
  write("a.txt", "changed");
  ck::detail::set_copy_hook([](std::size_t written) {
    if (written > 70000) throw rt::RuntimeError("disk full");
  });
  ck::revert_to_checkpoint(app_);
  // The break comes while the 200000 saved bytes are being copied, yet the target still reads
  // "changed", so it was not written in place.
  EXPECT_EQ(read("a.txt"), "changed");
  EXPECT_TRUE(logged("[WARNING] Could not restore 'a.txt' from checkpoint: disk full"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root()))
    names.push_back(e.path().filename().string());
  // The two names are a.txt and .velkor.
  EXPECT_EQ(names.size(), 2u) << "a temporary file was left behind";

  // A regular file where a directory must be created.
  write("src/sub/b.txt", "B");
  // A file takes the place of the checkpoint's src folder, so making the folder for src/sub/b.txt
  // fails with errno 17, EEXIST.
  TempProject::write(ck_root() / id / "src", "not a directory");
  ck::detail::set_copy_hook(nullptr);
  ck::add_file_to_checkpoint(app_, "src/sub/b.txt");
  EXPECT_TRUE(logged("[ERROR] Error creating checkpoint for 'src/sub/b.txt' (checkpoint_id: " + id +
                     "): [Errno 17] File exists: '.velkor/checkpoints/" + id + "/src'"))
      << log();
}

// A restore goes on past a file it cannot write back, says what it did, and keeps the layer
// that still holds the original of the file it could not restore.
TEST_F(Checkpoints, RestoreGoesOnPastAFailedFileAndKeepsItsLayer) {
  const std::string id = start_goal();
  write("a.txt", "A0");
  write("sub/b.txt", "B0");
  // The path and the result are declared outside the block, because the layer has to be examined
  // after the attempt's destructor has run.
  fs::path layer;
  ck::RevertResult result;
  {
    auto attempt = ck::begin_attempt(app_);
    layer = ck_root() / (id + ".attempt-" + std::to_string(attempt.serial()));
    ck::add_file_to_checkpoint(app_, "a.txt");
    ck::add_file_to_checkpoint(app_, "sub/b.txt");
    write("a.txt", "A1");
    write("sub/b.txt", "B1");
    // The target of b cannot be written: its folder is read-only, or, where root ignores
    // permissions, a directory stands where the file was.
    ::chmod((root() / "sub").c_str(), 0555);
    // access() succeeds for root in spite of the 0555 mode. The result decides whether the
    // read-only folder is enough or the blocking directory has to be set up.
    const bool permissions_bite = ::access((root() / "sub").c_str(), W_OK) != 0;
    if (!permissions_bite) {
      ::chmod((root() / "sub").c_str(), 0755);
      fs::remove(root() / "sub/b.txt");
      // The helper creates parent folders, which turns sub/b.txt itself into a directory that no
      // file can replace.
      write("sub/b.txt/inner.txt", "in the way");
    }
    result = ck::revert_with_result(app_);
    ::chmod((root() / "sub").c_str(), 0755);
    EXPECT_EQ(read("a.txt"), "A0");
    EXPECT_EQ(result.restored, (std::vector<std::string>{"a.txt"}));
    // The caller gets the paths of failed files as well as restored ones, so it can tell a partial
    // restore from a full one without reading the log.
    EXPECT_EQ(result.failed, (std::vector<std::string>{"sub/b.txt"}));
    EXPECT_NE(log().find("[WARNING] Could not restore 'sub/b.txt' from checkpoint: "),
              std::string::npos);
    EXPECT_TRUE(logged("[ERROR] Error during reversion to checkpoint for checkpoint_id '" + id +
                       "': 1 file(s) could not be restored; their saved copies stay in '" +
                       layer.string() + "'."));
    EXPECT_EQ(log().find("Successfully reverted"), std::string::npos);
  }
  // Neither the attempt's end nor this run's clean-up removes the originals; the clean-up leaves
  // this run's checkpoints alone.
  EXPECT_EQ(TempProject::read(layer / "sub/b.txt"), "B0");
  // The clean-up is run in the process that made the checkpoint, which is what marks the folder as
  // belonging to the current run.
  ck::cleanup_checkpoints_on_startup(app_.project_root);
  EXPECT_EQ(TempProject::read(layer / "sub/b.txt"), "B0");
  EXPECT_TRUE(fs::exists(ck_root() / id));
}

// Whichever file the walk meets first fails; the other is still restored.
TEST_F(Checkpoints, RestoreWalkDoesNotStopAtTheFirstFailure) {
  const std::string id = start_goal();
  write("a.txt", "A0");
  write("b.txt", "B0");
  auto attempt = ck::begin_attempt(app_);
  ck::add_file_to_checkpoint(app_, "a.txt");
  ck::add_file_to_checkpoint(app_, "b.txt");
  write("a.txt", "A1");
  write("b.txt", "B1");
  // Counts hook calls across both files. Only the first call throws, and as each copy is two bytes
  // long, that fails one file and lets the other through.
  auto copies = std::make_shared<int>(0);
  ck::detail::set_copy_hook([copies](std::size_t) {
    if (++*copies == 1) throw rt::RuntimeError("disk full");
  });
  const auto result = ck::revert_with_result(app_);
  // Directory order is not specified, so the test takes from the result which file failed and
  // derives the expected contents from it.
  ASSERT_EQ(result.failed.size(), 1u);
  ASSERT_EQ(result.restored.size(), 1u);
  EXPECT_TRUE(
      logged("[WARNING] Could not restore '" + result.failed[0] + "' from checkpoint: disk full"));
  // The restored file is back at its 0 version, and the failed one keeps the 1 version it had
  // before the restore.
  EXPECT_EQ(read(result.restored[0]), result.restored[0] == "a.txt" ? "A0" : "B0");
  EXPECT_EQ(read(result.failed[0]), result.failed[0] == "a.txt" ? "A1" : "B1");
  // With the disk back, the same layer restores the rest.
  ck::detail::set_copy_hook(nullptr);
  // This works because a partial restore leaves the layer complete, including the file that was
  // already put back.
  const auto again = ck::revert_with_result(app_);
  EXPECT_TRUE(again.failed.empty());
  EXPECT_EQ(read("a.txt"), "A0");
  EXPECT_EQ(read("b.txt"), "B0");
}

// (a) Session 1 succeeds with x.txt; session 2 changes x.txt and y.txt and fails.
TEST_F(Checkpoints, FailedAttemptUndoesOnlyItsOwnChanges) {
  start_goal();
  write("x.txt", "x0");
  write("y.txt", "y0");
  {
    auto session1 = ck::begin_attempt(app_);
    ck::add_file_to_checkpoint(app_, "x.txt");
    write("x.txt", "x1");
  }
  {
    auto session2 = ck::begin_attempt(app_);
    // The checkpoint already has x.txt and skips it. The new attempt's layer does not, so x1 is
    // saved there before x2 is written.
    ck::add_file_to_checkpoint(app_, "x.txt");
    write("x.txt", "x2");
    ck::add_file_to_checkpoint(app_, "y.txt");
    write("y.txt", "y2");
    ck::revert_to_checkpoint(app_);
  }
  EXPECT_EQ(read("x.txt"), "x1");
  EXPECT_EQ(read("y.txt"), "y0");
}

// (b) Two failing models; the last restore finds no attempt. (c) A call without file tools.
TEST_F(Checkpoints, EachRestoreUndoesItsOwnAttempt) {
  const std::string id = start_goal();
  write("x.txt", "x0");
  write("y.txt", "y0");
  {
    auto model1 = ck::begin_attempt(app_);
    ck::add_file_to_checkpoint(app_, "x.txt");
    write("x.txt", "x1");
    ck::revert_to_checkpoint(app_);
  }
  EXPECT_EQ(read("x.txt"), "x0");
  // Changes x.txt between the attempts. The second one does not save this file, so its restore
  // must leave it alone even though the checkpoint still holds x0.
  write("x.txt", "x-accepted-elsewhere");
  {
    auto model2 = ck::begin_attempt(app_);
    ck::add_file_to_checkpoint(app_, "y.txt");
    write("y.txt", "y1");
    ck::revert_to_checkpoint(app_);
  }
  EXPECT_EQ(read("y.txt"), "y0");
  EXPECT_EQ(read("x.txt"), "x-accepted-elsewhere");
  // Both scopes have closed by now. The restore must report that and do nothing, and must not fall
  // back to the checkpoint's copies.
  ck::revert_to_checkpoint(app_);
  EXPECT_TRUE(logged("[INFO] No attempt in progress for checkpoint_id '" + id +
                     "'. No reversion performed."));
  EXPECT_EQ(read("x.txt"), "x-accepted-elsewhere");
}

// (d) Cancellation: the scope ends without a restore.
TEST_F(Checkpoints, EndingAScopeKeepsChangesAndRemovesTheLayer) {
  const std::string id = start_goal();
  write("x.txt", "x0");
  std::string n;
  {
    auto attempt = ck::begin_attempt(app_);
    n = std::to_string(attempt.serial());
    ck::add_file_to_checkpoint(app_, "x.txt");
    write("x.txt", "x1");
    EXPECT_TRUE(fs::exists(ck_root() / (id + ".attempt-" + n) / "x.txt"));
  }
  EXPECT_EQ(read("x.txt"), "x1");
  EXPECT_FALSE(fs::exists(ck_root() / (id + ".attempt-" + n)));
  // An attempt that saved nothing has no layer to restore from.
  auto empty = ck::begin_attempt(app_);
  // Without a save no layer folder was made, so this restore ends with an info line and not with
  // an error.
  ck::revert_to_checkpoint(app_);
  EXPECT_TRUE(logged("[INFO] No checkpoint directory found for checkpoint_id '" + id + "' at '" +
                     (ck_root() / (id + ".attempt-" + std::to_string(empty.serial()))).string() +
                     "'. No reversion performed."));
}

// (e) After a failed creation the attempt layer sits beside the previous checkpoint.
TEST_F(Checkpoints, AttemptAfterAFailedCreationUsesThePreviousCheckpoint) {
  const auto fixed = std::chrono::system_clock::now();
  ck::detail::set_clock([fixed] { return fixed; });
  ck::detail::set_sleep([](double) {});
  const std::string id = start_goal();
  write("x.txt", "x0");
  write("y.txt", "y0");
  {
    auto earlier = ck::begin_attempt(app_);
    ck::add_file_to_checkpoint(app_, "y.txt");
    write("y.txt", "y1");  // accepted
  }
  EXPECT_THROW(ck::create_new_checkpoint(app_), rt::RuntimeError);
  // The goal still carries the old id, so this layer is named after the earlier checkpoint.
  auto attempt = ck::begin_attempt(app_);
  ck::add_file_to_checkpoint(app_, "x.txt");
  write("x.txt", "x1");
  ck::revert_to_checkpoint(app_);
  EXPECT_EQ(read("x.txt"), "x0");
  // y.txt was saved to the checkpoint as y0 by the earlier attempt but is not in this layer, so
  // the accepted y1 stays.
  EXPECT_EQ(read("y.txt"), "y1");
  EXPECT_TRUE(fs::exists(ck_root() / (id + ".attempt-" + std::to_string(attempt.serial()))));
}

// Opening a second attempt while the first is still alive is allowed with a warning. From then on
// saves and restores through the app belong to the second.
TEST_F(Checkpoints, ReplacedAttemptIsHarmless) {
  const std::string id = start_goal();
  write("x.txt", "x0");
  auto first = ck::begin_attempt(app_);
  ck::add_file_to_checkpoint(app_, "x.txt");
  auto second = ck::begin_attempt(app_);
  EXPECT_TRUE(logged("[WARNING] Attempt " + std::to_string(first.serial()) +
                     " was still open when attempt " + std::to_string(second.serial()) +
                     " began."));
  write("x.txt", "x1");
  ck::add_file_to_checkpoint(app_, "x.txt");
  // Ending the replaced attempt must neither remove the newer layer nor close the newer attempt,
  // which is still needed for the restore below.
  first.end();
  EXPECT_TRUE(
      fs::exists(ck_root() / (id + ".attempt-" + std::to_string(second.serial())) / "x.txt"));
  write("x.txt", "x2");
  ck::revert_to_checkpoint(app_);
  // x1 was the content when the second attempt saved the file; x0 lies in the layer of the first.
  EXPECT_EQ(read("x.txt"), "x1");
}

// A scope restores its own layer, also after another attempt replaced it; a caller without an
// attempt undoes nobody's.
TEST_F(Checkpoints, ScopeRestoresOnlyItsOwnLayer) {
  const std::string id = start_goal();
  write("x.txt", "x0");
  write("y.txt", "y0");
  auto mine = ck::begin_attempt(app_);
  ck::add_file_to_checkpoint(app_, "x.txt");
  write("x.txt", "x1");
  auto other = ck::begin_attempt(app_);
  ck::add_file_to_checkpoint(app_, "y.txt");
  write("y.txt", "y1");
  // An attempt is open here, but this call acts for a caller that has none. It must therefore
  // restore nothing, and y.txt keeps its change.
  const auto none = ck::revert_without_attempt(app_);
  EXPECT_TRUE(none.restored.empty());
  EXPECT_TRUE(logged("[INFO] No attempt in progress for checkpoint_id '" + id +
                     "'. No reversion performed."));
  EXPECT_EQ(read("y.txt"), "y1");
  const fs::path layer = ck_root() / (id + ".attempt-" + std::to_string(mine.serial()));
  // The scope finds its own layer by itself, although the app's current attempt is now the other
  // one.
  const auto result = mine.revert();
  EXPECT_EQ(result.restored, std::vector<std::string>{"x.txt"});
  EXPECT_TRUE(result.failed.empty());
  EXPECT_TRUE(logged("[INFO] Reverting to checkpoint for checkpoint_id '" + id + "' from '" +
                     layer.string() + "'"));
  EXPECT_EQ(read("x.txt"), "x0");
  EXPECT_EQ(read("y.txt"), "y1");
  mine.end();
  EXPECT_FALSE(fs::exists(layer));
  // An ended scope has no attempt left to restore.
  EXPECT_TRUE(mine.revert().restored.empty());
  // Without a goal there is no checkpoint to name.
  app_.set_issue(nullptr);
  (void)ck::revert_without_attempt(app_);
  EXPECT_TRUE(
      logged("[WARNING] Cannot revert to checkpoint: 'checkpoint_id' not found in app.issue."));
}

// Tries both directions: a link inside the layer as the source, and a project folder that has
// become a link to the outside as the target. A link that stays within the project is still
// honoured.
TEST_F(Checkpoints, RestoresNeverFollowLinksOut) {
  const std::string id = start_goal();
  TempProject outside;
  TempProject::write(outside.root() / "a.txt", "outside");
  write("src/a.txt", "A");
  write("real.txt", "R0");
  // The target is given relative to the link's folder, so link.txt leads to real.txt within the
  // project.
  fs::create_symlink("real.txt", root() / "link.txt");
  auto attempt = ck::begin_attempt(app_);
  const fs::path layer = ck_root() / (id + ".attempt-" + std::to_string(attempt.serial()));
  ck::add_file_to_checkpoint(app_, "src/a.txt");
  ck::add_file_to_checkpoint(app_, "link.txt");
  write("real.txt", "R1");
  // A link planted in the layer, and the project's src swapped for a link to an outside folder.
  fs::create_symlink(outside.root() / "a.txt", layer / "planted.txt");
  // The restore of src/a.txt would now land on a.txt in the outside folder, which exists and would
  // be overwritten with "A".
  fs::remove_all(root() / "src");
  fs::create_symlink(outside.root(), root() / "src");
  ck::revert_to_checkpoint(app_);
  EXPECT_EQ(TempProject::read(outside.root() / "a.txt"), "outside");
  EXPECT_FALSE(fs::exists(root() / "planted.txt"));
  EXPECT_TRUE(
      logged("[WARNING] Skipping restore of 'src/a.txt': its target is outside the project or "
             "under .git/ or .velkor/."));
  // The saved content goes to the file the link points to, and the link itself is not replaced by
  // a regular file.
  EXPECT_TRUE(fs::is_symlink(root() / "link.txt"));
  EXPECT_EQ(read("real.txt"), "R0");
  // The refused file is not back in place: its original stays in the layer.
  EXPECT_TRUE(logged("[ERROR] Error during reversion to checkpoint for checkpoint_id '" + id +
                     "': 1 file(s) could not be restored; their saved copies stay in '" +
                     layer.string() + "'."));
  // An end normally deletes the layer, but the refused file counts as not restored, so the layer
  // has to survive with the original.
  attempt.end();
  EXPECT_EQ(TempProject::read(layer / "src/a.txt"), "A");
}

// Goes from a plain removal of old folders to a .velkor that is itself a link. In the second case
// clean-up, creation, saving and restoring must all refuse to work through it.
TEST_F(Checkpoints, CleanupRemovesOldRunsButNotThroughALink) {
  fs::create_directories(ck_root() / "old-id" / "sub");
  TempProject::write(ck_root() / "old-id" / "sub" / "ro.txt", "x");
  ::chmod((ck_root() / "old-id" / "sub" / "ro.txt").c_str(), 0400);
  // A sibling folder named checkpoints.old-... is removed along with the checkpoints folder.
  fs::create_directories(root() / ".velkor" / "checkpoints.old-1-2" / "x");
  ck::cleanup_checkpoints_on_startup(app_.project_root);
  // The emptied checkpoints folder goes too, not just its contents.
  EXPECT_FALSE(fs::exists(ck_root()));
  EXPECT_FALSE(fs::exists(root() / ".velkor" / "checkpoints.old-1-2"));
  EXPECT_TRUE(logged("[INFO] Completed checkpoints cleanup"));
  // With no folder present, the call must simply return.
  ck::cleanup_checkpoints_on_startup(app_.project_root);  // nothing there

  TempProject outside;
  fs::create_directories(outside.root() / "checkpoints" / "keep");
  // The real folder has to go first, because a link cannot be created where something already
  // exists.
  fs::remove_all(root() / ".velkor");
  fs::create_symlink(outside.root(), root() / ".velkor");
  ck::cleanup_checkpoints_on_startup(app_.project_root);
  EXPECT_TRUE(fs::exists(outside.root() / "checkpoints" / "keep"));
  EXPECT_TRUE(logged("[WARNING] Skipping checkpoints cleanup: '" + ck_root().string() +
                     "' is not inside the project root."));
  app_.set_issue(std::make_shared<velkor::env::GoalRecord>());
  // Creation throws here, whereas the save and the restore below only log a warning for the same
  // condition.
  try {
    ck::create_new_checkpoint(app_);
    FAIL();
  } catch (const rt::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Checkpoints directory '" + ck_root().string() + "' is not inside the project root.");
  }
  // No checkpoint was created, so the id is set by hand. Without it the next two calls would stop
  // at the missing id and not reach the check of the folder.
  app_.issue()->set_checkpoint_id("2025-01-01_00.00.00.00");
  write("a.txt", "A");
  ck::add_file_to_checkpoint(app_, "a.txt");
  ck::revert_to_checkpoint(app_);
  EXPECT_TRUE(logged("[WARNING] Cannot create checkpoint for a.txt: checkpoints directory '" +
                     ck_root().string() + "' is not inside the project root."));
  EXPECT_TRUE(logged("[WARNING] Cannot revert to checkpoint: checkpoints directory '" +
                     ck_root().string() + "' is not inside the project root."));
  // The one entry is "keep", so none of the calls has created anything on the far side of the
  // link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.root() / "checkpoints"),
                          fs::directory_iterator()),
            1);
}

// What an earlier run left, as it would be on disk: checkpoints of goals that ended, one whose
// goal never ended, layers of an attempt that never finished, and leftovers.
TEST_F(Checkpoints, StartUpKeepsWhatAnUnfinishedGoalLeftAndSaysSo) {
  const std::string ended = "2024-05-01_10.00.00.00";
  const std::string unended = "2024-05-01_10.00.01.00";
  const std::string crashed = "2024-05-01_10.00.02.00";
  const std::string empty = "2024-05-01_10.00.03.00";
  write(".velkor/checkpoints/" + ended + "/a.txt", "a0");
  // The file .velkor/ended inside a checkpoint is the mark of a finished goal; with it the folder
  // may be deleted although it holds a copy.
  write(".velkor/checkpoints/" + ended + "/.velkor/ended", "");
  write(".velkor/checkpoints/" + unended + "/b.txt", "b0");
  // A crash mid-attempt: the stage ended nothing, the attempt's layer is still there.
  write(".velkor/checkpoints/" + crashed + "/src/c.txt", "c0");
  write(".velkor/checkpoints/" + crashed + ".attempt-3/src/c.txt", "c0");
  // Records are one JSON object per line: a created file, a link with its old target, and a last
  // line cut off as by a crash. The broken line must be passed over without losing the two before
  // it.
  write(".velkor/checkpoints/" + crashed + ".attempt-3/.velkor/records",
        "{\"created\":\"src/new.txt\",\"folders\":[]}\n{\"link\":\"lnk\",\"to\":\"src/c.txt\"}\n"
        "{\"created\":\"cut sh");
  fs::create_directories(ck_root() / empty);
  write(".velkor/checkpoints/" + ended + ".tmp/x.txt", "half-built");
  write(".velkor/checkpoints/.staging/.velkor-copy-abc", "half-copied");
  // This name does not have the form of a checkpoint id, so the folder is removed although it
  // contains a file.
  write(".velkor/checkpoints/unknown/y.txt", "y");

  const auto kept = ck::cleanup_checkpoints_on_startup(app_.project_root);
  const std::string at = ".velkor/checkpoints/";
  // One entry comes from the unended checkpoint and three from the crashed one. src/c.txt is saved
  // both in the crashed checkpoint and in its layer, but is listed once.
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].path, "b.txt");
  EXPECT_EQ(kept[0].saved_at, at + unended + "/b.txt");
  EXPECT_EQ(kept[1].path, "lnk");
  EXPECT_EQ(kept[1].link_to, "src/c.txt");
  EXPECT_EQ(kept[2].path, "src/c.txt");
  // Of the two copies the layer's is named, as it holds the state just before the unfinished
  // attempt.
  EXPECT_EQ(kept[2].saved_at, at + crashed + ".attempt-3/src/c.txt");
  EXPECT_EQ(kept[3].path, "src/new.txt");
  // Neither a copy nor a link target means that the goal created the file, and the text below is
  // chosen accordingly.
  EXPECT_TRUE(kept[3].saved_at.empty() && kept[3].link_to.empty());
  std::string block;
  for (const std::string& line :
       {std::string("\nEarlier versions kept from a goal that did not finish or could not undo "
                    "its changes:"),
        "\n  b.txt: " + at + unended + "/b.txt", std::string("\n  lnk: was a link to 'src/c.txt'"),
        "\n  src/c.txt: " + at + crashed + ".attempt-3/src/c.txt",
        std::string("\n  src/new.txt: created by the goal, no earlier version"),
        std::string("\nThey stay in .velkor/checkpoints/ until you delete them.")})
    block += line;
  EXPECT_EQ(ck::kept_files_text(kept), block);

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(ck_root())) left.push_back(e.path().filename());
  // Directory order varies, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  // Gone are the ended and the empty checkpoint, the .tmp folder, .staging and the unknown name.
  EXPECT_EQ(left, (std::vector<std::string>{unended, crashed, crashed + ".attempt-3"}));
  EXPECT_EQ(TempProject::read(ck_root() / crashed / "src/c.txt"), "c0");
  // The next start says the same again: they stay until the user deletes them.
  EXPECT_EQ(ck::cleanup_checkpoints_on_startup(app_.project_root).size(), 4u);
}

// A goal killed mid-save: the writer's temporary stays beside the file. The next start keeps the
// goal's earlier version and removes the temporary, and only the writer's own: a name of another
// shape, one beside a file the goal never wrote, and a link of the writer's shape stay.
TEST_F(Checkpoints, StartUpRemovesTheTemporaryOfAWriteAKillCutShort) {
  const std::string unended = "2024-05-01_10.00.01.00";
  write(".velkor/checkpoints/" + unended + "/src/b.txt", "b0");
  write(".velkor/checkpoints/" + unended + "/.velkor/records", "{\"created\":\"src/new.txt\"}\n");
  write("src/b.txt", "b1");
  write("src/.other.txt.tmp-0123456789", "not the goal's");
  write("src/.b.txt.tmp-keep", "not the writer's shape");
  fs::create_symlink("b.txt", root() / "src/.b.txt.tmp-linkxlinkx");
  for (const char* rel : {"src/b.txt", "src/new.txt"}) {
    // The switch makes the writer stop after its temporary is written and before the rename, which
    // leaves the same files behind as a kill at that point.
    velkor::platform::misc::detail::set_writes_killed_before_rename(true);
    EXPECT_THROW(velkor::platform::misc::atomic_replace_file((root() / rel).string(),
                                                             std::string(1 << 20, 'x')),
                 rt::FileError);
    velkor::platform::misc::detail::set_writes_killed_before_rename(false);
  }
  // Lists the names in src containing ".tmp-", sorted, so the state before and after the clean-up
  // can be compared.
  const auto temps = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root() / "src"))
      if (e.path().filename().string().find(".tmp-") != std::string::npos)
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = temps();
  // Two temporaries come from the interrupted writes and three entries were planted above.
  ASSERT_EQ(before.size(), 5u);
  // The rename was not reached, so the file still has its old content.
  EXPECT_EQ(read("src/b.txt"), "b1");

  const auto kept = ck::cleanup_checkpoints_on_startup(app_.project_root);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path, "src/b.txt");
  EXPECT_EQ(read(kept[0].saved_at), "b0");
  // Both of the writer's temporaries are gone, including the one for src/new.txt, which does not
  // exist as a file itself.
  EXPECT_EQ(temps(), (std::vector<std::string>{".b.txt.tmp-keep", ".b.txt.tmp-linkxlinkx",
                                               ".other.txt.tmp-0123456789"}));
  EXPECT_TRUE(fs::is_symlink(root() / "src/.b.txt.tmp-linkxlinkx"));
  EXPECT_EQ(read("src/b.txt"), "b1");
  EXPECT_TRUE(logged("[INFO] Removed 1 unfinished write(s) of 'src/b.txt'."));
}

// A checkpoint folder the repository shipped: records that name paths outside the project or in
// .git/ are summed up in one line, never listed as the goal's files nor acted on.
TEST_F(Checkpoints, ShippedRecordsOutsideTheProjectAreOneLine) {
  TempProject outside;
  TempProject::write(outside.root() / "secret.txt", "secret\n");
  // Creating the second TempProject moved the working directory there; this returns it to the
  // project under test.
  fs::current_path(root());
  const std::string id = "2024-05-01_10.00.01.00";
  const std::string at = ".velkor/checkpoints/" + id;
  const std::string out = outside.root().string();
  // Four records: a climb through "..", an absolute path, a link in .git/, and one ordinary file.
  // The first three are to be refused and the last kept.
  write(at + "/.velkor/records",
        "{\"created\":\"../" + outside.root().filename().string() + "/secret.txt\"}\n" +
            "{\"created\":\"" + out + "/secret.txt\"}\n" + "{\"link\":\".git/config\",\"to\":\"" +
            out + "/secret.txt\"}\n" + "{\"created\":\"own.txt\",\"folders\":[]}\n");
  // A saved copy under .git/ must be left out of the list too, not just a record that names such a
  // path.
  write(at + "/.git/config", "copied");
  const auto kept = ck::cleanup_checkpoints_on_startup(app_.project_root);
  // The refused paths share one entry, which carries the folder in ignored_in, and own.txt has the
  // other.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].ignored_in, at + "/");
  EXPECT_EQ(kept[1].path, "own.txt");
  EXPECT_EQ(ck::kept_files_text(kept),
            "\nIgnored checkpoint records that name paths outside the project: " + at +
                "/\nEarlier versions kept from a goal that did not finish or could not undo its "
                "changes:\n  own.txt: created by the goal, no earlier version\nThey stay in "
                ".velkor/checkpoints/ until you delete them.");
  EXPECT_EQ(TempProject::read(outside.root() / "secret.txt"), "secret\n");

  // Only such records: the line alone, and the folder goes as an empty one would.
  write(at + "/.velkor/records", "{\"created\":\"" + out + "/secret.txt\"}\n");
  // Since no usable record is left, the folder is deleted even though the .git/config copy is
  // still inside it.
  const auto notes = ck::cleanup_checkpoints_on_startup(app_.project_root);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(ck::kept_files_text(notes),
            "\nIgnored checkpoint records that name paths outside the project: " + at + "/");
  EXPECT_FALSE(fs::exists(root() / at));
  EXPECT_EQ(TempProject::read(outside.root() / "secret.txt"), "secret\n");
}

// Links the repository shipped inside .velkor/checkpoints/ lead no copy or record outside.
TEST_F(Checkpoints, ShippedLinksInTheCheckpointsFolderAreNotFollowed) {
  TempProject outside;
  TempProject::write(outside.root() / "records", "{\"created\":\"x.txt\"}\n");
  fs::current_path(root());
  const std::string id = start_goal();
  fs::create_directories(ck_root());
  // The two links catch different saves. a.txt needs no subfolder and gets as far as .staging,
  // while src/b.txt meets the linked src folder in the checkpoint.
  fs::create_symlink(outside.root(), ck_root() / ".staging");
  fs::create_symlink(outside.root(), ck_root() / id / "src");
  write("a.txt", "A");
  write("src/b.txt", "B");
  ck::add_file_to_checkpoint(app_, "a.txt");
  ck::add_file_to_checkpoint(app_, "src/b.txt");
  EXPECT_TRUE(logged("Refusing to write .velkor/checkpoints/.staging: it is a symbolic link."))
      << log();
  EXPECT_TRUE(
      logged("Refusing to write .velkor/checkpoints/" + id + "/src: it is a symbolic link."))
      << log();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside.root()))
    names.push_back(e.path().filename().string());
  // The outside folder still has just its own file, so no temporary or finished copy went through
  // either link.
  EXPECT_EQ(names, std::vector<std::string>{"records"});
  // A records file shipped as a link is not read.
  fs::create_directories(ck_root() / (id + ".attempt-9"));
  // The id differs from this run's, so the clean-up does examine this layer and would come upon
  // the linked records.
  fs::create_directories(ck_root() / "2024-05-01_10.00.01.00.attempt-1" / ".velkor");
  fs::create_symlink(outside.root() / "records",
                     ck_root() / "2024-05-01_10.00.01.00.attempt-1" / ".velkor" / "records");
  // x.txt is named only in the outside file, so finding it in the list would show that the link
  // had been read.
  for (const auto& file : ck::cleanup_checkpoints_on_startup(app_.project_root))
    EXPECT_NE(file.path, "x.txt");
  EXPECT_EQ(TempProject::read(outside.root() / "records"), "{\"created\":\"x.txt\"}\n");
}

// The list stops after 20 names: with 25 entries f0 to f19 are shown and 25 - 20 = 5 are counted
// in the closing line.
TEST_F(Checkpoints, TheBlockOfManyKeptFilesIsShortened) {
  std::vector<ck::KeptFile> kept;
  for (int i = 0; i < 25; ++i) kept.push_back({"f" + std::to_string(i), "", "", ""});
  const std::string text = ck::kept_files_text(kept);
  EXPECT_NE(text.find("\n  f19: created by the goal, no earlier version\n  ... and 5 more in "
                      ".velkor/checkpoints/\nThey stay"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("f20"), std::string::npos);
}

// This run's checkpoints are never the clean-up's; an ended goal's go at the next start.
TEST_F(Checkpoints, EndedGoalsCheckpointsGoAtTheNextStart) {
  const std::string id = start_goal();
  write("a.txt", "a0");
  ck::add_file_to_checkpoint(app_, "a.txt");
  // The result is empty as well, because files of a goal that is still running are not reported as
  // left over.
  EXPECT_TRUE(ck::cleanup_checkpoints_on_startup(app_.project_root).empty());
  EXPECT_TRUE(fs::exists(ck_root() / id / "a.txt"));
  EXPECT_FALSE(fs::exists(ck_root() / id / ".velkor/ended"));
  ck::mark_goal_ended(app_.project_root, app_.issue());
  EXPECT_TRUE(fs::exists(ck_root() / id / ".velkor/ended"));
  EXPECT_TRUE(logged("[INFO] Checkpoint '" + id + "' belongs to a goal that has ended."));
}

// The report compares the project with what the attempt saved: different content is "changed", a
// missing file "removed", and a recorded new one "created". A file equal to its copy is left out.
TEST_F(Checkpoints, AnInterruptedAttemptSaysWhatItLeftChanged) {
  const std::string id = start_goal();
  write("changed.txt", "c0");
  write("removed.txt", "r0");
  write("untouched.txt", "u0");
  {
    auto attempt = ck::begin_attempt(app_);
    ck::add_file_to_checkpoint(app_, "changed.txt");
    write("changed.txt", "c1");
    ck::add_file_to_checkpoint(app_, "removed.txt");
    fs::remove(root() / "removed.txt");
    // Saved before a change that never came.
    ck::add_file_to_checkpoint(app_, "untouched.txt");
    // The file does not exist yet, so there is nothing to copy. Passing the resolved place with
    // FileChange::WRITE before the write is what lets the report call it created.
    const auto place = velkor::platform::misc::resolve_confined(root(), "sub/new.txt");
    ck::add_file_to_checkpoint(app_, place, ck::FileChange::WRITE);
    write("sub/new.txt", "n");
    // Has to come while the attempt is open and after the edits, since the report describes the
    // files as they are at this moment.
    attempt.interrupted();
  }
  EXPECT_EQ(read("changed.txt"), "c1");
  EXPECT_EQ(ck::take_interrupt_report(),
            "\nThe interrupted attempt changed these files and left them as they are:"
            "\n  changed.txt (changed)\n  removed.txt (removed)\n  sub/new.txt (created)"
            "\nTheir earlier versions are in .velkor/checkpoints/" +
                id + "/ until velkor starts again.");
  // Taking the report also clears it, so the same interruption is not told twice.
  EXPECT_EQ(ck::take_interrupt_report(), std::nullopt);
  // An attempt that changed nothing, or only made a file, says so or nothing.
  {
    auto attempt = ck::begin_attempt(app_);
    ck::add_file_to_checkpoint(app_, "untouched.txt");
    attempt.interrupted();
  }
  // The one saved file still equals its copy, so no report is made at all.
  EXPECT_EQ(ck::take_interrupt_report(), std::nullopt);
  {
    auto attempt = ck::begin_attempt(app_);
    const auto place = velkor::platform::misc::resolve_confined(root(), "made.txt");
    ck::add_file_to_checkpoint(app_, place, ck::FileChange::WRITE);
    write("made.txt", "m");
    attempt.interrupted();
  }
  // No earlier version exists for a created file, so the closing line about .velkor/checkpoints/
  // is missing here.
  EXPECT_EQ(ck::take_interrupt_report(),
            "\nThe interrupted attempt changed these files and left them as they are:"
            "\n  made.txt (created)");
}

}  // namespace
