#pragma once
// The chat mode: a conversation with the models about the project and about using velkor. The
// models get read-only tools; the history is the application's own list, extended in place.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.hpp"
#include "velkor/core/enums.hpp"

namespace velkor::env {
class App;
}

namespace velkor::chat_session {

// The texts that end a chat, compared with the lower-cased message.
inline constexpr std::array<std::string_view, 3> exit_commands{"/end", "/quit", "/exit"};

// Runs one chat until it ends by an end command, Ctrl+R, a balance refusal or an error; the input
// box is then back in command mode and enabled. Cancellation ends the chat and is not passed on.
platform::runtime::Async<void> chat_session(env::App& app);

// Resets the history and the thinking level, then seeds the history with the instructions, the
// README block, the codebase block and the assistant's opening. Awaits nothing.
platform::runtime::Async<void> prep_chat(env::App& app);

// One model turn for the cleaned message: the reply, or the apology when there is none. Raises
// only Cancelled.
platform::runtime::Async<std::string> respond_to_user(env::App& app, std::string user_message);

// Ends the chat when the input mode is CHAT; does nothing otherwise.
void handle_end_chat_command(env::App& app);

// The text without its #thinking(...) directives, trimmed.
std::string clean_user_message(std::string_view text);

// The level of the last valid #thinking(...) directive, or none; prints a warning for each
// invalid value.
std::optional<enums::ThinkingLevel> get_thinking_level(env::App& app, std::string_view text);

}  // namespace velkor::chat_session
