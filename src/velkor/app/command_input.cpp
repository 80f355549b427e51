/*
 * Turns key presses in the input box into command runs, prompt answers or output scrolling.
 * _on_key picks a handler by key and input mode; in command mode the text is parsed and goes
 * through dispatch_guarded to dispatch_command, which checks the name and the login before run
 * finds the row, picks the argument and calls the handler or starts it as a task. Prompts, the
 * picker and chat instead set the result of the application's input_future, and only while it is
 * pending. A handler that returns without prevent_default leaves the key to the text area.
 */
#include "velkor/app/command_input.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/backend/analytics.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/utils/background_tasks.hpp"
#include "velkor/utils/commands.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::command_input {
namespace text = platform::text;
namespace logging = platform::runtime::logging;
using enums::InputMode;
using platform::tui::KeyEvent;

namespace {

constexpr std::string_view NOT_RECOGNISED =
    "\nCommand not recognised. Type '/help' for a list of commands.";

template <std::size_t N>
bool member(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::optional<std::string> first_param(const Params& params) {
  if (!params || params->empty()) return std::nullopt;
  return params->front();
}

bool is_submit_key(std::string_view key) {
  return member(SUBMIT_KEYS, key);
}

// A command function bound to the uniform handler of its kind: ordinary functions run at once,
// coroutine functions are background commands. The parameter type picks the argument out.
template <typename R, typename... A>
Handler bind_command(R (*function)(env::App&, A...)) {
  static_assert(sizeof...(A) <= 1);
  auto call = [function](env::App& app, CommandArg arg) -> R {
    if constexpr (sizeof...(A) == 0) {
      return function(app);
    } else {
      // The pack holds exactly one type here, so std::get names the variant alternative to take.
      // Nothing checks it against the row at compile time: a row whose Argument yields another
      // type throws std::bad_variant_access when the command runs. LINES and PARAMS share a type,
      // so mixing up those two raises nothing.
      return function(app, std::get<std::decay_t<A>...>(std::move(arg)));
    }
  };
  if constexpr (std::is_void_v<R>) {
    return AtOnceHandler(std::move(call));
  } else {
    return BackgroundHandler(std::move(call));
  }
}

// Built on the first call. The table is handed out mutable because replace_handler swaps handlers
// in place; dispatch_table gives the same object as const.
std::vector<CommandRow>& rows() {
  static std::vector<CommandRow> table = [] {
    std::vector<CommandRow> out;
    for (const auto& spec : COMMAND_TABLE) {
      out.push_back({spec.command, spec.needs_login, spec.kind(), spec.argument,
                     std::visit([](auto f) { return bind_command(f); }, spec.function)});
    }
    return out;
  }();
  return table;
}

CommandRow& row_of(std::string_view command) {
  for (auto& row : rows())
    if (row.command == command) return row;
  throw platform::runtime::ValueError("Not a command: " + std::string(command));
}

// The row decides which input is passed on; the others are dropped. Sent by Enter, a LINES command
// such as /login gets nullopt; by a submit key it gets the lines, the command's own line first. An
// absent or empty parameter list gives a FIRST_PARAM command nullopt.
CommandArg argument_of(const CommandRow& row, Lines lines, Params params) {
  switch (row.argument) {
    case Argument::FIRST_PARAM:
      return first_param(params);
    case Argument::LINES:
      return lines;
    case Argument::PARAMS:
      return params;
    case Argument::NONE:
      break;
  }
  return std::monostate{};
}

// A background command whose ordinary error nobody awaits would only reach the log: report it as
// the at-once boundary does. A cancellation passes.
platform::runtime::Async<void> reported(env::App& app, std::string command,
                                        platform::runtime::Async<void> body) {
  // The await must sit inside the try, because the body's exception surfaces there, possibly after
  // run has returned. The command is a by-value parameter so that the coroutine keeps its own copy
  // beyond the key handler's local string.
  try {
    co_await std::move(body);
  } catch (const std::exception& e) {
    detail::report_command_failure(app, command, e);
  }
}

void run(env::App& app, const std::string& command, Lines lines, Params params, bool open_quote) {
  const CommandRow& row = row_of(command);
  CommandArg arg = argument_of(row, std::move(lines), std::move(params));
  // The row's kind and the handler's alternative both follow from whether the function returns
  // void, so std::get matches in either branch. The scope object carries open_quote for just as
  // long as the at-once call lasts.
  if (row.kind == Kind::AT_ONCE) {
    const utils::CommandLineScope line(open_quote);
    return std::get<AtOnceHandler>(row.handler)(app, std::move(arg));
  }
  utils::background_task(
      reported(app, command, std::get<BackgroundHandler>(row.handler)(app, std::move(arg))),
      command);
}

}  // namespace

const std::vector<CommandRow>& dispatch_table() {
  return rows();
}

namespace detail {
Handler replace_handler(std::string_view command, Handler handler) {
  CommandRow& row = row_of(command);
  bool background = std::holds_alternative<BackgroundHandler>(handler);
  // run picks the alternative by row.kind, so a handler of the other kind would make its std::get
  // throw later; refusing it here keeps the two in step.
  if (background != (row.kind == Kind::BACKGROUND))
    throw platform::runtime::ValueError("A handler of another kind for " + std::string(command));
  return std::exchange(row.handler, std::move(handler));
}

void report_command_failure(env::App& app, const std::string& command,
                            const std::exception& error) {
  logging::log_exception(logging::Level::ERROR, std::current_exception(), "Command {} failed: {}",
                         command, error.what());
  app.print("\nAn error occurred while running " + command + ": " + error.what(), "red");
}
}  // namespace detail

std::optional<OutputScroll> output_scroll_of(std::string_view key, bool box_scrolls) {
  if (key == "shift+pageup" || (key == "pageup" && !box_scrolls)) return OutputScroll::PAGE_UP;
  if (key == "shift+pagedown" || (key == "pagedown" && !box_scrolls))
    return OutputScroll::PAGE_DOWN;
  if (key == "ctrl+end") return OutputScroll::TO_END;
  return std::nullopt;
}

bool is_valid_command(std::string_view command) {
  return member(VALID_COMMANDS, command);
}
bool is_login_required(std::string_view command) {
  return member(LOGIN_REQUIRED_COMMANDS, command);
}
bool is_single_line_command(std::string_view command) {
  return member(SINGLE_LINE_COMMANDS, command);
}

bool dispatch_command(env::App& app, const std::string& command, Lines lines, Params params,
                      bool open_quote) {
  if (!is_valid_command(command)) {
    app.print(NOT_RECOGNISED, "red");
    return false;
  }
  if (is_login_required(command) && !app.is_logged_in()) {
    app.print("\nYou must be logged in before you can run the " + command +
                  " command. Log in using /login",
              "red");
    // True although nothing ran: the key handlers clear the box on true, so the refused command's
    // text goes too.
    return true;
  }
  // Counted before the run, so a command that then fails is tracked as well, while unknown and
  // refused ones are not.
  analytics::track_command(command, app.user_id);
  run(app, command, std::move(lines), std::move(params), open_quote);
  return true;
}

// ---- the input box ----

CommandInput::CommandInput(std::string id, env::App& app) : TextArea(std::move(id)), app_(app) {}

// A future that is done must not be given a second result, so each set_result in this class asks
// here first.
bool CommandInput::future_pending() const {
  return app_.input_future.has_value() && !app_.input_future->done();
}

bool CommandInput::take_paste_request() {
  return std::exchange(paste_requested_, false);
}

void CommandInput::_on_key(KeyEvent& event) {
  const std::string& key = event.key;
  // The order of the tests below matters: scrolling keys work even in the picker, F2 is an
  // ordinary key there, and the picker test comes before Enter and the submit keys because a
  // picker consumes whatever key is left.
  InputMode mode = app_.input_mode;
  // The output pane's keys go on to the application, in every mode.
  if (output_scroll_of(key, !shows_all_rows())) {
    event.prevent_default();
    return;
  }
  if (key == "f2" && mode != InputMode::PICKER) {
    paste_requested_ = true;
    event.prevent_default();
    return;
  }
  if (key == "up" && mode == InputMode::WAITING_FOR_GOAL && text().empty()) {
    return recall_last_goal(event);
  }
  if (mode == InputMode::PICKER) return handle_picker(event);
  if (key == "enter") return handle_enter(event);
  if (is_submit_key(key)) {
    app_.follow_output();
    return handle_ctrl_enter(event);
  }
}

void CommandInput::recall_last_goal(KeyEvent& event) {
  std::string goal = utils::load_last_goal();
  if (!goal.empty()) {
    auto cursor = this->cursor();
    set_text(goal);
    set_cursor(cursor);
  }
  event.prevent_default();
}

void CommandInput::handle_picker(KeyEvent& event) {
  std::string key = text::lower(event.key);
  // A key outside picker_keys answers nothing and does not leave the prompt, but it is consumed
  // and the box is emptied all the same.
  if (std::find(app_.picker_keys.begin(), app_.picker_keys.end(), key) != app_.picker_keys.end()) {
    if (future_pending()) app_.input_future->set_result(key);
    app_.leave_prompt();
  }
  set_text("");
  event.prevent_default();
}

// A background command's own error does not come through here: it ends in reported, and this
// returns true once the task is started.
bool CommandInput::dispatch_guarded(const std::string& command, Lines lines,
                                    const utils::ParsedCommand& parsed) {
  try {
    return dispatch_command(app_, command, std::move(lines), parsed.params, parsed.open_quote);
  } catch (const std::exception& e) {
    // A command that runs at once failed inside the key handler: report it, keep the text.
    detail::report_command_failure(app_, command, e);
    return false;
  }
}

void CommandInput::handle_enter(KeyEvent& event) {
  InputMode mode = app_.input_mode;
  std::string current = text();
  if (mode == InputMode::CHAT) {
    // Tested on the unstripped text: "/end" followed by a line break counts as a message being
    // written, so Enter is left to the box instead of ending the chat.
    if (current.find('\n') != std::string::npos) return;
    std::string word = text::lower(text::strip(current));
    // The future gets the stripped, lower-cased word, so " /END " arrives as "/end". Without a
    // pending future, Enter stays an ordinary key.
    if ((word == "/end" || word == "/quit" || word == "/exit") && future_pending()) {
      app_.follow_output();
      app_.input_future->set_result(word);
      set_text("");
      event.prevent_default();
    }
    return;
  }
  // In the text and goal prompts Enter is left to the box, and the submit keys send the answer.
  if (mode != InputMode::COMMAND) return;
  const std::string trimmed = text::strip(current);
  // Only a command can be sent from here: a line break would only hide the mistake, so text that
  // names no command is answered as the submit keys answer it, and kept for mending.
  if (trimmed.empty()) return;
  auto parsed = utils::parse_command(trimmed);
  if (!parsed || !is_valid_command(text::lower(parsed->command))) {
    app_.follow_output();
    return refuse_unrecognised(event);
  }
  std::string command = text::lower(parsed->command);
  if (!is_single_line_command(command)) return;
  app_.follow_output();
  // Dispatch says false here only for a command that failed: it keeps its text, unbroken.
  if (dispatch_guarded(command, std::nullopt, *parsed)) set_text("");
  event.prevent_default();
}

void CommandInput::handle_ctrl_enter(KeyEvent& event) {
  InputMode mode = app_.input_mode;
  std::string trimmed = text::strip(text());
  if (mode == InputMode::COMMAND) return submit_command(event, trimmed);
  if (mode == InputMode::WAITING_FOR_TEXT || mode == InputMode::WAITING_FOR_GOAL) {
    return answer_prompt(event, trimmed, true);
  }
  if (mode == InputMode::CHAT) return answer_prompt(event, trimmed, false);
}

void CommandInput::submit_command(KeyEvent& event, const std::string& trimmed) {
  if (trimmed.empty()) return;
  // Stripped text that is not empty gives at least one line, which lines.front() relies on. Only
  // that first line is parsed: "/help" with "more" on the next line gives the command /help and
  // the lines {"/help", "more"}.
  std::vector<std::string> lines = text::splitlines(trimmed);
  std::string first = text::strip(lines.front());
  auto parsed = utils::parse_command(first);
  if (!parsed || !is_valid_command(text::lower(parsed->command))) {
    return refuse_unrecognised(event);
  }
  std::string command = text::lower(parsed->command);
  if (dispatch_guarded(command, lines, *parsed)) {
    set_text("");
  }
  event.prevent_default();
}

void CommandInput::refuse_unrecognised(KeyEvent& event) {
  app_.print(NOT_RECOGNISED, "red");
  event.prevent_default();
}

void CommandInput::answer_prompt(KeyEvent& event, const std::string& trimmed,
                                 bool back_to_command_mode) {
  // With nothing waiting, the text stays and the key is not consumed. Otherwise even an empty box
  // answers, with an empty string.
  if (!future_pending()) return;
  app_.input_future->set_result(trimmed);
  set_text("");
  if (back_to_command_mode) app_.leave_prompt();
  event.prevent_default();
}

platform::runtime::Async<void> CommandInput::paste_clipboard() {
  std::optional<std::string> clip = co_await platform::misc::clipboard_paste();
  if (!clip) {
    app_.print("\nClipboard functionality is not available.", "yellow");
    co_return;
  }
  if (clip->empty()) co_return;
  // text() is read after the await, so what was typed while the clipboard was fetched is kept. The
  // clip goes at the end of the text, wherever the cursor was.
  std::string combined = text() + *clip;
  set_text(combined);
  // Row 0, at the new text's length, clamped to the end of that row.
  std::size_t column = text::length(combined);
  // With "ab" in the box and a clip of "cd", a line break and "efgh", the length is 9 but row 0 is
  // "abcd", so the cursor goes to column 4.
  column = std::min(column, lines().front().size());
  set_cursor({0, column});
}

}  // namespace velkor::command_input
