#pragma once
// The command package's initialiser: one function per slash command, and the quit operation.
// Ordinary functions run at once; coroutine functions are started as background tasks by the
// dispatcher. A command whose module is not built yet says so in yellow.

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "velkor/command_handlers/cmd_add_funds.hpp"
#include "velkor/command_handlers/cmd_auto_charge.hpp"
#include "velkor/command_handlers/cmd_auto_commit.hpp"
#include "velkor/command_handlers/cmd_building.hpp"
#include "velkor/command_handlers/cmd_dev_rate.hpp"
#include "velkor/command_handlers/cmd_linting.hpp"
#include "velkor/command_handlers/cmd_payment_details.hpp"
#include "velkor/command_handlers/cmd_redeem.hpp"
#include "velkor/command_handlers/cmd_testing.hpp"
#include "velkor/command_handlers/cmd_usage.hpp"

namespace velkor::command_handlers {

template <typename T = void>
using Async = platform::runtime::Async<T>;
using Params = std::optional<std::vector<std::string>>;

// Ends the application: running tasks are cancelled, the terminal restored, status 0.
void handle_quit_command();

Async<void> cmd_init();
void cmd_help(std::optional<std::string> target_command);
Async<void> cmd_login(std::optional<std::vector<std::string>> lines);
void cmd_logout();
Async<void> cmd_feedback();
Async<void> cmd_chat();
Async<void> cmd_goal();

namespace detail {
// The yellow line of a command that is not built yet.
void not_available(std::string_view command);
}  // namespace detail

}  // namespace velkor::command_handlers
