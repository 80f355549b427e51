#pragma once
// /help: the fixed help screen, or one command's reference text from the README.

#include <optional>
#include <string>
#include <string_view>

namespace velkor::env {
class App;
}

namespace velkor::command_handlers::cmd_help {

// Without a word (none or "") the full screen; otherwise "/<word>" (stripped, leading slashes
// dropped, lower-cased) looked up in the application's command_ref.
void cmd_help(env::App& app, std::optional<std::string> target_command = std::nullopt);

namespace detail {
// The look-up key of a word: "/" and the word stripped, without leading "/", lower-cased.
std::string help_key(std::string_view word);
}  // namespace detail

}  // namespace velkor::command_handlers::cmd_help
