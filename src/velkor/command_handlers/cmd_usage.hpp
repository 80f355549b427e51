#pragma once
// /usage: the session's tokens and cost, the estimated savings and the account's balance.

#include "platform/runtime/runtime.hpp"

namespace velkor::env {
class App;
}

namespace velkor::command_handlers::cmd_usage {

platform::runtime::Async<void> cmd_usage(env::App& app);

}  // namespace velkor::command_handlers::cmd_usage
