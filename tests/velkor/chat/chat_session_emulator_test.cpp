// Chat sessions against the in-process backend emulator: real HTTP, the real model layer and its
// tools, the real balance gate and analytics, on the recording application fed by its scripted
// input queue.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "support/golden.hpp"
#include "support/log_capture.hpp"
#include "velkor/chat/chat_session.hpp"
#include "velkor/command_handlers/command_test_support.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/goal/tree_of.hpp"

namespace velkor {
namespace {

namespace rt = platform::runtime;
using enums::InputMode;
using enums::ThinkingLevel;
using Json = nlohmann::ordered_json;
using Print = testing::FakeApp::Print;
using Strings = std::vector<std::string>;
using testing::emulator;

// Runs whole chat sessions over scripted input and checks both ends: the model requests the
// emulator recorded, and what the application double printed, logged and put back in the box. The
// fixture queues the answers, runs the session to its end and drains leftover tasks before a test
// reads the records. Replies come from lanes picked by a piece of the prompt, so a lane has to be
// in place before the session that needs it. The tests that cancel something drive the session by
// hand inside one loop run, because they must act while it is waiting.
constexpr const char* ENDED = "\nChat session ended.";
constexpr const char* APOLOGY = "Sorry, I couldn't generate a response. Please try again.";

// Asks the emulator anew on every call, so the result grows while a session runs; a test can poll
// it to see that a request has arrived.
Json turns() {
  return testing::emulator_requests("functions.generic_proxy");
}
// The result points into `record`, so the record must outlive it. Tests keep the records in a
// named local, or use the result within the same statement when the record is a temporary.
const Json& messages_of(const Json& record) {
  return record["payload"]["call_params"]["messages"];
}
// ordered_json keeps the keys as inserted and compares objects in that order, so a message equals
// this one only with role first, content second and nothing more.
Json msg(const char* role, const std::string& content) {
  return Json{{"role", role}, {"content", content}};
}
// The roles of a message list, "assistant+tools" for an assistant message with tool calls.
Strings roles_of(const Json& messages) {
  Strings out;
  for (const auto& m : messages) {
    // A message without a role becomes "?", so a comparison of roles fails with a readable list
    // instead of an exception.
    std::string role = m.value("role", "?");
    // The presence of the key is enough. A user message, an assistant message with tool calls and
    // a tool message give {"user", "assistant+tools", "tool"}.
    if (m.contains("tool_calls")) role += "+tools";
    out.push_back(role);
  }
  return out;
}

// A test may call run() more than once: `app` keeps its prints, waits and box calls between
// sessions, so a test that looks at a later session alone clears the prints first.
class ChatTurns : public testing::SignedInCommand {
 protected:
  void SetUp() override {
    // GoogleTest calls just this override, so the base set-up must be called by hand. It goes
    // first because the lines below use the project and the application.
    SignedInCommand::SetUp();
    testing::TempProject::write(project.root() / "hello.txt", "hello there\n");
    // The keys decide what counts as a command: "/goal do x" is refused while "/goal" is listed
    // and is sent as a message once the table is empty.
    app.command_ref = Json{{"/goal", "Run a goal."},
                           {"/help", "Help."},
                           {"/quit", "Quit."},
                           {"/exit", "Exit."},
                           {"/end", "End."}};
  }

