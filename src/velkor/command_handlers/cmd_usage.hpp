#pragma once
// /usage: the session's tokens and cost, the estimated savings and the account's balance.

#include "platform/runtime/runtime.hpp"

namespace velkor::command_handlers::cmd_usage {

platform::runtime::Async<void> cmd_usage();

}  // namespace velkor::command_handlers::cmd_usage
