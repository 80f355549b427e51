// The goal preparation with its real callees on an initialised project: the scan, the summaries
// (their model calls answered through the summaries' test seam), the reloaded configuration and
// the new record.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "support/fake_app.hpp"
#include "support/temp_project.hpp"
#include "velkor/codebase/model_double.hpp"
#include "velkor/codebase/scan_codebase.hpp"
#include "velkor/codebase/summarise_codebase.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/goal_pipeline.hpp"
#include "velkor/utils/codebase_tree.hpp"
#include "velkor/utils/command_approvals.hpp"
#include "velkor/utils/project_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = velkor::platform::runtime;
using velkor::testing::FakeApp;
using velkor::testing::ScopedApp;
using velkor::testing::TempProject;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

bool has(const Strings& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(PrepSystemProject, RefreshesTheIndexAndPublishesTheRecord) {
  TempProject project;
  FakeApp app;
  ScopedApp scope(app);
  velkor::summarise_codebase::testing::ModelDouble model;
  model.answer = velkor::summarise_codebase::testing::answer_all;
  const auto guard = model.install();

  TempProject::write(project.root() / "old.py", "print('old')\n");
  fs::create_directories(project.root() / ".velkor");
  TempProject::write(project.root() / ".velkor/config.json", R"({"dev_rate": 80})");
  // Initialised: the configuration and the summaries exist.
  app.codebase_structure = velkor::scan_codebase::scan_codebase(app);
  app.codebase_summaries =
      rt::run_until_complete(velkor::summarise_codebase::summarise_codebase(app)).summaries;
  ASSERT_TRUE(velkor::utils::isInitialised());
  const std::size_t calls_before = model.calls.size();

  // Changed since: a new file and a new setting.
  TempProject::write(project.root() / "new.py", "print('new')\n");
  const Json config = {{"dev_rate", 80}, {"testing", {{"enabled", true}, {"command", "sh t.sh"}}}};
  TempProject::write(project.root() / ".velkor/config.json", config.dump());
  auto previous = std::make_shared<velkor::env::GoalRecord>();
  app.set_issue(previous);
  // The reloaded configuration's test command is asked about, and the yes is kept.
  app.choices = {"y"};

  rt::run_until_complete(
      rt::wait_for(velkor::goal_pipeline::prep_system(app, "Use it #file(new.py) #commit"), 60.0));

  const Strings files = velkor::utils::get_all_files(app.codebase_structure);
  EXPECT_TRUE(has(files, "old.py"));
  EXPECT_TRUE(has(files, "new.py"));
  EXPECT_EQ(app.codebase_summaries->count("new.py"), 1u);
  EXPECT_EQ(app.codebase_summaries->count("old.py"), 1u);
  // Only the new file was summarised again.
  EXPECT_GT(model.calls.size(), calls_before);
  for (std::size_t i = calls_before; i < model.calls.size(); ++i)
    EXPECT_EQ(model.calls[i].prompt.find("old.py"), std::string::npos);
  ASSERT_TRUE(app.project_config.has_value());
  // The new load, read with the default ignore list as the file has none.
  Json loaded = *app.project_config;
  EXPECT_TRUE(loaded.contains("ignore"));
  loaded.erase("ignore");
  EXPECT_EQ(loaded, config);
  const auto record = app.issue();
  ASSERT_NE(record, nullptr);
  EXPECT_NE(record, previous);
  EXPECT_EQ(record->goal, "Use it");
  EXPECT_EQ(record->files, Strings{"new.py"});
  EXPECT_TRUE(record->commit);
  ASSERT_TRUE(record->user_lists.has_value());
  EXPECT_EQ(record->user_lists->files, Strings{"new.py"});
  EXPECT_TRUE(app.choices.empty());
  // The question, then the command on a line of its own.
  const auto asked = std::find_if(app.prints.begin(), app.prints.end(), [](const auto& p) {
    return p.text.find("this test command, which you have not approved") != std::string::npos;
  });
  ASSERT_NE(asked, app.prints.end());
  EXPECT_TRUE(
      std::any_of(asked, app.prints.end(), [](const auto& p) { return p.text == "\nsh t.sh"; }));
  EXPECT_TRUE(velkor::utils::is_command_approved(project.root(), "sh t.sh"));
}

}  // namespace
