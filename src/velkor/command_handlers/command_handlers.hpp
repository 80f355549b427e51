#pragma once
// The command package's initialiser: it loads every command module and holds the quit
// operation. Ordinary functions run at once; coroutine functions are started as background tasks
// by the dispatcher.

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "velkor/command_handlers/cmd_add_funds.hpp"
#include "velkor/command_handlers/cmd_auto_charge.hpp"
#include "velkor/command_handlers/cmd_auto_commit.hpp"
#include "velkor/command_handlers/cmd_building.hpp"
#include "velkor/command_handlers/cmd_chat.hpp"
#include "velkor/command_handlers/cmd_dev_rate.hpp"
#include "velkor/command_handlers/cmd_feedback.hpp"
#include "velkor/command_handlers/cmd_goal.hpp"
#include "velkor/command_handlers/cmd_help.hpp"
#include "velkor/command_handlers/cmd_init.hpp"
#include "velkor/command_handlers/cmd_linting.hpp"
#include "velkor/command_handlers/cmd_login.hpp"
#include "velkor/command_handlers/cmd_logout.hpp"
#include "velkor/command_handlers/cmd_payment_details.hpp"
#include "velkor/command_handlers/cmd_redeem.hpp"
#include "velkor/command_handlers/cmd_testing.hpp"
#include "velkor/command_handlers/cmd_usage.hpp"

namespace velkor::env {
class App;
}

namespace velkor::command_handlers {

template <typename T = void>
using Async = platform::runtime::Async<T>;
using Params = std::optional<std::vector<std::string>>;

// Ends the application: running tasks are cancelled, the terminal restored; status 0, or the
// application's quit outcome while a goal-file run with "exit" waits for its goal.
void handle_quit_command(env::App& app);

}  // namespace velkor::command_handlers
