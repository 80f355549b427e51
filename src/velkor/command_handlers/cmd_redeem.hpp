#pragma once
// /redeem <credit code>: turns a credit code into account credit.

#include <optional>
#include <string>

#include "platform/runtime/runtime.hpp"

namespace velkor::env {
class App;
}

namespace velkor::command_handlers::cmd_redeem {

platform::runtime::Async<void> cmd_redeem(env::App& app, std::optional<std::string> credit_code);

}  // namespace velkor::command_handlers::cmd_redeem
