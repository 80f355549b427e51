/*
 * Holds the text tables of the three stages and the code that interprets them. A run loads the
 * project configuration, completes the stage's section in memory and changes that section through
 * a reference, so saving `cfg` saves the change. Input is checked before the section is touched,
 * and the success line appears after a successful save. The `check_and_fix` flag selects between
 * the two shapes of a section: a check and a fix command, or a single command.
 */
#include "velkor/command_handlers/stage_settings.hpp"

#include "platform/text/text.hpp"
#include "velkor/core/app.hpp"
#include "velkor/utils/command_approvals.hpp"
#include "velkor/utils/commands.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::command_handlers::stage_settings {

namespace text = platform::text;

// `usage` must start with a line break, because run cuts off its first character when it puts the
// text behind an error. `saved` is a complete line here, as the two commands are printed below it.
const Stage LINTING = {
    .section = "linting",
    .check_and_fix = true,
    .heading = "\nLinting status:",
    .usage = "\nUsage: /linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]",
    .enabled = "\nLinting enabled.",
    .disabled = "\nLinting disabled.",
    .set_missing =
        "\nError: /linting set requires a check command. Usage: /linting set "
        "[\"check command\"] [\"fix command\"]",
    .set_empty = "\nError: The check command cannot be empty.",
    .saved = "\nSaved linting commands and enabled linting.",
    .cleared = "\nCleared linting commands and disabled linting.",
};

// `saved` ends in a colon and a space because run appends the stored command to it.
const Stage BUILDING = {
    .section = "building",
    .check_and_fix = false,
    .heading = "\nBuilding status:",
    .usage = "\nUsage: /building <on|off|set|clear|status> [\"build command\"]",
    .enabled = "\nBuilding enabled.",
    .disabled = "\nBuilding disabled.",
    .set_missing =
        "\nError: /building set requires a command. Usage: /building set [\"build command\"]",
    .set_empty = "\nError: The building command cannot be empty.",
    .saved = "\nSaved building command: ",
    .cleared = "\nCleared building command and disabled building.",
};

const Stage TESTING = {
    .section = "testing",
    .check_and_fix = false,
    .heading = "\nTesting status:",
    .usage = "\nUsage: /testing <on|off|set|clear|status> [\"test command\"]",
    .enabled = "\nTesting enabled.",
    .disabled = "\nTesting disabled.",
    .set_missing =
        "\nError: /testing set requires a command. Usage: /testing set [\"test command\"]",
    .set_empty = "\nError: The testing command cannot be empty.",
    .saved = "\nSaved testing command: ",
    .cleared = "\nCleared testing command and disabled testing.",
};

namespace {

// Applies to the check and fix shape alone: the other stages join extra operands into one command.
// The text names /linting, so it would not suit another stage of that shape.
constexpr std::string_view TOO_MANY =
    "\nError: Too many parameters. Usage: /linting set [\"check command\"] [\"fix command\"]";

// The order matters: the JSON type keeps insertion order, so a new section is written with its
// keys in this sequence.
std::vector<std::string_view> keys_of(const Stage& stage) {
  if (stage.check_and_fix) return {"enabled", "check", "fix"};
  return {"enabled", "command"};
}

// An empty string stands for "no command" and is shown as "(none)" by print_status.
Json default_value(std::string_view key) {
  return key == "enabled" ? Json(false) : Json("");
}

// The operands of building and testing "set" as one command. Shell-like splitting removed the
// user's quotes, so an operand that holds white space or a quote is quoted again; a single
// operand is the whole command already.
std::string joined_command(const std::vector<std::string>& operands) {
  if (operands.size() == 1) return text::strip(operands.front());
  std::string out;
  for (const auto& op : operands) {
    if (!out.empty()) out += " ";
    // The operands `pytest`, `-k` and `a b` become one line in which just `a b` is quoted, so the
    // shell sees three words again.
    const bool needs_quotes =
        text::split(op).size() > 1 || op.find_first_of("'\"") != std::string::npos;
    out += needs_quotes ? text::shell_quote(op) : op;
  }
  return text::strip(out);
}

// What the user set here is theirs: it runs without being asked about. A failure to keep that
// is said in red; the setting itself is saved.
void approve(env::App& app, std::initializer_list<std::string_view> commands) {
  // The try block sits inside the loop so that a failure on the check command does not keep the
  // fix command from being approved.
  for (auto command : commands) {
    try {
      utils::approve_command(app.project_root, command);
    } catch (const std::exception& e) {
      app.print("\nCould not save the approval of the command: " + std::string(e.what()), "red");
    }
  }
}

// A command that cannot be stored faithfully is refused with the text named; nothing is written.
void refuse_quote(env::App& app, const std::string& text) {
  app.print("\nThe command has an unmatched quote: " + text, "red");
}

// The first command that the shell could not run as written, its quote never closed.
std::optional<std::string> unclosed(std::initializer_list<std::string_view> commands) {
  // Looks in the order given, so with two bad commands the check command is the one named.
  for (auto command : commands)
    if (text::has_unclosed_quote(command)) return std::string(command);
  return std::nullopt;
}

}  // namespace

