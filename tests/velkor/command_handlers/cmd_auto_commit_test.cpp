// /auto-commit on real files: the refusals, the switch in the file and in the live copy, and the
// failed save that leaves both alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "project_config_support.hpp"
#include "velkor/command_handlers/cmd_auto_commit.hpp"

namespace vt = velkor::testing;
using Json = nlohmann::ordered_json;
using Prints = std::vector<vt::FakeApp::Print>;

namespace {

// Runs /auto-commit against a real project directory and compares three results: the lines shown,
// the text of the configuration file and app.project_config. An accepted word changes the file and
// then shows up in the live copy, while a refused word or a failed save leaves the live copy as it
// was. File contents are compared as whole strings, so key order and indentation count as well as
// values. Several tests run commands one after another on the same project, so their order
// matters.
class AutoCommit : public vt::ProjectConfigCommand {};

TEST_F(AutoCommit, Refusals) {
  EXPECT_EQ(dispatch("/auto-commit", {}),
            (Prints{{"\nError: Missing <on|off> parameter. Usage: /auto-commit <on|off>", "red"}}));
  // The word is lowercased before it is judged, so "Yes" is quoted back as 'yes'.
  EXPECT_EQ(dispatch("/auto-commit", {"Yes"}),
            (Prints{{"\nError: Invalid status 'yes'. Must be 'on' or 'off'. Usage: /auto-commit "
                     "<on|off>",
                     "red"}}));
  // The handler is called directly below, without dispatch, so earlier prints must go first for
  // the count of one to cover this call alone.
  app.prints.clear();
  velkor::command_handlers::cmd_auto_commit::cmd_auto_commit(app, std::nullopt);
  EXPECT_EQ(app.prints.size(), 1u);
  // A refusal must not even create the configuration directory.
  EXPECT_FALSE(std::filesystem::exists(project.root() / ".velkor"));
  EXPECT_FALSE(app.project_config.has_value());
}

TEST_F(AutoCommit, SwitchesInTheFileAndTheLiveCopy) {
  write_config(Json{{"ignore", {"build/"}}, {"linting", {{"enabled", false}}}});
  // The live copy starts out different from the file. After the save it equals the file's content,
  // so the "stale" key is gone rather than merged in.
  app.project_config = Json{{"stale", true}};
  // Case does not matter, and words after the first are ignored.
  EXPECT_EQ(dispatch("/auto-commit", {"ON", "now"}),
            (Prints{{"\nAuto-commit setting updated to ON", "green"}}));
  const Json want = {
      {"ignore", {"build/"}}, {"linting", {{"enabled", false}}}, {"auto_commit", true}};
  EXPECT_EQ(config_text(), want.dump(2));
  EXPECT_EQ(app.project_config, want);
  EXPECT_EQ(dispatch("/auto-commit", {"off"}),
            (Prints{{"\nAuto-commit setting updated to OFF", "green"}}));
  // Written out literally to pin the two-space indent, the missing final line break and the key
  // keeping its place when its value changes.
  EXPECT_EQ(config_text(),
            "{\n  \"ignore\": [\n    \"build/\"\n  ],\n  \"linting\": {\n    \"enabled\": false\n  "
            "},\n  \"auto_commit\": false\n}");
}

TEST_F(AutoCommit, NoConfigurationYet) {
  EXPECT_EQ(dispatch("/auto-commit", {"on"}),
            (Prints{{"\nAuto-commit setting updated to ON", "green"}}));
  // The first save in a project without a configuration writes the default one, changed.
  const Json want = vt::default_config_with({{"auto_commit", true}});
  EXPECT_EQ(config_text(), want.dump(2));
  EXPECT_EQ(app.project_config, want);
}

TEST_F(AutoCommit, FailedSaveLeavesTheLiveCopy) {
  const std::string abs_dir = std::filesystem::absolute(project.root() / ".velkor").string();
  // A plain file where the directory belongs makes creating the directory fail with errno 17.
  vt::TempProject::write(project.root() / ".velkor", "x");
  app.project_config = Json{{"auto_commit", false}};
  EXPECT_EQ(dispatch("/auto-commit", {"on"}),
            (Prints{{"\nError saving project configuration to " + abs_dir +
                         "/config.json: [Errno 17] File exists: '.velkor'",
                     "red"}}));
  EXPECT_EQ(app.project_config, Json({{"auto_commit", false}}));

  std::filesystem::remove(project.root() / ".velkor");
  // Now the directory exists but config.json is itself a directory, so the save fails at a later
  // point. The blocking file has to be removed first.
  std::filesystem::create_directories(config_path());
  const Prints shown = dispatch("/auto-commit", {"on"});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text.rfind("\n", 0), 0u);
  EXPECT_EQ(shown[0].style, "red");
  EXPECT_EQ(app.project_config, Json({{"auto_commit", false}}));
}

TEST_F(AutoCommit, UnreadableConfigurationWritesNothing) {
  // Valid JSON, but an array instead of an object: the command must report it and not overwrite
  // it.
  write_config(std::string("[1, 2]"));
  const Prints shown = dispatch("/auto-commit", {"on"});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text.rfind("\nAn error occurred while running /auto-commit: ", 0), 0u);
  EXPECT_EQ(config_text(), "[1, 2]");
}

}  // namespace