  // A chat reply for messages that contain `prompt`.
  void lane(const std::string& prompt, Json steps) {
    // The steps answer successive matching requests, one step each. With a status 500 followed by
    // a text, the first request fails and the next one gets the text.
    emulator().add_model_lane(
        {{"proxy", "generic_proxy"},
         {"match", {{"kind", "tools"}, {"format", ""}, {"prompt_contains", prompt}}},
         {"steps", std::move(steps)}});
  }
  void run(Strings inputs) {
    // The inputs are appended, so answers left over from an earlier session would be read before
    // these.
    for (auto& i : inputs) app.answers.push_back(std::move(i));
    // Returns when the session has ended, so the inputs must lead to an end. Once the queue is
    // empty the session waits on `input_future`, which nothing here would complete.
    rt::run_until_complete(chat_session::chat_session(app));
    // Tasks the session left behind are finished here, before the test looks at what was recorded.
    testing::drain_tasks();
  }
  std::vector<Print> prints_from(const std::string& text) const {
    // The first match wins, and everything after it is returned. Comparing that tail with a full
    // list also proves that nothing else was printed later; a missing text gives an empty list,
    // which fails the comparison.
    for (std::size_t i = 0; i < app.prints.size(); ++i)
      if (app.prints[i].text == text) return {app.prints.begin() + i, app.prints.end()};
    return {};
  }
  bool printed(const std::string& text, const std::string& style) const {
    // Text and style must both match exactly. The position is not checked, so tests that care
    // about order use prints_from() instead.
    for (const auto& p : app.prints)
      if (p.text == text && p.style == style) return true;
    return false;
  }
};

TEST_F(ChatTurns, FirstRequestCarriesTheSeededContext) {
  lane("What is in hello.txt", {{{"text", "It holds **one** greeting."}}});
  // The blanks around the question are there to be stripped: the message sent and the echo below
  // both lack them.
  run({"  What is in hello.txt?  ", "/end"});
  const Json records = turns();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["payload"]["llm_family"], "OPENROUTER");
  EXPECT_EQ(records[0]["payload"]["call_type"], "create");
  const Json& m = messages_of(records[0]);
  // Three user messages of context, the assistant's greeting and the question make five.
  ASSERT_EQ(m.size(), 5U);
  EXPECT_EQ(m[0], msg("user", testing::golden_text("chat_session/instructions.txt",
                                                   m[0]["content"].get<std::string>())));
  EXPECT_EQ(m[1], msg("user", testing::golden_text("chat_session/readme_block_empty.txt",
                                                   m[1]["content"].get<std::string>())));
  EXPECT_EQ(m[2], msg("user", testing::golden_text("chat_session/codebase_block_no_scan.txt",
                                                   m[2]["content"].get<std::string>())));
  EXPECT_EQ(m[3], msg("assistant", "How can I help?"));
  EXPECT_EQ(m[4], msg("user", "What is in hello.txt?"));
  Strings tools;
  for (const auto& t : records[0]["payload"]["call_params"]["tools"])
    tools.push_back(t["function"]["name"]);
  // The whole list is compared in order, so a tool that is added, dropped or moved shows up here.
  EXPECT_EQ(tools, (Strings{"fetch_summaries", "view_file", "safe_shell"}));
  EXPECT_EQ(prints_from("\nWhat is in hello.txt?"),
            (std::vector<Print>{{"\nWhat is in hello.txt?", "blue"},
                                {"", "default"},
                                {"It holds **one** greeting.", "markdown"},
                                {ENDED, "yellow"}}));
  EXPECT_EQ(app.busy_messages, Strings{"Thinking"});
  EXPECT_EQ(app.input_mode, InputMode::COMMAND);
  // Looks at the last box call, so enabling the box must be the final thing done to it, not just
  // something that happened on the way.
  EXPECT_EQ(app.box_calls.back().call, "enable_input()");
  EXPECT_EQ(*app.chat_history, Json::array());
}

TEST_F(ChatTurns, LaterTurnsCarryTheEarlierOnesAndTheirToolRounds) {
  app.codebase_structure = testing::tree_of({"hello.txt"});
  // Two steps for one typed message: the first reply asks for the tool, and the second answers
  // after the tool result has been sent back.
  lane("What is in hello.txt",
       {{{"tool_calls", {{{"name", "view_file"}, {"arguments", {{"filepath", "hello.txt"}}}}}}},
        {{"text", "A greeting."}}});
  lane("And in French", {{{"text", "Bonjour."}}});
  run({"What is in hello.txt?", "And in French?", "/end"});
  const Json records = turns();
  // Two typed messages make three requests, since the tool round costs the first turn a second
  // one.
  ASSERT_EQ(records.size(), 3U);
  // The tool round: the second request answers the tool call with the file.
  const Json& round = messages_of(records[1]);
  EXPECT_EQ(roles_of(round),
            (Strings{"user", "user", "user", "assistant", "user", "assistant+tools", "tool"}));
  EXPECT_NE(round.back()["content"].get<std::string>().find("hello there"), std::string::npos);
  const Json& later = messages_of(records[2]);
  EXPECT_EQ(roles_of(later), (Strings{"user", "user", "user", "assistant", "user",
                                      "assistant+tools", "tool", "assistant", "user"}));
  // Entries 0 to 3 are the seeded context, 4 is the first question, and 5 and 6 are the tool
  // round, so the answer sits at 7 and the next question at 8.
  EXPECT_EQ(later[7], msg("assistant", "A greeting."));
  EXPECT_EQ(later[8], msg("user", "And in French?"));
  EXPECT_TRUE(printed("A greeting.", "markdown"));
  EXPECT_TRUE(printed("Bonjour.", "markdown"));
}

// A failed turn shows the apology and its cause, and hands the message back to the box; sent
// again, it is in the conversation once.
TEST_F(ChatTurns, FailedAndEmptyTurnsGiveTheApologyAndTheCause) {
  // No lane matches "Nobody answers this", so that turn fails at every model it tries. This lane
  // gives the other message an empty reply the first time and a text the second.
  lane("An empty one", {{{"text", ""}}, {{"text", "Fine."}}});
  testing::LogCapture log;
  run({"Nobody answers this", "An empty one", "An empty one", "/end"});
  const Json records = turns();
  ASSERT_GE(records.size(), 3U);
  // The last two records are the two sends of "An empty one"; the rest belong to the first
  // message. Five records would give three tries. The check above keeps this unsigned subtraction
  // from wrapping.
  const std::size_t tried = records.size() - 2;  // every model of the failed turn
  EXPECT_GT(tried, 1U);
  EXPECT_NE(log.text().find("[ERROR] Error during chat AI call: "), std::string::npos);
  std::vector<std::string> causes;
  std::size_t apologies = 0;
  for (std::size_t i = 0; i < app.prints.size(); ++i) {
    const Print& p = app.prints[i];
    if (p.text == APOLOGY && p.style == "markdown") ++apologies;
    if (p.text.starts_with("\nCause: ")) {
      EXPECT_EQ(p.style, "red");
      // Guards the i - 1 below, which would wrap at 0 because the index is unsigned.
      ASSERT_GT(i, 0U);
      EXPECT_EQ(app.prints[i - 1].text, APOLOGY);
      causes.push_back(p.text);
    }
  }
  EXPECT_EQ(apologies, 2U);
  ASSERT_EQ(causes.size(), 2U);
  // This cause comes from the failing call, so the test asks just for some text after the prefix.
  // The cause of an empty reply is fixed and is compared whole.
  EXPECT_GT(causes[0].size(), std::string("\nCause: ").size());
  EXPECT_EQ(causes[1], "\nCause: the model's reply was empty");
  EXPECT_EQ(app.input_texts, (Strings{"Nobody answers this", "An empty one"}));
  // Four waits: three messages and the "/end". A failed turn goes back to waiting in chat mode
  // like any other.
  EXPECT_EQ(app.wait_modes, std::vector<InputMode>(4, InputMode::CHAT));
  // Every model of the failed turn was asked with the message once.
  for (std::size_t i = 0; i < tried; ++i)
    EXPECT_EQ(roles_of(messages_of(records[i])),
              (Strings{"user", "user", "user", "assistant", "user"}))
        << i;
  // The message sent again is there once, and neither failed message stayed.
  const Json& last = messages_of(records.back());
  // A message left behind by either failure would add a further "user" to this list.
  EXPECT_EQ(roles_of(last), (Strings{"user", "user", "user", "assistant", "user"}));
  EXPECT_EQ(last.back(), msg("user", "An empty one"));
  EXPECT_TRUE(printed("Fine.", "markdown"));
}

// The first model fails and the next answers: the history holds the message once, then the
// reply, and the next turn is sent so.
TEST_F(ChatTurns, AFallbackTurnKeepsTheMessageOnce) {
  lane("Fall back", {{{"status", 500}, {"error", "the first model is down"}},
                     {{"text", "From the second model."}}});
  lane("Next", {{{"text", "Again."}}});
  run({"Fall back", "Next", "/end"});
  const Json records = turns();
  // Two requests for the first message, the failed one and its fallback, then one for the second
  // message.
  ASSERT_EQ(records.size(), 3U);
  // The fallback sends the very same list, so trying another model must not append the message
  // again.
  EXPECT_EQ(messages_of(records[1]), messages_of(records[0]));
  EXPECT_EQ(roles_of(messages_of(records[2])),
            (Strings{"user", "user", "user", "assistant", "user", "assistant", "user"}));
  EXPECT_EQ(messages_of(records[2])[4], msg("user", "Fall back"));
  EXPECT_EQ(messages_of(records[2])[5], msg("assistant", "From the second model."));
  EXPECT_TRUE(printed("From the second model.", "markdown"));
}

// A balance that cannot be read is not a low one: the gate says why, the chat stays open, and
// the message waits in the box to be sent again.
TEST_F(ChatTurns, AnUnreadableBalanceKeepsTheMessageAndTheChat) {
  // The rule applies to one request: the first balance read is dropped, and the read for the
  // message sent again gets its answer.
  emulator().add_rule({{"match", {{"route", "documents.get"}}}, {"drop", true}, {"times", 1}});
  lane("hello", {{{"text", "Hi."}}});
  run({"hello", "hello", "/end"});
  ASSERT_FALSE(app.styled.empty());
  const std::string why = app.styled.front().plain();
  // rfind with position 0 can match just at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(why.rfind("\nCould not check your balance: ", 0), 0U) << why;
  EXPECT_NE(why.find(". Try again, or check your connection."), std::string::npos) << why;
  EXPECT_FALSE(printed("\nInsufficient balance, unable to continue.", "red"));
  EXPECT_EQ(app.input_texts, Strings{"hello"});
  EXPECT_EQ(app.wait_modes,
            (std::vector<InputMode>{InputMode::CHAT, InputMode::CHAT, InputMode::CHAT}));
  ASSERT_EQ(turns().size(), 1U);  // the second send went through
  EXPECT_TRUE(printed("Hi.", "markdown"));
  // The low balance case records an event, so an empty list shows that the failed read was not
  // counted as one.
  EXPECT_TRUE(testing::analytics_events().empty());
}

// Ctrl+R during a reply cancels its model call: the chat waits for the next message, and the
// unanswered message leaves the history.
TEST_F(ChatTurns, CancellingTheReplyKeepsTheChatOpen) {
  // Stalls one request, which keeps the first reply pending until it is cancelled. The message
  // "after" then reaches its lane as usual.
  emulator().add_rule(
      {{"match", {{"route", "functions.generic_proxy"}}}, {"stall", true}, {"times", 1}});
  lane("after", {{{"text", "Answered."}}});
  // Just the first message is queued. Later the session has to wait on `input_future`, and the
  // test completes that by hand.
  app.answers.push_back("stalls");
  std::size_t history_before = 0, history_after = 0;
  // The lambda is a temporary that lives until the full statement ends, so its captures stay valid
  // while run_until_complete drives the coroutine.
  rt::run_until_complete([&]() -> rt::Async<void> {
    auto task = utils::background_task(chat_session::chat_session(app));
    // Polls for up to 3000 times 10 ms, about 30 seconds. The reply task must exist and its
    // request must have reached the emulator, so that the cancel hits a call in flight.
    for (int i = 0; i < 3000 && !(app.chat_reply_task && turns().size() == 1); ++i)
      co_await rt::sleep(0.01);
    history_before = app.chat_history->size();
    if (app.chat_reply_task) app.chat_reply_task->cancel();
    // An input future that is not done means that the session is waiting for input again. The
    // history is read after that, when the cancelled turn has been cleared away.
    for (int i = 0; i < 3000 && !(app.input_future && !app.input_future->done()); ++i)
      co_await rt::sleep(0.01);
    history_after = app.chat_history->size();
    EXPECT_EQ(app.input_mode, InputMode::CHAT);
    if (app.input_future) app.input_future->set_result("after");
    // Waits for the reply before "/end" is given, so that the second turn completes.
    for (int i = 0; i < 3000 && !printed("Answered.", "markdown"); ++i) co_await rt::sleep(0.01);
    if (app.input_future) app.input_future->set_result("/end");
    co_await task.join();
  }());
  EXPECT_EQ(history_before, 5U);  // seeded, and the message on its way
  EXPECT_EQ(history_after, 4U);
  EXPECT_TRUE(
      printed("\nReply cancelled. Send another message, or /end to leave the chat.", "yellow"));
  const Json records = turns();
  // The stalled request is recorded too, so the reply to "after" is the second record, and its
  // list holds no trace of "stalls".
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(roles_of(messages_of(records[1])),
            (Strings{"user", "user", "user", "assistant", "user"}));
  EXPECT_EQ(messages_of(records[1]).back(), msg("user", "after"));
  EXPECT_FALSE(app.chat_reply_task.has_value());
  EXPECT_EQ(app.prints.back(), (Print{ENDED, "yellow"}));
}

TEST_F(ChatTurns, ADirectiveChangesTheModelRoute) {
  // Both questions contain "Which model", so this one lane serves them in turn.
  lane("Which model", {{{"text", "A bigger one."}}, {{"text", "The first one."}}});
  run({"#thinking(more) Which model?", "Which model now?", "/end"});
  const Json records = turns();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0]["payload"]["llm_family"], "OPENAI");
  EXPECT_EQ(records[1]["payload"]["llm_family"], "OPENAI");  // the level holds for the session
  EXPECT_EQ(messages_of(records[0]).back(), msg("user", "Which model?"));
  EXPECT_EQ(prints_from("\nThinking level set to: MORE"),
            (std::vector<Print>{{"\nThinking level set to: MORE", "green"},
                                {"\nWhich model?", "blue"},
                                {"", "default"},
                                {"A bigger one.", "markdown"},
                                {"\nWhich model now?", "blue"},
                                {"", "default"},
                                {"The first one.", "markdown"},
                                {ENDED, "yellow"}}));
  // MORE lasts through both turns, and ending the session puts the default back.
  EXPECT_EQ(app.chat_thinking_level, ThinkingLevel::DEFAULT);
}

