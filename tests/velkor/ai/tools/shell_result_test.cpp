/*
 * Pins the exact text that the shell tools hand back and the progress line shown beside it. The
 * shell_error case compares a complete JSON string, while the process_shell_output cases go
 * through run_output, which installs a goal with the wanted verbosity and drives the call on the
 * loop. Each of those cases registers its FakeApp through ScopedApp first, then checks the
 * returned text or the thrown KeyError against app.prints.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "support/fake_app.hpp"
#include "velkor/ai/tools/tool_support.hpp"
#include "velkor/core/goal_record.hpp"

namespace {

namespace rt = velkor::platform::runtime;
namespace ts = velkor::ai::tools::tool_support;
using ts::Json;
using velkor::testing::FakeApp;
using velkor::testing::ScopedApp;

TEST(ShellError, GoldenText) {
  EXPECT_EQ(ts::shell_error("ls caf\xc3\xa9 \xf0\x9f\x98\x80", "BLOCKED: x"),
            "{\n"
            "  \"command\": \"ls caf\\u00e9 \\ud83d\\ude00\",\n"
            "  \"stdout\": \"\",\n"
            "  \"stderr\": \"BLOCKED: x\",\n"
            "  \"returncode\": null,\n"
            "  \"error\": true\n"
            "}");
  // DEL is escaped as well, although JSON would accept it raw; tab and newline take their short
  // forms.
  EXPECT_EQ(ts::shell_error("a\x7f\t\n\x01", "r"),
            "{\n  \"command\": \"a\\u007f\\t\\n\\u0001\",\n  \"stdout\": \"\",\n"
            "  \"stderr\": \"r\",\n  \"returncode\": null,\n  \"error\": true\n}");
}

// Runs process_shell_output on the loop with a registered app and returns its text; the app's
// prints are the progress lines.
std::string run_output(FakeApp& app, const Json& record, bool verbose) {
  auto goal = std::make_shared<velkor::env::GoalRecord>();
  goal->verbose = verbose;
  app.set_issue(goal);
  // The record is a by-value parameter, so the coroutine frame holds its own copy.
  return rt::run_until_complete([](FakeApp& app, Json record) -> rt::Async<std::string> {
    co_return ts::process_shell_output(app, record);
  }(app, record));
}

TEST(ProcessShellOutput, ProgressLinesAndTextOfAVerboseGoal) {
  struct Row {
    const char* record;
    std::string line;
  };
  // A nonzero returncode with error false still gives the "Executed" line; with error true the
  // line is stderr itself. The timed_out member may be absent.
  const std::vector<Row> rows = {
      {R"({"command": "ls", "stdout": "a", "stderr": "", "returncode": 0, "error": false, "timed_out": false})",
       "Executed shell command: `ls`"},
      {R"({"command": "ls", "stdout": "", "stderr": "oops", "returncode": 1, "error": false})",
       "Executed shell command: `ls`"},
      {R"({"command": "x", "stderr": "Command timed out after 5 seconds.", "error": true, "timed_out": true})",
       "Command timed out after 5 seconds."},
      {R"({"command": "x", "stderr": "Failed to run command: e", "error": true})",
       "Failed to run command: e"},
  };
  for (const auto& r : rows) {
    FakeApp app;
    ScopedApp scope(app);
    const Json record = Json::parse(r.record);
    EXPECT_EQ(run_output(app, record, true), velkor::platform::text::dumps(record, {.indent = 2}));
    // Fatal, because the next check indexes the first print.
    ASSERT_EQ(app.prints.size(), 1u) << r.record;
    EXPECT_EQ(app.prints[0].text, r.line);
  }
}

TEST(ProcessShellOutput, QuietGoalShowsNothingAndNestedMembersPassThrough) {
  FakeApp app;
  ScopedApp scope(app);
  const Json record = Json::parse(
      R"({"command": "ls", "extra": {"a": [1, {}], "b": []}, "stdout": "\u00e9", "error": false})");
  // Empty containers stay closed on one line, while filled ones put each element on its own.
  EXPECT_EQ(run_output(app, record, false),
            "{\n  \"command\": \"ls\",\n  \"extra\": {\n    \"a\": [\n      1,\n      {}\n    ],\n"
            "    \"b\": []\n  },\n  \"stdout\": \"\\u00e9\",\n  \"error\": false\n}");
  EXPECT_TRUE(app.prints.empty());
}

TEST(ProcessShellOutput, MissingMemberIsAKeyErrorBeforeAnyLine) {
  FakeApp app;
  ScopedApp scope(app);
  // The second record lacks "error" and "command" too, yet 'stderr' is the key reported.
  for (auto [record, key] : {std::pair{R"({"error": true, "command": "x"})", "'stderr'"},
                             std::pair{R"({"timed_out": true})", "'stderr'"},
                             std::pair{R"({"stderr": "", "error": false})", "'command'"}}) {
    try {
      run_output(app, Json::parse(record), true);
      // Reached only if nothing was thrown; it is non-fatal, so the remaining records still run.
      ADD_FAILURE() << record;
    } catch (const rt::KeyError& e) {
      EXPECT_STREQ(e.what(), key);
    }
  }
  EXPECT_TRUE(app.prints.empty());
}

}  // namespace
