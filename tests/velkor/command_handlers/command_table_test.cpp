// The ten billing and project settings commands in the command table: each keeps the kind,
// argument and login flag of the command overview, and runs its own module, never a placeholder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_test_support.hpp"
#include "velkor/app/command_input.hpp"

namespace ci = velkor::command_input;
namespace vt = velkor::testing;

namespace {

// For each expected row the test finds the command in `dispatch_table()`, compares its kind,
// argument and login flag, then dispatches it without parameters and waits for the tasks it left.
// Output that holds no placeholder sentence is the sign that a real module answered. One signed-in
// app serves the whole table, so its records are emptied before each dispatch.
class CommandTable : public vt::SignedInCommand {};

TEST_F(CommandTable, TheTenRunTheirOwnModules) {
  struct Row {
    const char* command;
    ci::Kind kind;
    ci::Argument argument;
    bool login;
  };
  const std::vector<Row> rows = {
      {"/redeem", ci::Kind::BACKGROUND, ci::Argument::FIRST_PARAM, true},
      {"/add-funds", ci::Kind::BACKGROUND, ci::Argument::FIRST_PARAM, true},
      {"/payment-details", ci::Kind::BACKGROUND, ci::Argument::NONE, true},
      {"/usage", ci::Kind::BACKGROUND, ci::Argument::NONE, true},
      {"/auto-charge", ci::Kind::AT_ONCE, ci::Argument::PARAMS, true},
      {"/auto-commit", ci::Kind::AT_ONCE, ci::Argument::PARAMS, false},
      {"/dev-rate", ci::Kind::AT_ONCE, ci::Argument::PARAMS, false},
      {"/linting", ci::Kind::AT_ONCE, ci::Argument::PARAMS, false},
      {"/building", ci::Kind::AT_ONCE, ci::Argument::PARAMS, false},
      {"/testing", ci::Kind::AT_ONCE, ci::Argument::PARAMS, false},
  };
  ::setenv("BROWSER", "true", 1);
  for (const auto& want : rows) {
    const std::string command = want.command;
    // Without this flag a command absent from the table would pass, as no comparison would run.
    // The inner loop has no early exit, so a duplicate row is compared too.
    bool found = false;
    for (const auto& row : ci::dispatch_table()) {
      if (row.command != command) continue;
      found = true;
      EXPECT_EQ(row.kind, want.kind) << command;
      EXPECT_EQ(row.argument, want.argument) << command;
      EXPECT_EQ(row.needs_login, want.login) << command;
    }
    EXPECT_TRUE(found) << command;
    app.entries.clear();
    app.prints.clear();
    ASSERT_TRUE(ci::dispatch_command(app, command, std::nullopt, std::vector<std::string>{}));
    // A background command may still be running when the dispatch returns; its entries are
    // complete only after this.
    vt::drain_tasks();
    EXPECT_FALSE(app.entries.empty()) << command;
    for (const auto& p : app.prints) {
      EXPECT_EQ(p.text.find("is not available in this build yet"), std::string::npos) << command;
    }
  }
  ::unsetenv("BROWSER");
}

}  // namespace