TEST_F(ChatTurns, ACommandIsRefusedUnlessTheReferenceIsEmpty) {
  run({"/goal do x", "/end"});
  EXPECT_TRUE(turns().empty());
  EXPECT_TRUE(
      printed("\nCommands can only be run in command mode. Please exit chat mode using "
              "/end to run commands.",
              "yellow"));
  app.prints.clear();
  app.command_ref = Json::object();
  lane("/goal x", {{{"text", "Use the goal command outside the chat."}}});
  // "/end" still ends the session with an empty table, so the end commands do not depend on the
  // reference.
  run({"/goal x", "/end"});
  ASSERT_EQ(turns().size(), 1U);
  EXPECT_EQ(messages_of(turns()[0]).back(), msg("user", "/goal x"));
  EXPECT_TRUE(printed("Use the goal command outside the chat.", "markdown"));
}

TEST_F(ChatTurns, ALowBalanceEndsTheChatAndKeepsItsState) {
  // The reset comes before the new sign-in, which gives the user a balance of zero.
  testing::reset_emulator();
  sign_in({{"balance", 0.0}});
  app.app_config = Json{{"balance", {{"auto_charge", false}}}};
  // No "/end" is queued: the balance gate ends this session itself.
  run({"#thinking(more) hello"});
  EXPECT_TRUE(turns().empty());
  EXPECT_TRUE(printed("\nInsufficient balance, unable to continue.", "red"));
  // This end differs from the usual one: it prints no end notice and keeps the level and the
  // history.
  EXPECT_FALSE(printed(ENDED, "yellow"));
  ASSERT_FALSE(app.styled.empty());  // the gate's own explanation
  EXPECT_NE(app.styled.back().plain().find("Use /add-funds to add credit."), std::string::npos);
  EXPECT_EQ(app.input_mode, InputMode::COMMAND);
  EXPECT_EQ(app.box_calls.back().call, "enable_input()");
  // The box gets the text as typed, directive included, not the cleaned message.
  EXPECT_EQ(app.input_texts, Strings{"#thinking(more) hello"});  // the message is not lost
  EXPECT_EQ(app.chat_thinking_level, ThinkingLevel::MORE);
  // The message that was turned away is taken out again, which leaves the four seeded entries.
  EXPECT_EQ(app.chat_history->size(), 4U);  // the seeded context stays
  const Json events = testing::analytics_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["name"], "vc_low_balance");
  EXPECT_EQ(events[0]["user_id"], "u1");

  // The next session seeds again, at the default level.
  emulator().put_document("billing/u1", {{"fields", {{"balance", {{"doubleValue", 50.0}}}}}});
  lane("hello again", {{{"text", "Hi."}}});
  run({"hello again", "/end"});
  ASSERT_EQ(turns().size(), 1U);
  // At MORE the request goes to OPENAI, as the directive test shows, so OPENROUTER here proves
  // that the kept level was reset.
  EXPECT_EQ(turns()[0]["payload"]["llm_family"], "OPENROUTER");
  // Four fresh context messages and the new one. Seeding on top of the kept history would give
  // nine.
  EXPECT_EQ(messages_of(turns()[0]).size(), 5U);
}

