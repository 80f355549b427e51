// /linting on real files: every subcommand with its texts, the file's bytes after each change,
// and what the status makes of hand-edited values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project_config_support.hpp"
#include "velkor/command_handlers/cmd_linting.hpp"

namespace vt = velkor::testing;
namespace lint = velkor::command_handlers::cmd_linting;
using Json = nlohmann::ordered_json;
using Prints = std::vector<vt::FakeApp::Print>;
using Words = std::vector<std::string>;

namespace {

// Exercises /linting on real files, covering its subcommands, sections that are missing or
// malformed, and values edited by hand. Most checks go through dispatch and compare the lines
// shown with the configuration that results. The last test also calls the two helpers in
// lint::detail directly, one filling in a section and the other printing it. Comparing whole file
// texts makes sure that a change to "linting" leaves neighbouring keys, their order and the layout
// alone.
const std::string USAGE =
    "\nUsage: /linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]";

// Builds the five lines of a status display. The values are passed as they should appear, so
// callers give "(none)" for an empty command and the text already trimmed.
Prints status(const char* enabled, const std::string& check, const std::string& fix) {
  return {{"\nLinting status:", "bold"},
          {std::string("  enabled: ") + enabled, "default"},
          {"  check  : " + check, "default"},
          {"  fix    : " + fix, "default"},
          {USAGE, "default"}};
}

class Linting : public vt::ProjectConfigCommand {};

TEST_F(Linting, EverySubcommand) {
  // "x" is a key the command does not know, and "dev_rate" follows the section. Both must survive
  // each change in their places.
  const Json start = {
      {"ignore", {"build/"}},
      {"linting", {{"enabled", false}, {"check", "old"}, {"fix", "oldfix"}, {"x", 1}}},
      {"dev_rate", 80.0}};
  struct Case {
    Words words;
    Prints shown;
    Json linting;  // null: the file is unchanged
  };
  // Subcommands are matched without regard to case, but operands keep theirs, as "Ruff Check ."
  // shows. Extra words after "status" and "on" are ignored, while "set" refuses a third command.
  // "set" with one operand empties the old fix command instead of keeping "oldfix", and with two
  // it trims the check command before saving. A blank check command is refused even when a fix
  // command is given.
  const std::vector<Case> cases = {
      {{}, status("off", "old", "oldfix"), nullptr},
      {{"STATUS", "x"}, status("off", "old", "oldfix"), nullptr},
      {{"On", "extra"},
       {{"\nLinting enabled.", "green"}},
       {{"enabled", true}, {"check", "old"}, {"fix", "oldfix"}, {"x", 1}}},
      {{"off"},
       {{"\nLinting disabled.", "green"}},
       {{"enabled", false}, {"check", "old"}, {"fix", "oldfix"}, {"x", 1}}},
      {{"SET", "Ruff Check ."},
       {{"\nSaved linting commands and enabled linting.", "green"},
        {"\n  Check: `Ruff Check .`", "default"}},
       {{"enabled", true}, {"check", "Ruff Check ."}, {"fix", ""}, {"x", 1}}},
      {{"set", " ruff check . ", "ruff check --fix ."},
       {{"\nSaved linting commands and enabled linting.", "green"},
        {"\n  Check: `ruff check .`", "default"},
        {"  Fix  : `ruff check --fix .`", "default"}},
       {{"enabled", true}, {"check", "ruff check ."}, {"fix", "ruff check --fix ."}, {"x", 1}}},
      {{"set"},
       {{"\nError: /linting set requires a check command. Usage: /linting set [\"check command\"] "
         "[\"fix command\"]",
         "red"}},
       nullptr},
      {{"set", "a", "b", "c"},
       {{"\nError: Too many parameters. Usage: /linting set [\"check command\"] [\"fix command\"]",
         "red"}},
       nullptr},
      {{"set", "   ", "b"}, {{"\nError: The check command cannot be empty.", "red"}}, nullptr},
      {{"clear"},
       {{"\nCleared linting commands and disabled linting.", "green"}},
       {{"enabled", false}, {"check", ""}, {"fix", ""}, {"x", 1}}},
      {{"BOGUS"}, {{"\nError: Unknown subcommand 'bogus'. " + USAGE.substr(1), "red"}}, nullptr},
  };
  for (const auto& c : cases) {
    // Written anew for each case, so the cases do not depend on each other's changes.
    write_config(start);
    const std::string before = config_text();
    EXPECT_EQ(dispatch("/linting", c.words), c.shown) << c.words.size();
    if (c.linting.is_null()) {
      EXPECT_EQ(config_text(), before);
    } else {
      // Starting from the original and replacing one section proves that nothing outside "linting"
      // changed.
      Json want = start;
      want["linting"] = c.linting;
      EXPECT_EQ(config(), want);
      EXPECT_EQ(config_text(), want.dump(2)) << "indent 2, order kept, no final line break";
    }
  }
}

TEST_F(Linting, MissingOrOddSections) {
  // No file: the status shows the defaults and writes nothing.
  EXPECT_EQ(dispatch("/linting", {}), status("off", "(none)", "(none)"));
  EXPECT_FALSE(std::filesystem::exists(config_path()));
  // A section that is no object shows as the defaults, and a change writes them in its place.
  for (const Json& odd : {Json("text"), Json::array({1}), Json(nullptr)}) {
    // The key after the section shows that the defaults replace the odd value in its place instead
    // of being appended.
    write_config(Json{{"linting", odd}, {"after", true}});
    EXPECT_EQ(dispatch("/linting", {"status"}), status("off", "(none)", "(none)"));
    // Switching on must not fail on the odd value: the default section is put in first, then
    // enabled.
    dispatch("/linting", {"on"});
    // Read, and so written back, with the default ignore list.
    EXPECT_EQ(config(),
              vt::with_default_ignore(
                  {{"linting", {{"enabled", true}, {"check", ""}, {"fix", ""}}}, {"after", true}}));
  }
  // A section lacking keys gets them, in order, after the present ones.
  write_config(Json{{"linting", {{"fix", "f"}}}});
  dispatch("/linting", {"off"});
  EXPECT_EQ(config()["linting"], Json({{"fix", "f"}, {"enabled", false}, {"check", ""}}));
  // A new section comes last.
  write_config(Json{{"ignore", Json::array()}});
  dispatch("/linting", {"set", "x"});
  // An "ignore" list that is present stays as it is, even when empty; the default list is filled
  // in where the key is missing.
  EXPECT_EQ(config(), Json({{"ignore", Json::array()},
                            {"linting", {{"enabled", true}, {"check", "x"}, {"fix", ""}}}}));
}

TEST_F(Linting, StatusReadsHandEditedValues) {
  struct Case {
    Json linting;
    Prints shown;
  };
  // "enabled" is judged by truthiness: "yes" and 2 count as on, "" and 0 as off. For the commands,
  // null, 0, false and an empty array show as "(none)", and so does blank text. A value such as 5
  // is neither empty nor text, so the whole display gives way to one red line naming the key.
  const std::vector<Case> cases = {
      {{{"enabled", "yes"}, {"check", " c "}, {"fix", nullptr}}, status("on", "c", "(none)")},
      {{{"enabled", ""}, {"check", 0}, {"fix", false}}, status("off", "(none)", "(none)")},
      {{{"enabled", 2}, {"check", Json::array()}, {"fix", ""}}, status("on", "(none)", "(none)")},
      {{{"enabled", 0}, {"check", "  "}, {"fix", "f"}}, status("off", "(none)", "f")},
      {{{"enabled", true}, {"check", 5}, {"fix", "f"}},
       {{"\nAn error occurred while running /linting: Project configuration key 'linting.check' "
         "is not text",
         "red"}}},
  };
  for (const auto& c : cases) {
    write_config(Json{{"linting", c.linting}});
    EXPECT_EQ(dispatch("/linting", {}), c.shown) << c.linting.dump();
  }
  Json cfg = Json::object();
  // Comparing addresses proves that the helper fills in the object it was given and returns a
  // reference to that same object, not to a copy.
  EXPECT_EQ(&lint::detail::ensure_linting_block(cfg), &cfg);
  EXPECT_EQ(cfg, Json({{"linting", {{"enabled", false}, {"check", ""}, {"fix", ""}}}}));
  // print_status is called without dispatch, so prints from the loop above have to be cleared
  // first.
  app.prints.clear();
  lint::detail::print_status(app, cfg);
  EXPECT_EQ(app.prints, status("off", "(none)", "(none)"));
}

}  // namespace
