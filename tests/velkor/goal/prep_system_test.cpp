// The goal preparation through its callee table: notices, the goal shown, the index refreshed and
// the new record published. The record is composed by the real compose_issue.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/goal_pipeline.hpp"

namespace {

namespace gp = velkor::goal_pipeline;
namespace rt = velkor::platform::runtime;
namespace env = velkor::env;
using velkor::testing::FakeApp;
using velkor::testing::ScopedApp;
using Strings = std::vector<std::string>;

// A tree of two files at the top.
env::CodebaseTree two_files() {
  auto root = std::make_shared<env::CodebaseNode>();
  root->name = ".";
  for (const char* name : {"a.py", "b.py"}) {
    env::CodebaseNode file;
    file.name = name;
    file.kind = env::CodebaseNode::Kind::FILE;
    file.mime = "text/x-python";
    root->children.push_back(file);
  }
  return root;
}

class PrepSystem : public ::testing::Test {
 protected:
  PrepSystem() : scope_(app_), saved_(gp::detail::prep_callees()) {
    auto& t = gp::detail::prep_callees();
    t.is_initialised = [this] {
      calls.push_back("isInitialised");
      return initialised;
    };
    t.load_project_config = [this] {
      calls.push_back("load_project_config");
      return shipped;
    };
    t.prepare_codebase = [this](env::App& app) -> rt::Async<void> {
      calls.push_back("prepare_codebase");
      // The user aborts the initialisation: it prints its own line and ends normally.
      app.print("Initialisation aborted.", "yellow");
      co_return;
    };
    t.scan_codebase = [this](env::App&) {
      calls.push_back("scan_codebase");
      if (scan_fails) throw rt::FileError(13, "/project");
      return tree;
    };
    t.summarise_codebase =
        [this](env::App&) -> rt::Async<velkor::summarise_codebase::SummariesOutcome> {
      calls.push_back("summarise_codebase");
      co_return velkor::summarise_codebase::SummariesOutcome{summaries, summarised, failed,
                                                             failed > 0 ? "HTTP 500" : ""};
    };
    auto compose = t.compose_issue;
    t.compose_issue = [this, compose](env::App& app, std::string_view text) {
      calls.push_back("compose_issue(" + std::string(text) + ")");
      return compose(app, text);
    };
    t.approve_stage_commands = [this](env::App& app, env::GoalRecord& record) -> rt::Async<void> {
      calls.push_back("approve_stage_commands");
      approved_for = &record;
      judged.push_back({app.project_config, record.no_test, record.build});
      if (approval_refused) throw rt::Cancelled{};
      // Each call declines one more stage, named by the call's number.
      record.declined_checks.emplace_back("check", std::to_string(judged.size()));
      co_return;
    };
  }
  ~PrepSystem() override { gp::detail::prep_callees() = saved_; }

  void run(const std::string& text) { rt::run_until_complete(gp::prep_system(app_, text)); }
  // Prints and input-box calls in one list, in their order.
  Strings shown() const {
    Strings out;
    std::size_t box = 0;
    for (std::size_t i = 0; i <= app_.entries.size(); ++i) {
      for (; box < app_.box_calls.size() && app_.box_calls[box].after_entries == i; ++box)
        out.push_back(app_.box_calls[box].call);
      if (i < app_.entries.size())
        out.push_back(app_.entries[i].style + ":" + app_.entries[i].text);
    }
    return out;
  }