TEST_F(ChatTurns, AnErrorInsideTheSessionEndsItCleanly) {
  // `fail_print_on` names the one text whose print fails, and nullopt lets every print through.
  // `error` is the message expected after the fixed prefix, on the screen and in the log.
  struct Case {
    const char* name;
    Json app_config;
    std::optional<std::string> fail_print_on;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the gate raises", Json{{"balance", {{"trigger_balance", "abc"}}}}, std::nullopt,
       "The balance setting 'trigger_balance' must be a number"},
      {"the echo fails", Json::object(), "\nhello", "print failed: \nhello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.prints.clear();
    app.app_config = c.app_config;
    // Set for every case, so that a failing print from one row cannot leak into another.
    app.fail_print_on = c.fail_print_on;
    testing::LogCapture log;
    // The directive moves the level away from the default, so the check below sees a real reset.
    // It is stripped before the echo, which is why the failing print is "\nhello".
    run({"#thinking(fast) hello"});
    EXPECT_TRUE(turns().empty());
    // The tail holds exactly the error and the end notice, in that order.
    EXPECT_EQ(prints_from("\nAn error occurred in the chat session: " + c.error),
              (std::vector<Print>{{"\nAn error occurred in the chat session: " + c.error, "red"},
                                  {ENDED, "yellow"}}));
    EXPECT_NE(log.text().find("[ERROR] Error in chat session: " + c.error), std::string::npos);
    EXPECT_EQ(app.input_mode, InputMode::COMMAND);
    EXPECT_EQ(app.box_calls.back().call, "enable_input()");
    EXPECT_EQ(app.chat_thinking_level, ThinkingLevel::DEFAULT);
    EXPECT_EQ(*app.chat_history, Json::array());
  }
}