// `cfg` must be an object or null: null turns into an object at the assignment, and other JSON
// types make it throw.
Json& ensure_block(const Stage& stage, Json& cfg) {
  const std::string section(stage.section);
  const auto it = cfg.find(section);
  if (it == cfg.end() || !it->is_object()) {
    Json block = Json::object();
    for (auto key : keys_of(stage)) block[std::string(key)] = default_value(key);
    cfg[section] = std::move(block);
    return cfg;
  }
  for (auto key : keys_of(stage)) {
    // Keys already present keep their value, whatever its type. A linting section of {"enabled":
    // true} stays enabled and gains an empty check and fix.
    if (!it->contains(key)) (*it)[std::string(key)] = default_value(key);
  }
  return cfg;
}

void print_status(env::App& app, const Stage& stage, const Json& cfg) {
  const auto it = cfg.find(std::string(stage.section));
  // A missing section is read as an empty object, so this also works on a configuration that
  // ensure_block has not completed.
  const Json section = it == cfg.end() ? Json::object() : *it;
  // In the words the command itself takes.
  const std::string enabled_row =
      std::string("  enabled: ") + (utils::config_flag(section, "enabled") ? "on" : "off");
  auto command_text = [&](std::string_view key) {
    const std::string value = utils::config_text(section, stage.section, key);
    return value.empty() ? std::string("(none)") : value;
  };
  if (stage.check_and_fix) {
    const std::string check = command_text("check");
    const std::string fix = command_text("fix");
    app.print(stage.heading, "bold");
    app.print(enabled_row, "default");
    app.print("  check  : " + check, "default");
    app.print("  fix    : " + fix, "default");
  } else {
    const std::string command = command_text("command");
    app.print(stage.heading, "bold");
    app.print(enabled_row, "default");
    app.print("  command: " + command, "default");
  }
  app.print(stage.usage, "default");
}

void run(env::App& app, const Stage& stage, const std::optional<std::vector<std::string>>& args) {
  Json cfg = utils::load_project_config();
  // The defaults stay in memory until a subcommand saves, so showing the status writes nothing.
  ensure_block(stage, cfg);
  std::vector<std::string> words;
  if (args) {
    for (const auto& word : *args) words.push_back(text::strip(word));
  }
  // Covers both absent arguments and an empty list, and guards the front() below.
  if (words.empty()) return print_status(app, stage, cfg);
  // The subcommand is matched without regard to case; the operands keep theirs, since they are
  // commands.
  const std::string subcommand = text::lower(words.front());
  const std::vector<std::string> operands(words.begin() + 1, words.end());
  // Refers into `cfg`, where ensure_block has made sure of an object. A copy would lose the
  // changes at the save.
  Json& block = cfg[std::string(stage.section)];

  if (subcommand == "status") return print_status(app, stage, cfg);
  if (subcommand == "on" || subcommand == "off") {
    // The stored commands are left alone, so "off" followed by "on" brings back the same ones.
    block["enabled"] = subcommand == "on";
    // save_project_config prints its own line when it fails; nothing more is said then.
    if (utils::save_project_config(app, cfg))
      app.print(subcommand == "on" ? stage.enabled : stage.disabled, "green");
    return;
  }
  if (subcommand == "set") {
    if (operands.empty()) return app.print(stage.set_missing, "red");
    // Words split at white space with their quotes kept are not what the user quoted.
    if (utils::command_line_open_quote()) return refuse_quote(app, text::join(operands, " "));
    if (stage.check_and_fix) {
      if (operands.size() > 2) return app.print(TOO_MANY, "red");
      const std::string check = text::strip(operands[0]);
      if (check.empty()) return app.print(stage.set_empty, "red");
      // Leaving out the fix command clears an earlier one: `set "ruff check"` stores an empty fix.
      const std::string fix = operands.size() == 2 ? text::strip(operands[1]) : std::string();
      if (auto bad = unclosed({check, fix})) return refuse_quote(app, *bad);
      block["check"] = check;
      block["fix"] = fix;
      block["enabled"] = true;
      // Approval comes after the save, so a command that was not stored is not approved either.
      if (!utils::save_project_config(app, cfg)) return;
      approve(app, {check, fix});
      app.print(stage.saved, "green");
      app.print("\n  Check: `" + check + "`", "default");
      if (!fix.empty()) app.print("  Fix  : `" + fix + "`", "default");
      return;
    }
    const std::string command = joined_command(operands);
    // The operand count does not settle this: a single operand of "" passes the first check and
    // ends here.
    if (command.empty()) return app.print(stage.set_empty, "red");
    if (auto bad = unclosed({command})) return refuse_quote(app, *bad);
    block["command"] = command;
    block["enabled"] = true;
    if (!utils::save_project_config(app, cfg)) return;
    approve(app, {command});
    app.print(std::string(stage.saved) + command, "green");
    return;
  }
  if (subcommand == "clear") {
    // The keys stay in the section with empty values, the same state that ensure_block creates for
    // a new one.
    block["enabled"] = false;
    if (stage.check_and_fix) {
      block["check"] = "";
      block["fix"] = "";
    } else {
      block["command"] = "";
    }
    if (utils::save_project_config(app, cfg)) app.print(stage.cleared, "green");
    return;
  }
  // The cut removes the leading line break of `usage`, so the error and the usage share one line.
  app.print(
      "\nError: Unknown subcommand '" + subcommand + "'. " + std::string(stage.usage.substr(1)),
      "red");
}

}  // namespace velkor::command_handlers::stage_settings
