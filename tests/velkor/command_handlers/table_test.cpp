// The dispatch table binds the seven command modules themselves, each with its kind and argument.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "velkor/app/command_input.hpp"

namespace ci = velkor::command_input;
namespace ch = velkor::command_handlers;

namespace {

// Each row is looked up twice, first in COMMAND_TABLE for kind, argument, login rule and function,
// then in dispatch_table() for the kind. A command that is missing from one of them or differs
// there fails under its own SCOPED_TRACE name.
TEST(CommandTable, TheSevenCommandsRunTheirModules) {
  struct Row {
    std::string command;
    ci::Kind kind;
    ci::Argument argument;
    bool needs_login;
    ci::CommandFunction function;
  };
  const std::vector<Row> rows = {
      {"/goal", ci::Kind::BACKGROUND, ci::Argument::NONE, true, &ch::cmd_goal::cmd_goal},
      {"/init", ci::Kind::BACKGROUND, ci::Argument::NONE, true, &ch::cmd_init::cmd_init},
      {"/chat", ci::Kind::BACKGROUND, ci::Argument::NONE, true, &ch::cmd_chat::cmd_chat},
      {"/help", ci::Kind::AT_ONCE, ci::Argument::FIRST_PARAM, false, &ch::cmd_help::cmd_help},
      {"/login", ci::Kind::BACKGROUND, ci::Argument::LINES, false, &ch::cmd_login::cmd_login},
      {"/logout", ci::Kind::AT_ONCE, ci::Argument::NONE, false, &ch::cmd_logout::cmd_logout},
      {"/feedback", ci::Kind::BACKGROUND, ci::Argument::NONE, true,
       &ch::cmd_feedback::cmd_feedback},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    // Stays null when no entry has the name, so the ASSERT below stops the test before the pointer
    // is read.
    const ci::CommandSpec* spec = nullptr;
    for (const auto& s : ci::COMMAND_TABLE)
      if (s.command == row.command) spec = &s;
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->kind(), row.kind);
    EXPECT_EQ(spec->argument, row.argument);
    EXPECT_EQ(spec->needs_login, row.needs_login);
    // The table entry points at the command module's own function.
    EXPECT_TRUE(spec->function == row.function);
    // Takes the result of the kind comparison, so an absent row and a row with another kind both
    // leave it false.
    bool bound = false;
    for (const auto& bound_row : ci::dispatch_table())
      if (bound_row.command == row.command) bound = bound_row.kind == row.kind;
    EXPECT_TRUE(bound);
  }
}

// The README's command table has a row for every command of the dispatch table, "/help" and
// "/quit" included, and no other.
TEST(CommandTable, TheReadmeListsEveryCommand) {
  // VELKOR_SOURCE_DIR has to be set to the folder that holds README.md. If the file cannot be
  // opened, the list stays empty and the comparison at the end fails.
  std::ifstream in(std::string(std::getenv("VELKOR_SOURCE_DIR")) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  std::istringstream lines(text.str());
  std::vector<std::string> listed;
  bool in_commands = false;
  for (std::string line; std::getline(lines, line);) {
    // Any later "## " heading ends the section. A "### " heading does not match the prefix and
    // leaves the flag as it is.
    if (line.starts_with("## ")) in_commands = line == "## Commands";
    if (!in_commands || !line.starts_with("| `/")) continue;
    // The name starts at index 3, after the bar, the space and the backtick, and ends at the next
    // space or backtick. For a cell starting "/help x" the end is 8, and substr(3, 5) gives
    // "/help".
    const auto end = line.find_first_of(" `", 3);
    listed.push_back(line.substr(3, end - 3));
  }
  std::vector<std::string> commands;
  for (const auto& row : ci::COMMAND_TABLE) commands.emplace_back(row.command);
  // Sorting makes the order of the rows irrelevant, while a command listed twice still makes the
  // vectors differ.
  std::sort(listed.begin(), listed.end());
  std::sort(commands.begin(), commands.end());
  EXPECT_EQ(listed, commands);
}

}  // namespace
