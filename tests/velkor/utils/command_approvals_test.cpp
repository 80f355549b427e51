// The approvals of project commands: keyed by the project's real path and the exact text, kept in
// a private file of the user's, and never widened by a file that cannot be understood.

#include "velkor/utils/command_approvals.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/error_of.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_project.hpp"

namespace velkor::utils {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::ScopedEnvVar;
using testing::TempProject;

// Run approvals outlive a single test, so they are cleared both before and after each one. The
// members are initialised in the order they are declared, and both paths are built from temp_,
// which therefore has to come first.
class CommandApprovals : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::forget_run_approvals();
    fs::create_directories(project_);
  }
  void TearDown() override { detail::forget_run_approvals(); }
  TempProject temp_;  // also HOME
  // Keeps a value set in the surrounding shell from approving everything and hiding a failed
  // check.
  ScopedEnvVar allow_{std::string(ALLOW_PROJECT_COMMANDS), std::nullopt};
  fs::path project_ = temp_.root() / "project";
  fs::path file_ = temp_.root() / std::string(APPROVALS_FILE);
};

TEST_F(CommandApprovals, AnApprovalHoldsForThatProjectAndThatTextOnly) {
  EXPECT_FALSE(is_command_approved(project_, "make test"));
  // Blanks around the command are dropped before it is stored, so "  make test " approves "make
  // test".
  approve_command(project_, "  make test ");
  EXPECT_TRUE(is_command_approved(project_, "make test"));
  // A later run sees the file, not this run's memory.
  detail::forget_run_approvals();
  EXPECT_TRUE(is_command_approved(project_, "make test"));
  // This spells the same folder as "project/./". Like the link below, it resolves to the same real
  // path and finds the same entry.
  EXPECT_TRUE(is_command_approved(project_ / "." / "", "make test"));
  fs::create_directory_symlink(project_, temp_.root() / "link");
  EXPECT_TRUE(is_command_approved(temp_.root() / "link", "make test"));
  // The whole text has to match. An approved command followed by a second one is a different
  // command, and so is a longer word that starts the same way.
  EXPECT_FALSE(is_command_approved(project_, "make test; cat ~/.ssh/id_rsa"));
  EXPECT_FALSE(is_command_approved(project_, "make tests"));
  fs::create_directories(temp_.root() / "other");
  EXPECT_FALSE(is_command_approved(temp_.root() / "other", "make test"));
  EXPECT_FALSE(is_command_approved(project_, ""));
  // An empty command leaves no entry, and a repeated one is not added again, so the file below
  // lists just two commands in the order they were approved.
  approve_command(project_, "");
  approve_command(project_, "make test");  // once in the file
  approve_command(project_, "make lint");
  EXPECT_EQ(TempProject::read(file_),
            "{\n  \"projects\": {\n    \"" + fs::canonical(project_).string() +
                "\": [\n      \"make test\",\n      \"make lint\"\n    ]\n  }\n}\n");
}

TEST_F(CommandApprovals, TheFileAndItsFoldersArePrivate) {
  approve_command(project_, "make");
  struct stat st{};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits along with the permissions, so a stray special
  // bit would fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(CommandApprovals, AFileThatCannotBeUnderstoodApprovesNothingAndIsKept) {
  // Entries are keyed by the real path, so the bad entry with a text in place of a list has to use
  // it to be found for this project.
  const std::string project = fs::canonical(project_).string();
  for (const std::string& bad :
       {std::string("not json"), std::string("[]"), std::string("{\"projects\": []}"),
        "{\"projects\": {\"" + project + "\": \"make\"}}",
        std::string(APPROVALS_MAX_BYTES + 1, ' ')}) {
    // Cut short because the last text is one byte longer than the size limit.
    SCOPED_TRACE(bad.substr(0, 40));
    fs::create_directories(file_.parent_path());
    TempProject::write(file_, bad);
    EXPECT_FALSE(is_command_approved(project_, "make"));
    // The approval cannot be saved without overwriting a file that was not understood, so it
    // raises and leaves the bytes alone.
    EXPECT_NE(error_of([&] { approve_command(project_, "make"); }), "");
    EXPECT_EQ(TempProject::read(file_), bad);
    // What the user said in this run still holds for the run.
    EXPECT_TRUE(is_command_approved(project_, "make"));
    // Without this, the next bad file's first check would be answered from memory and come out
    // true.
    detail::forget_run_approvals();
  }
}

TEST_F(CommandApprovals, TheEnvironmentApprovesEveryCommandForTheRunOnlyWhenItIsOne) {
  for (const char* value : {"0", "true", "yes", " 1", ""}) {
    // Shadows the fixture's variable for one round and is undone at the end of it, so each value
    // is tried alone. Only the exact text "1" counts: " 1" with a blank does not.
    ScopedEnvVar allow{std::string(ALLOW_PROJECT_COMMANDS), std::string(value)};
    EXPECT_FALSE(is_command_approved(project_, "make")) << value;
  }
  ScopedEnvVar allow{std::string(ALLOW_PROJECT_COMMANDS), std::string("1")};
  EXPECT_TRUE(is_command_approved(project_, "make"));
  // A blank command stays unapproved even when the environment approves the rest.
  EXPECT_FALSE(is_command_approved(project_, "  "));
  // Approval through the environment is not written down, so it ends with the variable.
  EXPECT_FALSE(fs::exists(file_));
}

TEST(ConfiguredCommands, EachSectionGivesItsNonEmptyCommandsWithTheirNames) {
  // Covers trimming (" ruff check "), an empty command that is left out ("fix") and one that is
  // only blanks ("building").
  const Json config = {{"linting", {{"check", " ruff check "}, {"fix", ""}}},
                       {"testing", {{"command", "pytest"}}},
                       {"building", {{"command", "  "}}}};
  const auto lint = configured_commands(config, "linting");
  ASSERT_EQ(lint.size(), 1u);
  EXPECT_EQ(lint[0].kind, "lint check");
  EXPECT_EQ(lint[0].setter, "/linting");
  EXPECT_EQ(lint[0].text, "ruff check");
  const auto tests = configured_commands(config, "testing");
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].kind, "test");
  EXPECT_EQ(tests[0].text, "pytest");
  EXPECT_TRUE(configured_commands(config, "building").empty());
  EXPECT_TRUE(configured_commands(std::nullopt, "testing").empty());
  // A command of the wrong type raises and is not skipped as if it were empty.
  EXPECT_NE(error_of([] { configured_commands(Json{{"testing", {{"command", 3}}}}, "testing"); }),
            "");
}

}  // namespace
}  // namespace velkor::utils
