#pragma once
// The command package's initialiser: one function per slash command, and the quit operation.
// Ordinary functions run at once; coroutine functions are started as background tasks by the
// dispatcher. A command whose module is not built yet says so in yellow.

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"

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
Async<void> cmd_usage();
Async<void> cmd_feedback();
Async<void> cmd_redeem(std::optional<std::string> credit_code);
Async<void> cmd_payment_details();
Async<void> cmd_add_funds(std::optional<std::string> amount_str);
Async<void> cmd_chat();
Async<void> cmd_goal();
void cmd_auto_charge(Params params);
void cmd_dev_rate(Params params);
void cmd_auto_commit(Params params);
void cmd_linting(Params linting_args);
void cmd_testing(Params testing_args);
void cmd_building(Params building_args);

namespace detail {
// The yellow line of a command that is not built yet.
void not_available(std::string_view command);
}  // namespace detail

}  // namespace velkor::command_handlers
