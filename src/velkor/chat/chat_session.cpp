#include "velkor/chat/chat_session.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/ask_model.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/backend/analytics.hpp"
#include "velkor/backend/balance.hpp"
#include "velkor/codebase/render_codebase.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/enums.hpp"

namespace velkor::chat_session {

namespace runtime = platform::runtime;
namespace logging = platform::runtime::logging;
namespace text = platform::text;
namespace model_call = ai::model_call;
using enums::InputMode;
using enums::ThinkingLevel;
using Json = nlohmann::ordered_json;

namespace detail {
// One model turn: the reply, or none and why there is none.
struct Turn {
  std::optional<std::string> reply;
  std::string cause;
};
// respond_to_user's turn, with the cause of a failure kept for the user. Raises only Cancelled.
platform::runtime::Async<Turn> take_turn(env::App& app, std::string user_message);
}  // namespace detail

namespace {

constexpr std::string_view GREETING =
    "\nStarting chat session. Submit chat messages with Ctrl+S or Ctrl+Enter. Use /end or Ctrl+R "
    "to exit.\nYou can vary model thinking using #thinking(more|default|fast) in the chat.";
constexpr std::string_view PROMPT = "\nHow can I help? (Press Ctrl+S or Ctrl+Enter to send)";
constexpr std::string_view REFUSAL =
    "\nCommands can only be run in command mode. Please exit chat mode using /end to run "
    "commands.";
constexpr std::string_view REPLY_CANCELLED =
    "\nReply cancelled. Send another message, or /end to leave the chat.";
constexpr std::string_view ENDED = "\nChat session ended.";
constexpr std::string_view APOLOGY = "Sorry, I couldn't generate a response. Please try again.";
constexpr std::string_view EMPTY_REPLY = "the model's reply was empty";
constexpr std::string_view OPENING = "How can I help?";

constexpr std::string_view INSTRUCTIONS =
    "\n- You are velkor, a helpful coding assistant, and your role is to hold a conversation with "
    "the user.\n\n"
    "- You have tools that help you answer questions about the user's codebase.\n\n"
    "- You must not modify files or take any other action of that kind.\n\n"
    "- When the user asks you to modify files or take such an action, tell them to use the `/goal` "
    "command instead.\n\n"
    "- Focus on being a conversational partner.\n\n"
    "- Use fetch_summaries to understand files quickly, and view_file only when you need a deeper "
    "understanding of a file.\n\n"
    "- Summaries may lack some functions, classes or variables, because a summary is incomplete or "
    "missing; then find what you need with shell commands such as grep, through the `safe_shell` "
    "tool.\n\n"
    "- When appropriate, answer in Markdown, so that your answer is clear and legible.";

Json message(std::string_view role, std::string content) {
  Json m = Json::object();
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

const text::Regex& level_pattern() {
  static const text::Regex pattern(R"re(#thinking\(\s*([^)]+?)\s*\))re",
                                   {.ignore_case = true, .validated_utf = true});
  return pattern;
}

const text::Regex& directive_pattern() {
  static const text::Regex pattern(R"re(#thinking\([^)]*?\))re",
                                   {.ignore_case = true, .validated_utf = true});
  return pattern;
}

// Both patterns end at a ")" and cannot cross one, so no match reaches past the last ")": the
// patterns only see the text up to it, which keeps a paste full of unclosed openings linear.
// Invalid UTF-8 is repaired first, so the patterns may skip their own checks.
struct Subject {
  std::string repaired;
  std::string_view head;  // up to and including the last ")"
  std::string_view tail;  // the rest
  explicit Subject(std::string_view s) {
    if (!text::is_valid_utf8(s)) {
      repaired = text::repair_utf8(s);
      s = repaired;
    }
    const std::size_t close = s.rfind(')');
    const std::size_t cut = close == std::string_view::npos ? 0 : close + 1;
    head = s.substr(0, cut);
    tail = s.substr(cut);
  }
};

bool is_exit_command(std::string_view lowered) {
  return std::find(exit_commands.begin(), exit_commands.end(), lowered) != exit_commands.end();
}

// A command of the reference typed as a message; the end commands are handled before this.
bool is_refused_command(const env::App& app, const std::string& message) {
  if (!message.starts_with('/')) return false;
  const Json& ref = app.command_ref;
  if (!ref.is_object() || ref.empty()) return false;
  const std::vector<std::string> words = text::split(message);
  if (words.empty()) return false;
  const std::string token = text::lower(words.front());
  return ref.contains(token) && !is_exit_command(token);
}

// The ending of an end command or Ctrl+R, without the mode check.
void end_session(env::App& app) {
  app.leave_prompt();
  if (app.chat_history) app.chat_history = std::make_shared<Json>(Json::array());
  app.chat_thinking_level = ThinkingLevel::DEFAULT;
  app.print(ENDED, "yellow");
  app.enable_input();
}

// What became of one message's reply.
struct Outcome {
  enum Kind { REPLIED, FAILED, CANCELLED } kind;
  std::string text;  // the reply, or the cause of the failure
};

// The reply to one message as a task of its own, so that Ctrl+R can cancel its model call. A
// cancelled or failed turn takes back what it added to the history, the user's message first, so
// that the message sent again is there once. A cancellation of the session itself cancels the
// reply too and passes on.
// A turn as the application's reply task holds it: the reply, or empty text and the cause.
runtime::Async<std::string> reply_task(env::App& app, std::string message,
                                       std::shared_ptr<std::string> cause) {
  detail::Turn turn = co_await detail::take_turn(app, std::move(message));
  if (turn.reply) co_return std::move(*turn.reply);
  *cause = std::move(turn.cause);
  co_return std::string();
}

runtime::Async<Outcome> reply_or_not(env::App& app, std::string message) {
  const std::shared_ptr<Json> history = app.chat_history;
  const std::size_t before = history && history->is_array() ? history->size() : 0;
  const auto cause = std::make_shared<std::string>();
  runtime::Task<std::string> task =
      runtime::spawn(reply_task(app, std::move(message), cause), "chat reply");
  app.chat_reply_task = task;
  Outcome outcome{Outcome::CANCELLED, {}};
  try {
    std::string reply = co_await task.join();
    outcome = reply.empty() ? Outcome{Outcome::FAILED, *cause}
                            : Outcome{Outcome::REPLIED, std::move(reply)};
  } catch (const runtime::Cancelled&) {
    // Whose cancellation it was is told below, outside the handler.
  }
  app.chat_reply_task.reset();
  if (outcome.kind == Outcome::CANCELLED && !task.cancelled()) {
    // The session's own cancellation, not the reply's.
    task.cancel();
    throw runtime::Cancelled{};
  }
  if (outcome.kind != Outcome::REPLIED && history && history->is_array() &&
      history->size() > before)
    history->erase(history->begin() + static_cast<std::ptrdiff_t>(before), history->end());
  co_return outcome;
}

}  // namespace

std::optional<ThinkingLevel> get_thinking_level(env::App& app, std::string_view message) {
  const Subject subject(message);
  std::optional<ThinkingLevel> level;
  for (const auto& match : level_pattern().finditer(subject.head)) {
    const std::string value = text::strip(match.group(1).value_or(""));
    if (value.empty()) continue;
    const std::string name = text::upper(value);
    if (auto found = ThinkingLevel::try_by_name(name)) {
      level = *found;
    } else {
      app.print("\nInvalid #thinking level: " + name, "yellow");
    }
  }
  return level;
}

std::string clean_user_message(std::string_view message) {
  const Subject subject(message);
  std::string cleaned = directive_pattern().sub("", subject.head);
  cleaned += subject.tail;
  return text::strip(cleaned);
}

void handle_end_chat_command(env::App& app) {
  if (app.input_mode != InputMode::CHAT) return;
  end_session(app);
}

runtime::Async<void> prep_chat(env::App& app) {
  app.chat_history = std::make_shared<Json>(Json::array());
  app.chat_thinking_level = ThinkingLevel::DEFAULT;
  Json& history = *app.chat_history;
  history.push_back(message("user", std::string(INSTRUCTIONS)));
  history.push_back(message(
      "user",
      "\nYou might be asked questions on how to use the velkor console\napp; use the info in the "
      "README below to answer such questions:\n\n```markdown\n" +
          app.readme + "\n```\n"));
  const env::SummariesMap no_summaries;
  const std::string listing = render_codebase::render_codebase(
      app.codebase_structure, app.codebase_summaries ? *app.codebase_summaries : no_summaries);
  history.push_back(
      message("user", "\nHere's some context to help answer questions regarding the codebase:\n\n" +
                          listing + "\n"));
  history.push_back(message("assistant", std::string(OPENING)));
  co_return;
}

namespace detail {
runtime::Async<Turn> take_turn(env::App& app, std::string user_message) {
  if (!app.chat_history) app.chat_history = std::make_shared<Json>(Json::array());
  // The turn keeps the list it was given, even if the application's pointer is replaced.
  const std::shared_ptr<Json> history = app.chat_history;
  try {
    model_call::ModelParams params;
    params.messages = history;
    params.tools = std::vector<std::string>{"fetch_summaries", "view_file", "safe_shell"};
    params.use_generic = true;
    const std::vector<Json> replies = co_await ai::ask_model::ask_model(
        ai::llm::get_llm_models(enums::LlmPurpose::CHAT, app.chat_thinking_level),
        std::move(user_message), &params);
    const Json& first = model_call::first_reply(replies);
    // Only a non-empty text is a reply; anything else is the apology, with nothing appended.
    if (first.is_string() && !first.get_ref<const std::string&>().empty()) {
      std::string reply = first.get<std::string>();
      history->push_back(message("assistant", reply));
      co_return Turn{std::move(reply), {}};
    }
    co_return Turn{std::nullopt, std::string(EMPTY_REPLY)};
  } catch (const std::exception& e) {
    logging::exception("Error during chat AI call: {}", e.what());
    co_return Turn{std::nullopt, e.what()};
  }
}
}  // namespace detail

runtime::Async<std::string> respond_to_user(env::App& app, std::string user_message) {
  detail::Turn turn = co_await detail::take_turn(app, std::move(user_message));
  co_return turn.reply ? std::move(*turn.reply) : std::string(APOLOGY);
}

runtime::Async<void> chat_session(env::App& app) {
  bool is_chat_prepped = false;
  // A message that could not be sent goes back into the box, to be sent again.
  std::string unsent;
  try {
    app.enter_chat();
    app.print(GREETING, "green");
    app.print(PROMPT);
    while (app.input_mode == InputMode::CHAT) {
      app.enable_input();
      if (!unsent.empty()) app.set_input_text(std::exchange(unsent, {}));
      const std::string submitted = text::strip(co_await app.wait_for_input());
      if (submitted.empty()) continue;
      if (!is_chat_prepped) {
        co_await prep_chat(app);
        is_chat_prepped = true;
      }
      if (is_exit_command(text::lower(submitted))) {
        handle_end_chat_command(app);
        continue;
      }
      if (is_refused_command(app, submitted)) {
        app.print(REFUSAL, "yellow");
        continue;
      }
      if (auto level = get_thinking_level(app, submitted)) {
        app.chat_thinking_level = *level;
        app.print("\nThinking level set to: " + std::string(level->name()), "green");
      }
      std::string cleaned = clean_user_message(submitted);
      if (cleaned.empty()) continue;
      app.print("\n" + cleaned, "blue");
      app.disable_input("Thinking");
      const balance::Gate gate = co_await balance::balance_gate(app);
      if (gate == balance::Gate::UNKNOWN) {
        // The gate has said why; the chat stays open with the message ready to send again.
        unsent = submitted;
        continue;
      }
      if (gate == balance::Gate::TOO_LOW) {
        balance::report_stop(app, gate);
        analytics::track_low_balance(app.user_id);
        app.back_to_command_mode();
        app.set_input_text(submitted);
        co_return;
      }
      const Outcome outcome = co_await reply_or_not(app, std::move(cleaned));
      if (outcome.kind == Outcome::CANCELLED) {
        app.print(REPLY_CANCELLED, "yellow");
        continue;
      }
      app.print("");
      if (outcome.kind == Outcome::FAILED) {
        // As after a balance failure: the cause is named, and the message waits in the box.
        app.print(APOLOGY, "markdown");
        app.print("\nCause: " + outcome.text, "red");
        unsent = submitted;
        continue;
      }
      app.print(outcome.text, "markdown");
    }
  } catch (const runtime::Cancelled&) {
    handle_end_chat_command(app);
    logging::debug("Chat session cancelled by user (Ctrl+R).");
  } catch (const std::exception& e) {
    // Left in chat input the box would dispatch no command again: show the error, end the chat.
    logging::exception("Error in chat session: {}", e.what());
    app.print("\nAn error occurred in the chat session: " + std::string(e.what()), "red");
    if (app.input_mode == InputMode::CHAT) {
      end_session(app);
    } else {
      app.back_to_command_mode();
    }
  }
}

}  // namespace velkor::chat_session