// Ctrl+R cancels the pending input future; the session ends and the cancellation stays inside.
TEST_F(ChatTurns, CtrlRWhileWaitingEndsTheChat) {
  lane("hello", {{{"text", "Hi."}}});
  app.answers.push_back("hello");
  testing::LogCapture log;
  std::size_t history_while_waiting = 0;
  // Starts as true, so the expectation below fails unless the coroutine gets as far as setting it.
  bool cancelled = true;
  // One loop run: it returns only once nothing waits, so the cancel happens inside it.
  rt::run_until_complete([&]() -> rt::Async<void> {
    auto task = utils::background_task(chat_session::chat_session(app));
    for (int i = 0; i < 1000 && !(app.input_future && !app.input_future->done()); ++i)
      co_await rt::sleep(0.01);
    if (app.input_future) {
      history_while_waiting = app.chat_history->size();
      // Cancels the input future and not the session's task, so the session itself must catch the
      // cancellation.
      app.input_future->cancel();
    }
    co_await task.join();
    // Read after the join: false means that the session returned normally instead of passing the
    // cancellation on.
    cancelled = task.cancelled();
  }());
  EXPECT_EQ(history_while_waiting, 6U);  // seeded, the message, the reply
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(app.prints.back(), (Print{ENDED, "yellow"}));
  EXPECT_EQ(*app.chat_history, Json::array());
  EXPECT_EQ(app.input_mode, InputMode::COMMAND);
  EXPECT_EQ(app.box_calls.back().call, "enable_input()");
  EXPECT_NE(log.text().find("[DEBUG] Chat session cancelled by user (Ctrl+R)."), std::string::npos);
}

}  // namespace
}  // namespace velkor
