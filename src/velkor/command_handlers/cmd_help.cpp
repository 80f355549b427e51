/*
 * Prints either the fixed help screen or the reference text of one command. The screen comes from
 * a table of styled pieces that is turned into one line of text per row, while the text for a
 * single command is looked up in app.command_ref under a normalised key. The two sources are
 * independent: a new command needs a row in the table to appear on the screen and an entry in
 * command_ref to be found by name.
 */
#include "velkor/command_handlers/cmd_help.hpp"

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"
#include "platform/tui/text.hpp"
#include "velkor/command_handlers/link_piece.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/settings.hpp"

namespace velkor::command_handlers::cmd_help {
namespace text = platform::text;
using platform::tui::StyledText;

namespace {

constexpr std::string_view GREEN = "green";
constexpr std::string_view WHITE = "white";
// A link piece: its text is the page's path on the product site.
constexpr std::string_view LINK = "";

// Both members are views that own nothing, so they must point to text that outlives the table, as
// the string literals and constants used here do.
struct Piece {
  std::string_view text;
  std::string_view style;
};

// The screen's lines after the two headings, one styled text each, in order.
const std::vector<std::vector<Piece>>& screen_rows() {
  // Built on the first call and kept for the rest of the run. The pieces of a row are joined
  // without separators, so the spaces between a command and its description belong to the texts.
  // Line breaks at the start or end of a text set the groups apart; when a row is moved or
  // removed, its break goes with it and the spacing of its neighbours changes.
  static const std::vector<std::vector<Piece>> rows = {
      {{"/goal", GREEN},
       {" to set a goal for velkor; use these directives in the goal to control behaviour:\n",
        WHITE}},
      {{"  #full-auto", GREEN}, {" Execute goal fully automatically without prompts.", WHITE}},
      {{"  #clarify", GREEN}, {" Force goal clarification even in full-auto mode.", WHITE}},
      {{"  #no-clarify", GREEN}, {" Skip goal clarification.\n", WHITE}},
      {{"  #yolo", GREEN},
       {" Allow any shell command to be run without asking for permission.", WHITE}},
      {{"  #thinking(<more|default|fast>)", GREEN},
       {" Adjust the AI's computational effort for the task.", WHITE}},
      {{"  #llm-family(<openai|anthropic|xai|gemini|qwen|openrouter>)", GREEN},
       {" Specify preferred LLM family.\n", WHITE}},
      {{"  #commit", GREEN}, {" Automatically commit changes after applying the goal.", WHITE}},
      {{"  #no-commit", GREEN}, {" Disable automatic commits for the goal.\n", WHITE}},
      {{"  #test", GREEN}, {" Run tests for the goal.", WHITE}},
      {{"  #no-test", GREEN}, {" Disable automatic tests for the goal.\n", WHITE}},
      {{"  #build", GREEN}, {" Build the project after achieving the goal.", WHITE}},
      {{"  #no-build", GREEN}, {" Skip building for this goal run.\n", WHITE}},
      {{"  #verbose", GREEN}, {" Turns on additional status messages.\n", WHITE}},
      {{"  #file(<pattern>)", GREEN}, {" Add files to modify.", WHITE}},
      {{"  #focus(<pattern>)", GREEN}, {" Add files for context.", WHITE}},
      {{"  #file-focus(<pattern>)", GREEN},
       {" Shorthand for both #file and #focus patterns.", WHITE}},
      {{"  #ignore(<pattern>)", GREEN}, {" Exclude files from consideration.\n", WHITE}},
      {{"\n/chat", GREEN}, {" to start a conversation with velkor.", WHITE}},
      {{"/init", GREEN}, {" to initialize the codebase.", WHITE}},
      {{"\n/help [command]", GREEN},
       {" to display help (optionally for a specific command).", WHITE}},
      {{"/quit", GREEN}, {" or Ctrl+Q to quit the app.", WHITE}},
      {{"\n/login", GREEN}, {" to login.", WHITE}},
      {{"/logout", GREEN}, {" to logout.", WHITE}},
      {{"\n/add-funds <amount>", GREEN}, {" to add funds to your account.", WHITE}},
      {{"/payment-details", GREEN}, {" to add or update your payment details.", WHITE}},
      {{"/auto-charge <on|off> [charge_amount trigger_balance]", GREEN},
       {" to configure auto-charge settings.", WHITE}},
      {{"/redeem <credit code>", GREEN}, {" to redeem a credit code.", WHITE}},
      {{"\n/usage", GREEN}, {" to display usage stats for the session.", WHITE}},
      {{"/dev-rate [rate]", GREEN}, {" to set or view the developer hourly rate.", WHITE}},
      {{"/feedback", GREEN}, {" to send us feedback.", WHITE}},
      {{"\n/auto-commit <on|off>", GREEN}, {" to enable/disable automatic commits.", WHITE}},
      {{"/linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]", GREEN},
       {" to manage linting status and commands for the project.", WHITE}},
      {{"/testing <on|off|set|clear|status> [\"test command\"]", GREEN},
       {" to manage testing for the project.", WHITE}},
      {{"/building <on|off|set|clear|status> [\"build command\"]", GREEN},
       {" to manage building configuration for the project.", WHITE}},
      {{"\nCtrl+Enter", GREEN},
       {" or ", WHITE},
       {"Ctrl+S", GREEN},
       {" to submit multi-line inputs.", WHITE}},
      {{"\nCtrl+R", GREEN}, {" to reset velkor.", WHITE}},
      {{"\nF2", GREEN},
       {" to paste large amounts of text if Ctrl-V is blocked by the terminal.", WHITE}},
      {{"\nTIP: You can use ", WHITE}, {"/chat", GREEN}, {" to ask velkor for help.", WHITE}},
      {{"\nDetailed instructions are available at ", WHITE}, {"/README.html", LINK}},
      {{"\nT&Cs are available at ", WHITE}, {"/TandCs.html", LINK}},
  };
  return rows;
}

void print_full_screen(env::App& app) {
  app.print("\n\nHELP\n", "bold underline");
  app.print("Commands:\n", "bold");
  // Fetched at each printing and joined to the path here, so the lasting table holds only paths
  // and no full address.
  const std::string site = env::SITE_URL();
  for (const auto& row : screen_rows()) {
    StyledText line;
    for (const Piece& piece : row) {
      // For a link the style is only a marker: it selects this branch and is not passed on, and
      // link_piece supplies the whole piece. Other styles go to append as they are.
      if (piece.style == LINK) {
        line.append(link_piece::link_piece(site + std::string(piece.text)));
      } else {
        line.append(piece.text, piece.style);
      }
    }
    // One print for each row, after all its pieces are in. The Ctrl+Enter row, for example, joins
    // four pieces, green and white in turn, into a single line.
    app.print(line);
  }
}

}  // namespace

std::string detail::help_key(std::string_view word) {
  std::string key = text::strip(word);
  // With "//Goal" the first other character is at index 2, so "Goal" remains and the key becomes
  // "/goal". A word of slashes only has no such character; the search then returns npos,
  // everything is erased, and the key is just "/".
  key.erase(0, key.find_first_not_of('/'));
  return "/" + text::lower(key);
}

void cmd_help(env::App& app, std::optional<std::string> target_command) {
  // Only a missing or truly empty word gives the full screen. A word of blanks goes on to the
  // look-up, with "/" as its key.
  if (!target_command || target_command->empty()) {
    print_full_screen(app);
    return;
  }
  const std::string key = detail::help_key(*target_command);
  const auto found = app.command_ref.find(key);
  // The order of the tests matters: the entry may be read only if it was found, and get_ref needs
  // it to be a string. An entry that is not a string or holds no text is reported just like an
  // unknown command.
  if (found == app.command_ref.end() || !found->is_string() ||
      found->get_ref<const std::string&>().empty()) {
    app.print("\nCommand '" + key + "' not recognized.", "red");
    return;
  }
  app.print("\n" + key, "green");
  app.print(found->get<std::string>(), "markdown");
}

}  // namespace velkor::command_handlers::cmd_help
