#pragma once
// The input box and the command dispatcher: the three command lists, the dispatch table, and the
// box's interpretation of every key by the application's input mode.

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/tui/tui.hpp"
#include "velkor/command_handlers/command_handlers.hpp"
#include "velkor/utils/commands.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::command_input {

using Lines = std::optional<std::vector<std::string>>;
using Params = std::optional<std::vector<std::string>>;

// How a command runs: finished inside the key handler, or started as a background task.
enum class Kind { AT_ONCE, BACKGROUND };
// What a command receives.
enum class Argument { NONE, FIRST_PARAM, LINES, PARAMS };
// The value handed to a command's function, chosen by its row's Argument: nothing, the first
// parameter, or a list (the submitted lines or the parameters).
using CommandArg = std::variant<std::monostate, std::optional<std::string>,
                                std::optional<std::vector<std::string>>>;

// A command's function, given the dispatcher's application: an ordinary one runs at once, a
// coroutine is a background command.
using CommandFunction =
    std::variant<void (*)(env::App&), void (*)(env::App&, std::optional<std::string>),
                 void (*)(env::App&, Params), platform::runtime::Async<void> (*)(env::App&),
                 platform::runtime::Async<void> (*)(env::App&, std::optional<std::string>),
                 platform::runtime::Async<void> (*)(env::App&, Params)>;

namespace detail {
template <typename R, typename... A>
constexpr Kind kind_of(R (*)(env::App&, A...)) {
  return std::is_void_v<R> ? Kind::AT_ONCE : Kind::BACKGROUND;
}
}  // namespace detail

// One row of the command table; the table is the one place each fact about a command lives.
struct CommandSpec {
  std::string_view command;
  bool needs_login;
  bool single_line;  // Enter may dispatch it
  Argument argument;
  CommandFunction function;
  constexpr Kind kind() const {
    return std::visit([](auto f) { return detail::kind_of(f); }, function);
  }
};

// Every valid command, in the dispatcher's order.
inline constexpr auto COMMAND_TABLE = std::to_array<CommandSpec>({
    {"/init", true, true, Argument::NONE, &command_handlers::cmd_init::cmd_init},
    {"/quit", false, true, Argument::NONE, &command_handlers::handle_quit_command},
    {"/exit", false, true, Argument::NONE, &command_handlers::handle_quit_command},
    {"/help", false, true, Argument::FIRST_PARAM, &command_handlers::cmd_help::cmd_help},
    {"/login", false, true, Argument::LINES, &command_handlers::cmd_login::cmd_login},
    {"/logout", false, true, Argument::NONE, &command_handlers::cmd_logout::cmd_logout},
    {"/usage", true, true, Argument::NONE, &command_handlers::cmd_usage::cmd_usage},
    {"/feedback", true, true, Argument::NONE, &command_handlers::cmd_feedback::cmd_feedback},
    {"/redeem", true, true, Argument::FIRST_PARAM, &command_handlers::cmd_redeem::cmd_redeem},
    {"/payment-details", true, true, Argument::NONE,
     &command_handlers::cmd_payment_details::cmd_payment_details},
    {"/add-funds", true, true, Argument::FIRST_PARAM,
     &command_handlers::cmd_add_funds::cmd_add_funds},
    {"/chat", true, true, Argument::NONE, &command_handlers::cmd_chat::cmd_chat},
    {"/goal", true, true, Argument::NONE, &command_handlers::cmd_goal::cmd_goal},
    {"/auto-charge", true, true, Argument::PARAMS,
     &command_handlers::cmd_auto_charge::cmd_auto_charge},
    {"/dev-rate", false, true, Argument::PARAMS, &command_handlers::cmd_dev_rate::cmd_dev_rate},
    {"/auto-commit", false, true, Argument::PARAMS,
     &command_handlers::cmd_auto_commit::cmd_auto_commit},
    {"/linting", false, true, Argument::PARAMS, &command_handlers::cmd_linting::cmd_linting},
    {"/testing", false, true, Argument::PARAMS, &command_handlers::cmd_testing::cmd_testing},
    {"/building", false, true, Argument::PARAMS, &command_handlers::cmd_building::cmd_building},
});

namespace detail {
constexpr bool any_row(const CommandSpec&) {
  return true;
}
constexpr bool login_row(const CommandSpec& row) {
  return row.needs_login;
}
constexpr bool single_line_row(const CommandSpec& row) {
  return row.single_line;
}
template <bool (*Keep)(const CommandSpec&)>
consteval std::size_t count_rows() {
  std::size_t n = 0;
  for (const auto& row : COMMAND_TABLE) n += Keep(row) ? 1 : 0;
  return n;
}
// The names of the table's rows that Keep selects, in the table's order.
template <bool (*Keep)(const CommandSpec&)>
consteval auto command_names() {
  std::array<std::string_view, count_rows<Keep>()> names{};
  std::size_t i = 0;
  for (const auto& row : COMMAND_TABLE)
    if (Keep(row)) names[i++] = row.command;
  return names;
}
}  // namespace detail

