// /help: the full screen call by call, the link spans, and the look-up of one command's text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/text/text.hpp"
#include "platform/tui/text.hpp"
#include "support/fake_app.hpp"
#include "support/golden.hpp"
#include "velkor/command_handlers/cmd_help.hpp"
#include "velkor/core/enums.hpp"

namespace velkor::command_handlers::cmd_help {
namespace {

using testing::FakeApp;
using testing::ScopedApp;
using Json = nlohmann::ordered_json;

// A run of text in a single style within a screen call. The style is a colour name that
// parse_style understands, except "link": then the text holds only the path, and the test puts the
// site's address in front and expects blue.
struct Piece {
  std::string text;
  std::string style;  // "link": the page's path on the site
};

// Calls 3 to 43 of the screen, piece by piece.
const std::vector<std::vector<Piece>> SCREEN = {
    {{"/goal", "green"},
     {" to set a goal for velkor; use these directives in the goal to control behaviour:\n",
      "white"}},
    {{"  #full-auto", "green"}, {" Execute goal fully automatically without prompts.", "white"}},
    {{"  #clarify", "green"}, {" Force goal clarification even in full-auto mode.", "white"}},
    {{"  #no-clarify", "green"}, {" Skip goal clarification.\n", "white"}},
    {{"  #yolo", "green"},
     {" Allow any shell command to be run without asking for permission.", "white"}},
    {{"  #thinking(<more|default|fast>)", "green"},
     {" Adjust the AI's computational effort for the task.", "white"}},
    {{"  #llm-family(<openai|anthropic|xai|gemini|qwen|openrouter>)", "green"},
     {" Specify preferred LLM family.\n", "white"}},
    {{"  #commit", "green"}, {" Automatically commit changes after applying the goal.", "white"}},
    {{"  #no-commit", "green"}, {" Disable automatic commits for the goal.\n", "white"}},
    {{"  #test", "green"}, {" Run tests for the goal.", "white"}},
    {{"  #no-test", "green"}, {" Disable automatic tests for the goal.\n", "white"}},
    {{"  #build", "green"}, {" Build the project after achieving the goal.", "white"}},
    {{"  #no-build", "green"}, {" Skip building for this goal run.\n", "white"}},
    {{"  #verbose", "green"}, {" Turns on additional status messages.\n", "white"}},
    {{"  #file(<pattern>)", "green"}, {" Add files to modify.", "white"}},
    {{"  #focus(<pattern>)", "green"}, {" Add files for context.", "white"}},
    {{"  #file-focus(<pattern>)", "green"},
     {" Shorthand for both #file and #focus patterns.", "white"}},
    {{"  #ignore(<pattern>)", "green"}, {" Exclude files from consideration.\n", "white"}},
    {{"\n/chat", "green"}, {" to start a conversation with velkor.", "white"}},
    {{"/init", "green"}, {" to initialize the codebase.", "white"}},
    {{"\n/help [command]", "green"},
     {" to display help (optionally for a specific command).", "white"}},
    {{"/quit", "green"}, {" or Ctrl+Q to quit the app.", "white"}},
    {{"\n/login", "green"}, {" to login.", "white"}},
    {{"/logout", "green"}, {" to logout.", "white"}},
    {{"\n/add-funds <amount>", "green"}, {" to add funds to your account.", "white"}},
    {{"/payment-details", "green"}, {" to add or update your payment details.", "white"}},
    {{"/auto-charge <on|off> [charge_amount trigger_balance]", "green"},
     {" to configure auto-charge settings.", "white"}},
    {{"/redeem <credit code>", "green"}, {" to redeem a credit code.", "white"}},
    {{"\n/usage", "green"}, {" to display usage stats for the session.", "white"}},
    {{"/dev-rate [rate]", "green"}, {" to set or view the developer hourly rate.", "white"}},
    {{"/feedback", "green"}, {" to send us feedback.", "white"}},
    {{"\n/auto-commit <on|off>", "green"}, {" to enable/disable automatic commits.", "white"}},
    {{"/linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]", "green"},
     {" to manage linting status and commands for the project.", "white"}},
    {{"/testing <on|off|set|clear|status> [\"test command\"]", "green"},
     {" to manage testing for the project.", "white"}},
    {{"/building <on|off|set|clear|status> [\"build command\"]", "green"},
     {" to manage building configuration for the project.", "white"}},
    {{"\nCtrl+Enter", "green"},
     {" or ", "white"},
     {"Ctrl+S", "green"},
     {" to submit multi-line inputs.", "white"}},
    {{"\nCtrl+R", "green"}, {" to reset velkor.", "white"}},
    {{"\nF2", "green"},
     {" to paste large amounts of text if Ctrl-V is blocked by the terminal.", "white"}},
    {{"\nTIP: You can use ", "white"}, {"/chat", "green"}, {" to ask velkor for help.", "white"}},
    {{"\nDetailed instructions are available at ", "white"}, {"/README.html", "link"}},
    {{"\nT&Cs are available at ", "white"}, {"/TandCs.html", "link"}},
};

// Every test gets its own FakeApp. The ScopedApp is built from that app, so it has to be declared
// after it and is destroyed before it.
class Help : public ::testing::Test {
 protected:
  // The last argument replaces a value inherited from the environment, so the expected links can
  // be spelled out with this host and port.
  void SetUp() override { ::setenv("VELKOR_SITE_URL", "http://site.test:9", 1); }
  FakeApp app;
  ScopedApp scoped{app};
};

// Compares every output call of the screen with the expected texts and styles. Order counts as
// much as content, because the entries are matched by position.
TEST_F(Help, FullScreenCallByCall) {
  // No argument and an empty argument must both give the full screen, not the refusal of an
  // unknown command.
  for (const std::optional<std::string>& arg :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    // Without this the second round would also count the entries of the first.
    app.entries.clear();
    cmd_help(app, arg);
    // Two headings and the 41 rows of SCREEN make 43. The assertion ends the test on another
    // count, before the indexes below could run past the end.
    ASSERT_EQ(app.entries.size(), 43u);
    // The headings are printed as plain strings with a style argument, the rows after them as
    // styled text without one. The checks tell the two forms apart.
    EXPECT_FALSE(app.entries[0].styled.has_value());
    EXPECT_EQ(app.entries[0].text, "\n\nHELP\n");
    EXPECT_EQ(app.entries[0].style, "bold underline");
    EXPECT_EQ(app.entries[1].text, "Commands:\n");
    EXPECT_EQ(app.entries[1].style, "bold");
    for (std::size_t i = 0; i < SCREEN.size(); ++i) {
      // Calls are numbered from 1 in failure messages and the two headings come first, so row 0 is
      // reported as call 3 and read from entry 2.
      SCOPED_TRACE("call " + std::to_string(i + 3));
      const auto& out = app.entries[i + 2];
      ASSERT_TRUE(out.styled.has_value());
      EXPECT_EQ(out.style, "");  // no style argument
      const platform::tui::StyledText& t = *out.styled;
      std::string plain;
      // Offset at which the current piece starts in the styled text, counted in the unit that
      // style_at takes.
      std::size_t at = 0;
      for (const Piece& piece : SCREEN[i]) {
        const bool link = piece.style == "link";
        const std::string shown = link ? "http://site.test:9" + piece.text : piece.text;
        plain += shown;
        // For "/goal" the length is 5: offsets 0 to 4 must be green, and the next piece is checked
        // from offset 5 on.
        const std::size_t len = platform::text::length(shown);
        // Every code point of a piece carries the piece's style, and only a link piece a link.
        for (std::size_t k = at; k < at + len; ++k) {
          const auto style = t.style_at(k);
          // Only the foreground colour is compared, so other attributes of a style can change
          // without failing here.
          EXPECT_EQ(style.fg, platform::tui::parse_style(link ? "blue" : piece.style).fg) << k;
          EXPECT_EQ(style.link, link ? std::optional<std::string>(shown) : std::nullopt) << k;
        }
        at += len;
      }
      // The loop looks only at offsets the expected pieces cover. Comparing the whole text also
      // catches wrong words and anything added after the last piece.
      EXPECT_EQ(t.plain(), plain);
    }
  }
}

// Looks at the spans themselves, where the test above looks at single positions: the address must
// be one unbroken link that neither takes in the words before it nor stops short.
TEST_F(Help, LinksCoverExactlyTheBluePieces) {
  cmd_help(app);
  // Entry indexes from 0: these are the last two of the 43 calls, the rows for the instructions
  // and the terms.
  for (std::size_t call : {41u, 42u}) {
    const auto& t = *app.entries[call].styled;
    std::vector<std::pair<std::size_t, std::size_t>> linked;
    for (const auto& span : t.spans())
      if (span.style.link) linked.emplace_back(span.start, span.end);
    // An address split over two linked spans would pass a check by position, but fails here.
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(linked[0].second, t.length());
    const std::string url =
        call == 41 ? "http://site.test:9/README.html" : "http://site.test:9/TandCs.html";
    EXPECT_EQ(linked[0].second - linked[0].first, url.size());
    EXPECT_EQ(*t.style_at(t.length() - 1).link, url);
  }
}

// Pins how a typed word becomes a look-up key: outer blanks and leading slashes go, letters become
// lower case, and a single slash is put in front. "//GOAL" loses both slashes, turns into "goal"
// and ends as "/goal".
TEST_F(Help, KeyTable) {
  struct Row {
    std::string word;
    std::string key;
  };
  // Blanks or slashes alone leave just "/". The last row has accented capitals, so lowering only
  // the ASCII letters would fail it.
  const std::vector<Row> rows = {{"goal", "/goal"},
                                 {"/goal", "/goal"},
                                 {"//GOAL", "/goal"},
                                 {"  goal  ", "/goal"},
                                 {"GoAl", "/goal"},
                                 {"   ", "/"},
                                 {"///", "/"},
                                 {"/Add-Funds", "/add-funds"},
                                 {"\u00c9T\u00c9", "/\u00e9t\u00e9"}};
  for (const auto& row : rows) EXPECT_EQ(detail::help_key(row.word), row.key) << row.word;
}

// Runs the command against a small reference and compares the complete list of prints, so an extra
// line fails as well as a missing one.
TEST_F(Help, LookUpOfOneCommand) {
  // Only "/goal" can be found. The others stand for an empty text, a key that a lowered word can
  // never equal, and a value that is a number.
  app.command_ref = {
      {"/goal", "Sets a **goal**."}, {"/chat", ""}, {"/Init", "capital key"}, {"/usage", 5}};
  struct Row {
    std::string word;
    std::vector<FakeApp::Print> printed;
  };
  // The refusal names the normalised key, not the word as typed: "NoPe" is reported as "/nope".
  const auto refused = [](const std::string& key) {
    return std::vector<FakeApp::Print>{{"\nCommand '" + key + "' not recognized.", "red"}};
  };
  // A hit prints the key in green first and then the text as markdown. The three spellings of goal
  // must give identical output.
  const std::vector<Row> rows = {
      {"goal", {{"\n/goal", "green"}, {"Sets a **goal**.", "markdown"}}},
      {"//GOAL", {{"\n/goal", "green"}, {"Sets a **goal**.", "markdown"}}},
      {"  goal  ", {{"\n/goal", "green"}, {"Sets a **goal**.", "markdown"}}},
      {"chat", refused("/chat")},  // an empty entry
      {"init", refused("/init")},  // the reference key has capitals
      {"Init", refused("/init")},
      {"usage", refused("/usage")},  // not a text
      {"NoPe", refused("/nope")},
      {"   ", refused("/")},
      {"///", refused("/")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word);
    app.prints.clear();
    cmd_help(app, row.word);
    EXPECT_EQ(app.prints, row.printed);
  }
  // With an empty reference even a word that was found before is refused.
  app.command_ref = Json::object();
  app.prints.clear();
  cmd_help(app, "goal");
  EXPECT_EQ(app.prints, refused("/goal"));
}

// A very long word, and one with an escape sequence, line breaks and a bell, must each end in a
// single print. The wording is left open; only the count and the colour are fixed.
TEST_F(Help, HostileWordsGiveOneRedLine) {
  for (const std::string& word : {std::string(10000, 'x'), std::string("a\x1b[2Jb\r\n\x07")}) {
    app.prints.clear();
    cmd_help(app, word);
    ASSERT_EQ(app.prints.size(), 1u);
    EXPECT_EQ(app.prints[0].style, "red");
  }
}

// The families /help and the README offer are exactly the ones a goal's directive accepts.
TEST_F(Help, ModelFamiliesAreTheOnesTheDirectiveAccepts) {
  // Joins the lower-case member names with "|" and no leading separator. The order of the members
  // matters, since the joined string is searched for as a whole.
  std::string accepted;
  for (const auto family : enums::LlmFamily::members())
    accepted += (accepted.empty() ? "" : "|") + platform::text::lower(family.name());
  cmd_help(app);
  std::string screen;
  // Styled entries keep their words in the styled text, plain ones in the text field, so both are
  // read to rebuild the screen.
  for (const auto& entry : app.entries) screen += entry.styled ? entry.styled->plain() : entry.text;
  EXPECT_NE(screen.find("#llm-family(<" + accepted + ">)"), std::string::npos) << accepted;
  std::ifstream in(velkor::testing::source_dir() / "README.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The README writes the directive in backticks and without angle brackets, unlike the screen. If
  // the file cannot be opened the string stays empty and the check fails.
  EXPECT_NE(readme.find("`#llm-family(" + accepted + ")`"), std::string::npos) << accepted;
}

}  // namespace
}  // namespace velkor::command_handlers::cmd_help