  FakeApp app_;
  ScopedApp scope_;
  gp::detail::PrepTable saved_;
  Strings calls;
  bool initialised = true;
  bool scan_fails = false;
  bool approval_refused = false;
  const env::GoalRecord* approved_for = nullptr;
  // What each approval saw: the configuration and the goal's no_test and build directives.
  struct Judged {
    std::optional<nlohmann::ordered_json> config;
    bool no_test, build;
  };
  std::vector<Judged> judged;
  nlohmann::ordered_json shipped = {{"testing", {{"enabled", true}, {"command", "sh t.sh"}}}};
  std::size_t summarised = 0, failed = 0;
  env::CodebaseTree tree = two_files();
  std::shared_ptr<env::SummariesMap> summaries = std::make_shared<env::SummariesMap>(
      env::SummariesMap{{"a.py", env::SummaryEntry{std::nullopt, std::nullopt}}});
};

TEST_F(PrepSystem, InitialisedOrNot) {
  // Typed exactly: directives, Markdown and control-like text are shown as entered, in blue.
  const std::string goal =
      "  Add *greeting* to `a.py` #file(a.py) #COMMIT #no-test [x](y) \u00e9\n";
  // The record is composed from the fresh tree and its commands approved before the summaries.
  const Strings tail = {"default:\nWorking on the following goal:\n", "blue:" + goal,
                        "disable_input(Updating codebase index)",
                        "disable_input(Updating codebase index)"};
  const Strings later_calls = {"scan_codebase", "compose_issue(" + goal + ")",
                               "approve_stage_commands", "summarise_codebase"};
  for (const bool init : {true, false}) {
    SCOPED_TRACE(init);
    calls.clear();
    app_.prints.clear();
    app_.entries.clear();
    app_.box_calls.clear();
    judged.clear();
    app_.project_config.reset();
    initialised = init;
    run(goal);
    Strings want_shown, want_calls = {"isInitialised"};
    if (!init) {
      want_shown = {"default:\nvelkor has not been initialised for this codebase.",
                    "default:Initialisation will now begin which might take some time, please be "
                    "patient, this only needs to be done once.",
                    "yellow:Initialisation aborted."};
      // The shipped commands are judged before the initialisation spends or writes anything.
      want_calls.insert(want_calls.end(),
                        {"load_project_config", "approve_stage_commands", "prepare_codebase"});
    }
    want_shown.insert(want_shown.end(), tail.begin(), tail.end());
    want_calls.insert(want_calls.end(), later_calls.begin(), later_calls.end());
    EXPECT_EQ(shown(), want_shown);
    EXPECT_EQ(calls, want_calls);
    EXPECT_EQ(app_.codebase_structure, tree);
    EXPECT_EQ(app_.codebase_summaries, summaries);
    const auto record = app_.issue();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(approved_for, record.get());
    EXPECT_EQ(record->goal, "Add *greeting* to `a.py`    [x](y) \u00e9");
    EXPECT_EQ(record->files, Strings{"a.py"});
    EXPECT_TRUE(record->commit);
    // Both judgements see the goal's directives; the early one the shipped configuration. The
    // stages declined early stay declined.
    ASSERT_EQ(judged.size(), init ? 1u : 2u);
    for (const Judged& j : judged) EXPECT_TRUE(j.no_test && !j.build);
    if (!init) EXPECT_EQ(judged.front().config, shipped);
    using Declined = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(record->declined_checks,
              (init ? Declined{{"check", "1"}} : Declined{{"check", "1"}, {"check", "2"}}));
  }
}

TEST_F(PrepSystem, UserListsAreCopies) {
  velkor::testing::LogCapture log(rt::logging::Level::DEBUG);
  run("Do it #file(a.py) #ignore(b.py)");
  const auto record = app_.issue();
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(record->user_lists.has_value());
  const env::UserLists want{{"a.py"}, {"**"}, {"b.py"}};
  EXPECT_EQ(*record->user_lists, want);
  record->files.push_back("b.py");
  record->files[0] = "c.py";
  record->focus.clear();
  EXPECT_EQ(*record->user_lists, want);
  EXPECT_NE(log.text().find(
                "[DEBUG] Initialized user_lists: {'files': ['a.py'], 'focus': ['**'], 'ignore': "
                "['b.py']}"),
            std::string::npos)
      << log.text();
}

TEST_F(PrepSystem, LogsTheSummariesFiguresAndShowsAShortfallAsInitDoes) {
  struct Row {
    std::size_t summarised, failed;
    std::string line;
    std::string style;  // of the shortfall's line in the pane; "" for none
  };
  const std::vector<Row> rows = {
      {2, 0, "[INFO] Summarised 2 of 2 files.\n", ""},
      {1, 1,
       "[WARNING] Summarised 1 of 2 files; the others will be retried at the next /init or "
       "goal.\n",
       "yellow"},
      {0, 2, "[WARNING] Could not summarise any of the 2 files: HTTP 500.\n", "red"},
  };
  for (const auto& row : rows) {
    velkor::testing::LogCapture log;
    app_.prints.clear();
    summarised = row.summarised;
    failed = row.failed;
    run("A goal");
    EXPECT_NE(log.text().find(row.line), std::string::npos) << log.text();
    EXPECT_NE(app_.issue(), nullptr) << "the goal goes on";
    std::vector<velkor::testing::FakeApp::Print> shown;
    for (const auto& p : app_.prints)
      if (p.text.find("ummarise") != std::string::npos) shown.push_back(p);
    if (row.style.empty()) {
      EXPECT_TRUE(shown.empty());
    } else {
      // The log line's text, in the pane.
      const std::string text = row.line.substr(row.line.find("] ") + 2);
      EXPECT_EQ(shown, (std::vector<velkor::testing::FakeApp::Print>{
                           {"\n" + text.substr(0, text.size() - 1), row.style}}));
    }
  }
}

// A command the user cannot approve stops the goal before the summaries, with the previous
// record still in place; in a project not yet initialised, before the initialisation and before
// anything is shown.
TEST_F(PrepSystem, ARefusedApprovalComesBeforeTheSummaries) {
  for (const bool init : {true, false}) {
    SCOPED_TRACE(init);
    calls.clear();
    app_.entries.clear();
    auto previous = std::make_shared<env::GoalRecord>();
    app_.set_issue(previous);
    initialised = init;
    approval_refused = true;
    EXPECT_THROW(run("A new goal"), rt::Cancelled);
    EXPECT_EQ(calls,
              (init ? Strings{"isInitialised", "scan_codebase", "compose_issue(A new goal)",
                              "approve_stage_commands"}
                    : Strings{"isInitialised", "load_project_config", "approve_stage_commands"}));
    EXPECT_EQ(app_.issue(), previous);
    if (!init) EXPECT_TRUE(app_.entries.empty());
  }
}

TEST_F(PrepSystem, AFailingScanLeavesThePreviousRecord) {
  auto previous = std::make_shared<env::GoalRecord>();
  previous->goal = "the previous goal";
  app_.set_issue(previous);
  scan_fails = true;
  EXPECT_THROW(run("A new goal"), rt::FileError);
  EXPECT_EQ(app_.issue(), previous);
  EXPECT_EQ(calls, (Strings{"isInitialised", "scan_codebase"}));
  EXPECT_EQ(app_.codebase_structure, nullptr);
}

}  // namespace
