// /dev-rate on real files: showing and setting the rate, the number grammar, and the failed save.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "project_config_support.hpp"
#include "velkor/command_handlers/cmd_dev_rate.hpp"

namespace vt = velkor::testing;
using Json = nlohmann::ordered_json;
using Prints = std::vector<vt::FakeApp::Print>;

namespace {

// Checks /dev-rate on a real configuration file: reading the rate, storing a new one and refusing
// bad input. With no word the command shows the rate, with one it parses and saves it, and with
// two it answers with its usage. A saved rate is read back from the file by the next call, while
// the live copy stays unset. Input that is no usable number and input that is zero or negative get
// different messages.
const Prints INVALID = {
    {"\nError: Invalid developer rate. Please provide a positive numeric value", "red"}};
const Prints NOT_POSITIVE = {{"\nError: Developer rate must be positive.", "red"}};

class DevRate : public vt::ProjectConfigCommand {};

TEST_F(DevRate, ShowsTheCurrentRate) {
  // Without a configuration file the default rate of 100 is shown.
  EXPECT_EQ(dispatch("/dev-rate", {}), (Prints{{"\nDeveloper rate: $100/h", "green"}}));
  write_config(Json{{"dev_rate", 75}});
  EXPECT_EQ(dispatch("/dev-rate", {}), (Prints{{"\nDeveloper rate: $75/h", "green"}}));
  // A whole rate is shown without decimals, any other with two, so 75 gives $75 and 62.5 gives
  // $62.50.
  write_config(Json{{"dev_rate", 62.5}});
  EXPECT_EQ(dispatch("/dev-rate", {}), (Prints{{"\nDeveloper rate: $62.50/h", "green"}}));
}

TEST_F(DevRate, SetsARateAndShowsItAtOnce) {
  write_config(Json{{"ignore", {"x"}}, {"dev_rate", 50.0}, {"testing", {{"enabled", true}}}});
  // The confirmation has two decimals even for a whole rate: $80.00 here, but $80 when the rate is
  // shown below.
  EXPECT_EQ(dispatch("/dev-rate", {"80"}),
            (Prints{{"\nDeveloper rate set to $80.00/h.", "green"}}));
  // The rate is replaced where it stands, between "ignore" and "testing", not moved to the end.
  EXPECT_EQ(
      config_text(),
      Json({{"ignore", {"x"}}, {"dev_rate", 80.0}, {"testing", {{"enabled", true}}}}).dump(2));
  // The number is stored as floating point, so the text must read 80.0 and not 80.
  EXPECT_NE(config_text().find("\"dev_rate\": 80.0"), std::string::npos);
  EXPECT_EQ(dispatch("/dev-rate", {}), (Prints{{"\nDeveloper rate: $80/h", "green"}}));
  // Exponent notation is accepted: 1e2 is stored as 100.0.
  EXPECT_EQ(dispatch("/dev-rate", {"1e2"}),
            (Prints{{"\nDeveloper rate set to $100.00/h.", "green"}}));
  EXPECT_NE(config_text().find("\"dev_rate\": 100.0"), std::string::npos);
  // Spaces around the number are ignored.
  EXPECT_EQ(dispatch("/dev-rate", {" 62.5 "}),
            (Prints{{"\nDeveloper rate set to $62.50/h.", "green"}}));
  // The live copy is not touched.
  EXPECT_FALSE(app.project_config.has_value());
}

TEST_F(DevRate, NoConfigurationYet) {
  dispatch("/dev-rate", {"80"});
  // The first save in a project without a configuration writes the default one, changed.
  EXPECT_EQ(config_text(), vt::default_config_with({{"dev_rate", 80.0}}).dump(2));
}

TEST_F(DevRate, RefusalsLeaveTheFile) {
  write_config(Json{{"dev_rate", 50.0}});
  const std::string before = config_text();
  struct Case {
    std::vector<std::string> words;
    Prints shown;
  };
  // "-0" parses and equals zero, so it is not positive rather than invalid. "1e999" is too large
  // for a double and is refused like "inf". Digit grouping with a comma or an underscore is
  // refused too, as is a trailing currency sign.
  const std::vector<Case> cases = {
      {{"0"}, NOT_POSITIVE},  {{"-5"}, NOT_POSITIVE},
      {{"-0"}, NOT_POSITIVE}, {{"abc"}, INVALID},
      {{"1,000"}, INVALID},   {{"75$"}, INVALID},
      {{""}, INVALID},        {{"inf"}, INVALID},
      {{"1e999"}, INVALID},   {{"nan"}, INVALID},
      {{"1_000"}, INVALID},   {{"80", "90"}, {{"\nUsage: /dev-rate [rate]", "red"}}},
  };
  for (const auto& c : cases) {
    // Each case has at least one word, which makes words[0] valid as the failure label.
    EXPECT_EQ(dispatch("/dev-rate", c.words), c.shown) << c.words[0];
    EXPECT_EQ(config_text(), before);
  }
}

TEST_F(DevRate, FailedSaveShowsBothLines) {
  // A plain file named .velkor keeps the configuration directory from being created, so the save
  // fails.
  vt::TempProject::write(project.root() / ".velkor", "x");
  const std::string abs_dir = std::filesystem::absolute(project.root() / ".velkor").string();
  // The save reports its own cause first, then the command adds that the rate was not saved. The
  // first part names the absolute path, the quoted part at its end the relative one.
  EXPECT_EQ(dispatch("/dev-rate", {"80"}),
            (Prints{{"\nError saving project configuration to " + abs_dir +
                         "/config.json: [Errno 17] File exists: '.velkor'",
                     "red"},
                    {"\nError: Failed to save developer rate.", "red"}}));
}

}  // namespace
