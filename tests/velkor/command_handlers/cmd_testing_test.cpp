// /testing on real files: its texts and the section it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project_config_support.hpp"
#include "velkor/command_handlers/cmd_testing.hpp"

namespace vt = velkor::testing;
using Json = nlohmann::ordered_json;
using Prints = std::vector<vt::FakeApp::Print>;

namespace {

// Takes /testing through one sequence of calls on a project that starts without a configuration.
// Status shows the defaults, "set" creates the file, and the later subcommands change the section
// that it wrote. The refusals come last and are checked by their messages. Because the steps build
// on each other, moving one changes what the following ones find.
const std::string USAGE = "\nUsage: /testing <on|off|set|clear|status> [\"test command\"]";

class Testing : public vt::ProjectConfigCommand {};

TEST_F(Testing, SubcommandsAndTexts) {
  EXPECT_EQ(dispatch("/testing", {"status"}), (Prints{{"\nTesting status:", "bold"},
                                                      {"  enabled: off", "default"},
                                                      {"  command: (none)", "default"},
                                                      {USAGE, "default"}}));
  // Showing the status must not create the file; otherwise the next step would not be the first
  // save.
  EXPECT_FALSE(std::filesystem::exists(config_path()));
  // Several plain words are joined with single spaces, here "make" and "test", and saving a
  // command also enables testing.
  EXPECT_EQ(dispatch("/testing", {"set", "make", "test"}),
            (Prints{{"\nSaved testing command: make test", "green"}}));
  // The first save in a project without a configuration writes the default one, changed.
  EXPECT_EQ(config_text(),
            vt::default_config_with({{"testing", {{"enabled", true}, {"command", "make test"}}}})
                .dump(2));
  EXPECT_EQ(dispatch("/testing", {"off"}), (Prints{{"\nTesting disabled.", "green"}}));
  EXPECT_EQ(dispatch("/testing", {"on"}), (Prints{{"\nTesting enabled.", "green"}}));
  EXPECT_EQ(dispatch("/testing", {"clear"}),
            (Prints{{"\nCleared testing command and disabled testing.", "green"}}));
  // Compared with the full default configuration, so the four saves changed nothing outside the
  // "testing" section.
  EXPECT_EQ(config(),
            vt::default_config_with({{"testing", {{"enabled", false}, {"command", ""}}}}));
  EXPECT_EQ(dispatch("/testing", {"set"}),
            (Prints{{"\nError: /testing set requires a command. Usage: /testing set [\"test "
                     "command\"]",
                     "red"}}));
  // A blank operand is told apart from a missing one, so it gets its own message instead of the
  // usage.
  EXPECT_EQ(dispatch("/testing", {"set", "  "}),
            (Prints{{"\nError: The testing command cannot be empty.", "red"}}));
  // The unknown word is quoted in lower case, and the usage is joined on without its leading line
  // break.
  EXPECT_EQ(dispatch("/testing", {"RUN"}),
            (Prints{{"\nError: Unknown subcommand 'run'. " + USAGE.substr(1), "red"}}));
}

}  // namespace
