// /building on real files: its texts, and "set" keeping the user's quoting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project_config_support.hpp"
#include "velkor/command_handlers/cmd_building.hpp"

namespace vt = velkor::testing;
using Json = nlohmann::ordered_json;
using Prints = std::vector<vt::FakeApp::Print>;
using Words = std::vector<std::string>;

namespace {

// Exercises /building on a real configuration file, checking both the lines shown and the
// "building" section that results. One test walks through the subcommands on a single file, each
// step starting from what the previous one wrote. The other feeds word lists to "set" and checks
// how they are joined into one command string, in the message and in the file alike.
const std::string USAGE = "\nUsage: /building <on|off|set|clear|status> [\"build command\"]";

class Building : public vt::ProjectConfigCommand {};

TEST_F(Building, SubcommandsAndTexts) {
  // The command is stored with spaces around it and "keep" is a key the command does not know.
  // Status shows the trimmed text, but switching off and on must leave both as they are in the
  // file.
  write_config(Json{{"building", {{"enabled", true}, {"command", " make "}, {"keep", "k"}}}});
  EXPECT_EQ(dispatch("/building", {}), (Prints{{"\nBuilding status:", "bold"},
                                               {"  enabled: on", "default"},
                                               {"  command: make", "default"},
                                               {USAGE, "default"}}));
  EXPECT_EQ(dispatch("/building", {"OFF"}), (Prints{{"\nBuilding disabled.", "green"}}));
  EXPECT_EQ(config()["building"], Json({{"enabled", false}, {"command", " make "}, {"keep", "k"}}));
  EXPECT_EQ(dispatch("/building", {"on"}), (Prints{{"\nBuilding enabled.", "green"}}));
  EXPECT_EQ(dispatch("/building", {"clear"}),
            (Prints{{"\nCleared building command and disabled building.", "green"}}));
  // Clearing empties the command and disables building, yet keeps the unknown key.
  EXPECT_EQ(config()["building"], Json({{"enabled", false}, {"command", ""}, {"keep", "k"}}));
  // Taken after the last successful change, so that the three refusals below can be shown to leave
  // the bytes alone.
  const std::string before = config_text();
  EXPECT_EQ(dispatch("/building", {"set"}),
            (Prints{{"\nError: /building set requires a command. Usage: /building set [\"build "
                     "command\"]",
                     "red"}}));
  // Operands that are blank once joined count as an empty command, a different error from having
  // no operand.
  EXPECT_EQ(dispatch("/building", {"set", " ", ""}),
            (Prints{{"\nError: The building command cannot be empty.", "red"}}));
  // substr(1) drops the line break that begins USAGE, since here the usage follows on the same
  // line.
  EXPECT_EQ(dispatch("/building", {"Nope"}),
            (Prints{{"\nError: Unknown subcommand 'nope'. " + USAGE.substr(1), "red"}}));
  EXPECT_EQ(config_text(), before);
}

TEST_F(Building, SetKeepsTheUsersQuoting) {
  struct Case {
    Words operands;
    std::string stored;
  };
  // A single operand is taken as the command itself and trimmed, so "make all" gets no quotes.
  // With several, an operand holding a space or a quote is put in single quotes: "CFLAGS=-O2 -g"
  // becomes 'CFLAGS=-O2 -g', and the quote in it's is written as '"'"'. "&&" stays bare so that it
  // still works as a shell operator, and an empty operand leaves two spaces between its
  // neighbours.
  const std::vector<Case> cases = {
      {{"make all"}, "make all"},
      {{" make "}, "make"},
      {{"make", "-j4", "CFLAGS=-O2 -g"}, "make -j4 'CFLAGS=-O2 -g'"},
      {{"a", "b", "c"}, "a b c"},
      {{"make", "&&", "make", "install"}, "make && make install"},
      {{"pytest", "-k", "a and b"}, "pytest -k 'a and b'"},
      {{"echo", "it's"}, "echo 'it'\"'\"'s'"},
      {{"echo", "say \"hi\""}, "echo 'say \"hi\"'"},
      {{"a", "", "b"}, "a  b"},
  };
  for (const auto& c : cases) {
    Words words = {"SET"};
    words.insert(words.end(), c.operands.begin(), c.operands.end());
    EXPECT_EQ(dispatch("/building", words),
              (Prints{{"\nSaved building command: " + c.stored, "green"}}));
    // The file is not reset between cases, so each "set" also has to replace the previous command
    // completely, and it leaves building enabled.
    EXPECT_EQ(config()["building"], Json({{"enabled", true}, {"command", c.stored}}));
  }
}

}  // namespace