inline constexpr auto VALID_COMMANDS = detail::command_names<detail::any_row>();
inline constexpr auto LOGIN_REQUIRED_COMMANDS = detail::command_names<detail::login_row>();
// The commands Enter may dispatch: a list of its own, today every command.
inline constexpr auto SINGLE_LINE_COMMANDS = detail::command_names<detail::single_line_row>();

using AtOnceHandler = std::function<void(env::App&, CommandArg)>;
using BackgroundHandler = std::function<platform::runtime::Async<void>(env::App&, CommandArg)>;
// Of the row's kind: an at-once handler is called, a background one gives the coroutine that
// background_task starts.
using Handler = std::variant<AtOnceHandler, BackgroundHandler>;
struct CommandRow {
  std::string_view command;
  bool needs_login;
  Kind kind;
  Argument argument;
  Handler handler;
};
// COMMAND_TABLE with each function bound to the handler of its kind.
const std::vector<CommandRow>& dispatch_table();

namespace detail {
// Puts `handler` in the place of the function `command` runs and gives back the one it replaced,
// so a caller can observe what dispatch passes; it must be of the row's kind.
Handler replace_handler(std::string_view command, Handler handler);
// The one report of a command that an ordinary error ended, at once or as a task: the log line
// "Command {} failed: {}" with the trace, and "\nAn error occurred while running <command>:
// <error>" in red. Call it inside the handler that caught `error`.
void report_command_failure(env::App& app, const std::string& command, const std::exception& error);
}  // namespace detail

bool is_valid_command(std::string_view command);
bool is_login_required(std::string_view command);
bool is_single_line_command(std::string_view command);

// Runs or starts `command` (lower-case, with its slash). False only for a command that is not
// valid; a command refused for want of a login counts as handled. `open_quote`: the command line
// left a quote open (utils::command_line_open_quote() while a command runs at once).
bool dispatch_command(env::App& app, const std::string& command, Lines lines = std::nullopt,
                      Params params = std::nullopt, bool open_quote = false);

inline constexpr std::array<std::string_view, 4> SUBMIT_KEYS = {"ctrl+j", "ctrl+s", "ctrl+enter",
                                                                "ctrl+return"};

// What a key does to the output pane: a page up or down, or back to the end, following it again.
enum class OutputScroll { PAGE_UP, PAGE_DOWN, TO_END };
// Shift+PageUp and Shift+PageDown page the output pane; plain PageUp and PageDown do so only when
// the input box has no rows out of view (`box_scrolls` false), else they are the box's; Ctrl+End
// goes back to the end. The keys the box edits or selects with (Shift with the arrows, Home, End)
// are never among them.
std::optional<OutputScroll> output_scroll_of(std::string_view key, bool box_scrolls);

// The input box: a multi-line text area whose keys mean what the input mode says.
class CommandInput : public platform::tui::TextArea {
 public:
  CommandInput(std::string id, env::App& app);
  std::vector<std::string_view> type_names() const override {
    return {"CommandInput", "TextArea", "Widget"};
  }

  void _on_key(platform::tui::KeyEvent& event) override;
  void handle_picker(platform::tui::KeyEvent& event);
  void handle_enter(platform::tui::KeyEvent& event);
  void handle_ctrl_enter(platform::tui::KeyEvent& event);

  // F2 is taken by the key handler and pasted by the application's asynchronous handler (the
  // clipboard runs a helper program): true once per F2 that asked for a paste.
  bool take_paste_request();
  platform::runtime::Async<void> paste_clipboard();

 private:
  bool future_pending() const;
  // Dispatches, turning an ordinary failure of a command that runs at once into a red line.
  bool dispatch_guarded(const std::string& command, Lines lines,
                        const utils::ParsedCommand& parsed);
  // Up in an empty goal box: the last goal, with the cursor where it was.
  void recall_last_goal(platform::tui::KeyEvent& event);
  // Ctrl+Enter in command mode: the first line names the command, the rest is its text.
  void submit_command(platform::tui::KeyEvent& event, const std::string& trimmed);
  // Command-mode text that names no command: the red not-recognised line; the text stays as it
  // is and the key adds nothing to it.
  void refuse_unrecognised(platform::tui::KeyEvent& event);
  // Ctrl+Enter while a prompt waits: the box's text answers it.
  void answer_prompt(platform::tui::KeyEvent& event, const std::string& trimmed,
                     bool back_to_command_mode);

  env::App& app_;
  bool paste_requested_ = false;
};

}  // namespace velkor::command_input
