#pragma once
// The input box and the command dispatcher: the three command lists, the dispatch table, and the
// box's interpretation of every key by the application's input mode.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/tui/tui.hpp"
#include "velkor/env.hpp"

namespace velkor::command_input {

using Lines = std::optional<std::vector<std::string>>;
using Params = std::optional<std::vector<std::string>>;

inline constexpr std::array<std::string_view, 19> VALID_COMMANDS = {
    "/init",        "/quit",     "/exit",
    "/help",        "/login",    "/usage",
    "/feedback",    "/redeem",   "/payment-details",
    "/add-funds",   "/logout",   "/goal",
    "/auto-charge", "/dev-rate", "/auto-commit",
    "/chat",        "/linting",  "/testing",
    "/building"};
inline constexpr std::array<std::string_view, 9> LOGIN_REQUIRED_COMMANDS = {
    "/init",      "/usage", "/feedback",    "/redeem", "/payment-details",
    "/add-funds", "/goal",  "/auto-charge", "/chat"};
// The commands Enter may dispatch: a list of its own, today the same nineteen.
inline constexpr std::array<std::string_view, 19> SINGLE_LINE_COMMANDS = VALID_COMMANDS;

// How a command runs: finished inside the key handler, or started as a background task.
enum class Kind { AT_ONCE, BACKGROUND };
// What a command receives.
enum class Argument { NONE, FIRST_PARAM, LINES, PARAMS };
// The value handed to a command's function, chosen by its row's Argument: nothing, the first
// parameter, or a list (the submitted lines or the parameters).
using CommandArg = std::variant<std::monostate, std::optional<std::string>,
                                std::optional<std::vector<std::string>>>;
using AtOnceHandler = std::function<void(CommandArg)>;
using BackgroundHandler = std::function<platform::runtime::Async<void>(CommandArg)>;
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
// One row per valid command, in the dispatcher's order.
const std::vector<CommandRow>& dispatch_table();

namespace detail {
// Puts `handler` in the place of the function `command` runs and gives back the one it replaced,
// so a caller can observe what dispatch passes; it must be of the row's kind.
Handler replace_handler(std::string_view command, Handler handler);
}  // namespace detail

bool is_valid_command(std::string_view command);
bool is_login_required(std::string_view command);
bool is_single_line_command(std::string_view command);

// Runs or starts `command` (lower-case, with its slash). False only for a command that is not
// valid; a command refused for want of a login counts as handled.
bool dispatch_command(env::App& app, const std::string& command, Lines lines = std::nullopt,
                      Params params = std::nullopt);

inline constexpr std::array<std::string_view, 4> SUBMIT_KEYS = {"ctrl+j", "ctrl+s", "ctrl+enter",
                                                                "ctrl+return"};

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
  bool dispatch_guarded(const std::string& command, Lines lines, Params params);

  env::App& app_;
  bool paste_requested_ = false;
};

}  // namespace velkor::command_input
