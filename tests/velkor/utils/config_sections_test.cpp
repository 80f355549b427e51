// Reading the project configuration's sections and commands.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/runtime/errors.hpp"
#include "support/error_of.hpp"
#include "velkor/utils/json.hpp"
#include "velkor/utils/project_files.hpp"

namespace {

namespace utils = velkor::utils;
namespace rt = velkor::platform::runtime;
using Json = utils::Json;
using velkor::testing::error_of;

// Turns the expected exception into its message, so that a row can compare it like any other text.
std::string section_error(const Json& config, const char* section) {
  return error_of<rt::ValueError>([&] { utils::config_section(config, section); });
}

// A section is read in two steps with the same rule at each: a falsy value counts as an empty
// object, an object is used as it is, and anything else raises. The error tells the steps apart,
// naming the key only when the configuration itself was an object. So 0 at the top gives {}, 1 at
// the top blames the whole configuration, and true under "testing" blames that key.
TEST(ConfigReader, SectionsAndTheirShapes) {
  struct Row {
    const char* config;  // JSON text
    const char* section;
    const char* expected;  // the section's JSON text, or the error text
    bool raises;
  };
  const Row rows[] = {
      // Falsy configurations and sections count as empty.
      {"null", "testing", "{}", false},
      {"false", "testing", "{}", false},
      {"0", "testing", "{}", false},
      {R"("")", "testing", "{}", false},
      {"[]", "testing", "{}", false},
      {"{}", "testing", "{}", false},
      {R"({"testing": null})", "testing", "{}", false},
      {R"({"testing": false})", "testing", "{}", false},
      {R"({"testing": 0})", "testing", "{}", false},
      {R"({"testing": ""})", "testing", "{}", false},
      {R"({"testing": []})", "testing", "{}", false},
      {R"({"building": {"command": "make"}})", "testing", "{}", false},
      {R"({"testing": {"command": "sh t.sh"}})", "testing", R"({"command":"sh t.sh"})", false},
      // Truthy values of the wrong kind.
      {"1", "testing", "Project configuration is not an object", true},
      {R"("x")", "testing", "Project configuration is not an object", true},
      {"[1]", "testing", "Project configuration is not an object", true},
      {R"({"testing": true})", "testing", "Project configuration key 'testing' is not an object",
       true},
      {R"({"linting": "sh lint.sh"})", "linting",
       "Project configuration key 'linting' is not an object", true},
      {R"({"building": [1]})", "building", "Project configuration key 'building' is not an object",
       true},
  };
  for (const Row& row : rows) {
    // The rows are JSON text, so a bare null, 0 or "" can stand for the whole configuration just
    // as an object can.
    const Json config = Json::parse(row.config);
    if (row.raises) {
      EXPECT_EQ(section_error(config, row.section), row.expected) << row.config;
    } else {
      // dump() without an indent writes no blanks, which is why the expected text is compact.
      EXPECT_EQ(utils::config_section(config, row.section).dump(), row.expected) << row.config;
    }
  }
  // No configuration loaded yet.
  EXPECT_EQ(utils::config_section(std::optional<Json>(), "testing"), Json::object());
  // A configuration held in an optional is read like a bare one, and an absent one, as above,
  // gives an empty object.
  EXPECT_EQ(utils::config_section(std::optional<Json>(Json::parse(R"({"testing": {"a": 1}})")),
                                  "testing"),
            Json::parse(R"({"a": 1})"));
}

// The falsy rule holds for a single command too: 0, [] and {} mean no command, while 5 and a
// filled list raise. A text of blanks only is let through and becomes empty once stripped, so
// callers need to test just for the empty text.
TEST(ConfigReader, CommandsAreStrippedText) {
  struct Row {
    const char* section;  // JSON text of the section
    const char* expected;
    bool raises;
  };
  const Row rows[] = {
      {"{}", "", false},
      {R"({"command": null})", "", false},
      {R"({"command": false})", "", false},
      {R"({"command": 0})", "", false},
      {R"({"command": ""})", "", false},
      {R"({"command": []})", "", false},
      {R"({"command": {}})", "", false},
      {R"({"command": "   "})", "", false},
      {R"({"command": " sh run_tests.sh\n"})", "sh run_tests.sh", false},
      // Unicode blanks are white space to strip() too.
      {R"({"command": "\u00a0sh lint.sh\u2003"})", "sh lint.sh", false},
      {R"({"command": "\u3000\u2028make\u0085"})", "make", false},
      {R"({"command": true})", "Project configuration key 'testing.command' is not text", true},
      {R"({"command": 5})", "Project configuration key 'testing.command' is not text", true},
      {R"({"command": ["sh", "t.sh"]})", "Project configuration key 'testing.command' is not text",
       true},
      {R"({"command": {"sh": 1}})", "Project configuration key 'testing.command' is not text",
       true},
  };
  for (const Row& row : rows) {
    const Json section = Json::parse(row.section);
    if (row.raises) {
      // The key in the message is put together from the section and the name passed in, giving
      // 'testing.command'.
      EXPECT_EQ(
          error_of<rt::ValueError>([&] { utils::config_text(section, "testing", "command"); }),
          row.expected)
          << row.section;
    } else {
      EXPECT_EQ(utils::config_text(section, "testing", "command"), row.expected) << row.section;
    }
  }
}

// A switch is never an error: whatever its type, the value is tested for truth. That makes the
// text "false" turn it on, since it is not empty, and [0] as well, since the list has an element.
TEST(ConfigReader, SwitchesAreTruthTests) {
  struct Row {
    const char* section;
    bool on;
  };
  const Row rows[] = {
      {"{}", false},
      {R"({"enabled": null})", false},
      {R"({"enabled": false})", false},
      {R"({"enabled": 0})", false},
      {R"({"enabled": ""})", false},
      {R"({"enabled": true})", true},
      {R"({"enabled": "yes"})", true},
      {R"({"enabled": "false"})", true},
      {R"({"enabled": 1})", true},
      {R"({"enabled": [0]})", true},
  };
  for (const Row& row : rows)
    EXPECT_EQ(utils::config_flag(Json::parse(row.section), "enabled"), row.on) << row.section;
}

}  // namespace
