// The chat's text rules, its end commands and command refusals, and its seeded context, on the
// recording application (no backend is reached: a row that would send stops at the echo).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"
#include "support/fake_app.hpp"
#include "support/golden.hpp"
#include "support/log_capture.hpp"
#include "velkor/chat/chat_session.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/goal/tree_of.hpp"

namespace velkor {
namespace {

namespace rt = platform::runtime;
namespace text = platform::text;
using enums::InputMode;
using enums::ThinkingLevel;
using Json = nlohmann::ordered_json;
using Print = testing::FakeApp::Print;
using Strings = std::vector<std::string>;

// Checks the chat's text handling by calling its functions directly, and its flow by running
// sessions over scripted answers. Directive parsing is held against hand-written rows and against
// plain regex definitions that serve as the reference. A message that would be sent is stopped by
// making the print of its echo fail, which comes before the balance check. The seeded context is
// built twice on the same application, first bare and then with a README and summaries. The tests
// work on a shared `app`, so the tables clear what a row reads before running it.
constexpr const char* ENDED = "\nChat session ended.";
// Compared as a whole string, so it must match the printed text to the last character, leading
// line break included.
constexpr const char* REFUSAL =
    "\nCommands can only be run in command mode. Please exit chat mode using /end to run "
    "commands.";

class ChatText : public ::testing::Test {
 protected:
  testing::FakeApp app{std::filesystem::current_path()};
  // Declared after `app` because members are built in order and destroyed in reverse: `app` must
  // exist for as long as `scoped` refers to it.
  testing::ScopedApp scoped{app};
};

// The patterns exactly as defined, applied to the whole text.
std::optional<ThinkingLevel> level_by_definition(const std::string& s, Strings* warnings) {
  // The group needs at least one character that is not ")", so "#thinking()" gives no value at
  // all. In "#thinking(   )" the group backs off to a single blank, which the strip below turns
  // into an empty value.
  static const text::Regex pattern(R"re(#thinking\(\s*([^)]+?)\s*\))re", {.ignore_case = true});
  std::optional<ThinkingLevel> level;
  for (const auto& value : pattern.findall(s)) {
    const std::string v = text::strip(value);
    if (v.empty()) continue;
    // The last valid value wins, so fast followed by more gives MORE. An invalid value adds a
    // warning but does not undo an earlier valid one: more followed by turbo stays MORE.
    if (auto found = ThinkingLevel::try_by_name(text::upper(v)))
      level = *found;
    else
      warnings->push_back("\nInvalid #thinking level: " + text::upper(v));
  }
  return level;
}
std::string clean_by_definition(const std::string& s) {
  // Unlike the pattern above, this one also matches empty parentheses, so "#thinking()" is removed
  // although it sets nothing. Invalid values are removed as well.
  static const text::Regex pattern(R"re(#thinking\([^)]*?\))re", {.ignore_case = true});
  // Blanks are stripped at the ends only: "#thinking(fast) a #thinking(more) b" becomes "a  b",
  // with both inner blanks kept.
  return text::strip(pattern.sub("", s));
}

Strings warnings_of(const testing::FakeApp& app) {
  Strings out;
  for (const auto& p : app.prints) {
    // Also catches prints that are not warnings, so the caller must clear `app.prints` before the
    // call it wants to look at.
    EXPECT_EQ(p.style, "yellow");
    out.push_back(p.text);
  }
  return out;
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(ChatText, ThinkingDirectives) {
  // A `level` of nullopt means that no valid directive was found, which is not the same as
  // DEFAULT, a level the user can ask for by name.
  struct Case {
    const char* name;
    std::string message;
    std::optional<ThinkingLevel> level;
    std::string cleaned;
    Strings warnings;
  };
  // In the last row the match starts at the first opening and runs to the first ")". The value is
  // therefore "#thinking(fast", which is no level, and cleaning removes both openings and leaves
  // "x". Without any ")" nothing matches and the text stays whole.
  const std::vector<Case> cases = {
      {"no directive", "  What does main do?  ", std::nullopt, "What does main do?", {}},
      {"only a directive", "#thinking(more)", ThinkingLevel::MORE, "", {}},
      {"capitals with blanks",
       "#THINKING(  fast  ) Explain the loop",
       ThinkingLevel::FAST,
       "Explain the loop",
       {}},
      {"an invalid value",
       "#thinking(slow) Why?",
       std::nullopt,
       "Why?",
       {"\nInvalid #thinking level: SLOW"}},
      {"two values", "#thinking(fast) a #thinking(more) b", ThinkingLevel::MORE, "a  b", {}},
      {"valid then invalid",
       "#thinking(more) x #thinking(turbo)",
       ThinkingLevel::MORE,
       "x",
       {"\nInvalid #thinking level: TURBO"}},
      {"empty parentheses", "#thinking() tell me", std::nullopt, "tell me", {}},
      {"blank parentheses", "#thinking(   ) tell me", std::nullopt, "tell me", {}},
      {"default", "hi #thinking(Default)", ThinkingLevel::DEFAULT, "hi", {}},
      {"two words",
       "#thinking(more please) q",
       std::nullopt,
       "q",
       {"\nInvalid #thinking level: MORE PLEASE"}},
      {"an unclosed opening",
       "#thinking(more and no end",
       std::nullopt,
       "#thinking(more and no end",
       {}},
      {"other goal directives stay",
       "#full-auto #thinking(fast) #file(a.py) go",
       ThinkingLevel::FAST,
       "#full-auto  #file(a.py) go",
       {}},
      {"an opening before a directive",
       "#thinking( #thinking(fast) x",
       std::nullopt,
       "x",
       {"\nInvalid #thinking level: #THINKING(FAST"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // warnings_of() reads the whole print list, so warnings from the row before must go.
    app.prints.clear();
    EXPECT_EQ(chat_session::get_thinking_level(app, c.message), c.level);
    EXPECT_EQ(warnings_of(app), c.warnings);
    // Cleaning gets the raw message as well, so it does not rely on the level having been read
    // first.
    EXPECT_EQ(chat_session::clean_user_message(c.message), c.cleaned);
  }
}

// Small copies of the long shapes: the bounded scan gives what the definitions give.
TEST_F(ChatText, LongShapesEqualTheDefinitions) {
  const std::string prose = repeat("The loop (see main) reads a line and answers it. ", 400);
  // Openings that are not closed are the costly shape: "#thinking(" has 10 characters, so 2000 of
  // them make 20,000 without a match, and a plain search scans on from each one. The "x) " row
  // puts a bracket before them, where it closes nothing. In the row with 500 openings, the final
  // ")" closes the first of them, so the value is one long invalid text.
  const Strings shapes = {
      prose,
      repeat("ask #thinking(more) then #THINKING( fast ) ", 200) + "done",
      repeat("#thinking(", 2000),
      "x) " + repeat("#thinking(", 2000),
      prose + repeat("#thinking(", 500) + " #thinking(more)",
      std::string("caf\xc3\xa9 #thinking(fast) \xff\xfe tail"),
  };
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(i);
    // The reference works on repaired text while the functions get the raw bytes. For the row with
    // \xff\xfe, the results agree only if the functions repair the text themselves.
    const std::string subject = text::repair_utf8(shapes[i]);
    Strings expected_warnings;
    const auto expected = level_by_definition(subject, &expected_warnings);
    app.prints.clear();
    EXPECT_EQ(chat_session::get_thinking_level(app, shapes[i]), expected);
    EXPECT_EQ(warnings_of(app), expected_warnings);
    EXPECT_EQ(chat_session::clean_user_message(shapes[i]), clean_by_definition(subject));
  }
}

TEST(ChatExitCommands, InTheirOrder) {
  // Copied into a vector so that the comparison covers the order as well as the content.
  EXPECT_EQ(Strings(chat_session::exit_commands.begin(), chat_session::exit_commands.end()),
            (Strings{"/end", "/quit", "/exit"}));
}

// ---- the session on the recording application ----

class ChatSession : public ChatText {
 protected:
  // No base call is needed: ChatText adds no set-up of its own, and GoogleTest's default does
  // nothing.
  void SetUp() override {
    app.command_ref = Json{{"/goal", "Run a goal."},
                           {"/help", "Help."},
                           {"/quit", "Quit."},
                           {"/exit", "Exit."},
                           {"/end", "End."}};
  }
  // Runs a session over the scripted inputs.
  void run(Strings inputs) {
    for (auto& i : inputs) app.answers.push_back(std::move(i));
    // Returns once the session has ended, so the inputs or a failing print must end it. The input
    // "cancel" makes the double cancel the wait, as Ctrl+R would.
    rt::run_until_complete(chat_session::chat_session(app));
  }
  bool printed(const std::string& text, const std::string& style) const {
    for (const auto& p : app.prints)
      if (p.text == text && p.style == style) return true;
    return false;
  }
};

// What happens to one submitted text. A text that would be sent fails its echo (the double's
// print), so no row reaches the balance gate.
TEST_F(ChatSession, EndCommandsAndCommandTokens) {
  // REFUSED and IGNORED leave the session waiting for more input, while ENDED and SENT finish it
  // in this table. The enum is scoped, so its ENDED does not clash with the constant of that name.
  enum class Outcome { ENDED, REFUSED, SENT, IGNORED };
  struct Case {
    const char* name;
    std::string input;
    Outcome outcome;
    std::string echo;  // SENT: the message as echoed
    // Has a default so that rows with the normal command table can leave it out.
    bool empty_reference = false;
  };
  // An end command must be the whole text, after trimming and without regard to case. "/end now
  // please" is therefore a message, and it is not refused either, although "/end" is a key of the
  // table. For other keys the first word decides: "/HELP me" is refused, but "run /goal later" is
  // not.
  const std::vector<Case> cases = {
      {"/end", "/end", Outcome::ENDED, ""},
      {"/quit", "/quit", Outcome::ENDED, ""},
      {"/exit", "/exit", Outcome::ENDED, ""},
      {"capitals", "/END", Outcome::ENDED, ""},
      {"padded", "  /Exit \n", Outcome::ENDED, ""},
      {"an end command with more words", "/end now please", Outcome::SENT, "/end now please"},
      {"/quit with more words", "/quit the loop?", Outcome::SENT, "/quit the loop?"},
      {"a command of the reference", "/goal do x", Outcome::REFUSED, ""},
      {"its token in capitals", "/HELP me", Outcome::REFUSED, ""},
      {"a command alone", "/help", Outcome::REFUSED, ""},
      {"an unknown command", "/frobnicate", Outcome::SENT, "/frobnicate"},
      {"a slash alone", "/", Outcome::SENT, "/"},
      {"an empty reference", "/goal do x", Outcome::SENT, "/goal do x", true},
      {"a reference key later in the text", "run /goal later", Outcome::SENT, "run /goal later"},
      {"white space only", " \n\t ", Outcome::IGNORED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.prints.clear();
    // Rows that end early leave "cancel" unread, and the next row would take it as its first
    // input.
    app.answers.clear();
    app.box_calls.clear();
    app.set_input_mode_for_test(InputMode::COMMAND);
    app.command_ref = c.empty_reference ? Json::object()
                                        : Json{{"/goal", "Run."},
                                               {"/help", "Help."},
                                               {"/quit", "Quit."},
                                               {"/exit", "Exit."},
                                               {"/end", "End."}};
    // The echo is the message after a line break, so "/quit the loop?" fails on "\n/quit the
    // loop?". Rows that send nothing get no failing print.
    app.fail_print_on = c.outcome == Outcome::SENT ? std::optional("\n" + c.echo) : std::nullopt;
    testing::LogCapture log;
    // The "cancel" is for rows whose first input leaves the session open; without it they would
    // wait for input.
    run({c.input, "cancel"});
    EXPECT_EQ(app.input_mode, InputMode::COMMAND);
    EXPECT_EQ(app.box_calls.back().call, "enable_input()");
    EXPECT_EQ(printed(REFUSAL, "yellow"), c.outcome == Outcome::REFUSED);
    // The failed echo shows up as this error, so finding it proves that the text was treated as a
    // message to send.
    const bool sent =
        printed("\nAn error occurred in the chat session: print failed: \n" + c.echo, "red");
    EXPECT_EQ(sent, c.outcome == Outcome::SENT);
    // Ended directly: the next scripted input (the cancellation) is never read.
    EXPECT_EQ(app.answers.size(), c.outcome == Outcome::ENDED || sent ? 1U : 0U);
    // Holds for every outcome, since the end notice also follows an error and a cancellation.
    EXPECT_TRUE(printed(ENDED, "yellow"));
    // Every ending empties the history.
    EXPECT_EQ(app.chat_history->size(), 0U);
    // The log line appears just in the rows where the session went on to read "cancel".
    EXPECT_EQ(log.text().find("Chat session cancelled by user (Ctrl+R).") != std::string::npos,
              c.outcome == Outcome::REFUSED || c.outcome == Outcome::IGNORED);
  }
}

TEST_F(ChatSession, GreetsThenEndsOnTheFirstMessage) {
  // Starts from another level, so that DEFAULT at the end shows a reset and not merely an
  // untouched value.
  app.chat_thinking_level = ThinkingLevel::FAST;
  run({"/end"});
  // The whole list is compared: the two greeting prints and the end notice, with no echo for
  // "/end".
  EXPECT_EQ(app.prints,
            (std::vector<Print>{
                {"\nStarting chat session. Submit chat messages with Ctrl+S or Ctrl+Enter. Use "
                 "/end or Ctrl+R to exit.\nYou can vary model thinking using "
                 "#thinking(more|default|fast) in the chat.",
                 "green"},
                {"\nHow can I help? (Press Ctrl+S or Ctrl+Enter to send)", "default"},
                {ENDED, "yellow"}}));
  EXPECT_EQ(app.wait_modes, std::vector<InputMode>{InputMode::CHAT});
  EXPECT_EQ(app.chat_thinking_level, ThinkingLevel::DEFAULT);
  EXPECT_EQ(*app.chat_history, Json::array());
}

TEST_F(ChatSession, ADirectiveAloneSetsTheLevelAndSendsNothing) {
  testing::LogCapture log;
  run({"#thinking(more)", "#thinking(slow)", "cancel"});
  EXPECT_TRUE(printed("\nThinking level set to: MORE", "green"));
  EXPECT_TRUE(printed("\nInvalid #thinking level: SLOW", "yellow"));
  // A turn that asks the model shows a busy message, so an empty list means that neither directive
  // started one.
  EXPECT_EQ(app.busy_messages, Strings{});
  EXPECT_EQ(app.chat_thinking_level, ThinkingLevel::DEFAULT);  // the cancellation ended the chat
  EXPECT_NE(log.text().find("[DEBUG] Chat session cancelled by user (Ctrl+R)."), std::string::npos);
}

TEST_F(ChatSession, AFailingGreetingEndsTheChatCleanly) {
  // Fails the second greeting print, which comes before the first wait for input. That is why the
  // session below needs no scripted answer.
  app.fail_print_on = "\nHow can I help? (Press Ctrl+S or Ctrl+Enter to send)";
  testing::LogCapture log;
  run({});
  EXPECT_TRUE(printed(
      "\nAn error occurred in the chat session: print failed: \nHow can I help? (Press Ctrl+S or "
      "Ctrl+Enter to send)",
      "red"));
  // The double fails on that one text only, so the end notice still gets through.
  EXPECT_TRUE(printed(ENDED, "yellow"));
  EXPECT_EQ(app.input_mode, InputMode::COMMAND);
  EXPECT_EQ(app.box_calls.back().call, "enable_input()");
  EXPECT_NE(log.text().find("[ERROR] Error in chat session: print failed: "), std::string::npos);
}

TEST_F(ChatSession, EndingOutsideChatDoesNothing) {
  // Outside chat mode the call must return before it changes anything, so the level set here has
  // to survive it.
  app.set_input_mode_for_test(InputMode::COMMAND);
  app.chat_thinking_level = ThinkingLevel::MORE;
  chat_session::handle_end_chat_command(app);
  EXPECT_TRUE(app.prints.empty());
  EXPECT_EQ(app.chat_thinking_level, ThinkingLevel::MORE);
  EXPECT_EQ(app.enable_calls, 0);
  // A null history stays null when the chat ends.
  app.set_input_mode_for_test(InputMode::CHAT);
  // Ending the chat normally empties the history in place, so a null one must be checked for
  // before it is touched.
  app.chat_history = nullptr;
  chat_session::handle_end_chat_command(app);
  EXPECT_EQ(app.chat_history, nullptr);
  EXPECT_EQ(app.input_mode, InputMode::COMMAND);
  EXPECT_EQ(app.chat_thinking_level, ThinkingLevel::DEFAULT);
  // The first call added nothing, so this single count belongs to the second call.
  EXPECT_EQ(app.enable_calls, 1);
}

// ---- the seeded context ----

std::string content(const Json& history, std::size_t i, const char* role) {
  EXPECT_EQ(history[i]["role"], role);
  // ordered_json writes its keys as they were inserted, so this pins the role as the first key of
  // the serialised message.
  EXPECT_EQ(history[i].begin().key(), "role");
  return history[i]["content"].get<std::string>();
}

TEST_F(ChatText, SeededContextIsGolden) {
  // Keeps hold of the present list, so that it can still be inspected after prep_chat has put
  // another in its place.
  auto old = app.chat_history;
  // One old entry is enough to tell the cases apart: clearing the old list would give size 0, and
  // seeding into it would give more than 1.
  old->push_back(Json{{"role", "user"}, {"content", "old"}});
  app.chat_thinking_level = ThinkingLevel::FAST;
  // An empty README and no scanned tree select the short forms of the two context blocks, which
  // have golden files of their own.
  app.readme = "";
  rt::run_until_complete(chat_session::prep_chat(app));
  ASSERT_NE(app.chat_history, old);  // a new list; the old one is left as it was
  EXPECT_EQ(old->size(), 1U);
  EXPECT_EQ(app.chat_thinking_level, ThinkingLevel::DEFAULT);
  // Refers to the list made by this first call. The second prep_chat replaces it, so the later
  // checks take a new reference, while `instructions` is a copy and can be compared again.
  const Json& h = *app.chat_history;
  ASSERT_EQ(h.size(), 4U);
  const std::string instructions = content(h, 0, "user");
  EXPECT_EQ(instructions, testing::golden_text("chat_session/instructions.txt", instructions));
  const std::string readme = content(h, 1, "user");
  EXPECT_EQ(readme, testing::golden_text("chat_session/readme_block_empty.txt", readme));
  const std::string no_scan = content(h, 2, "user");
  EXPECT_EQ(no_scan, testing::golden_text("chat_session/codebase_block_no_scan.txt", no_scan));
  EXPECT_EQ(content(h, 3, "assistant"), "How can I help?");

  app.readme = "# velkor\n\nUse /goal.";
  // README.md is in the tree but gets no entry in the map below, so the golden block also covers a
  // file without a summary.
  app.codebase_structure = testing::tree_of({"README.md", "src/main.cpp", "src/util.hpp"});
  auto summaries = std::make_shared<env::SummariesMap>();
  for (const auto& [path, summary] : std::vector<std::pair<std::string, std::string>>{
           {"src/main.cpp", "The entry point."}, {"src/util.hpp", "Small helpers."}}) {
    env::SummaryEntry entry;
    entry.checksum = std::optional<std::string>("c");
    entry.set_data(Json{{"filepath", path},
                        {"short_summary", summary},
                        {"summary", "Detailed: " + summary},
                        {"num_lines", 3}});
    (*summaries)[path] = entry;
  }
  app.codebase_summaries = summaries;
  rt::run_until_complete(chat_session::prep_chat(app));
  const Json& h2 = *app.chat_history;
  ASSERT_EQ(h2.size(), 4U);
  // The instructions must not change with the README or the scan.
  EXPECT_EQ(content(h2, 0, "user"), instructions);
  // The README text has no final line break, yet the closing fence stands on its own line, so the
  // block has to add one.
  EXPECT_EQ(content(h2, 1, "user"),
            "\nYou might be asked questions on how to use the velkor console\napp; use the info "
            "in the README below to answer such questions:\n\n```markdown\n# velkor\n\nUse "
            "/goal.\n```\n");
  const std::string codebase = content(h2, 2, "user");
  EXPECT_EQ(codebase, testing::golden_text("chat_session/codebase_block.txt", codebase));
}

}  // namespace
}  // namespace velkor
