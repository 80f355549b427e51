#pragma once
// /add-funds <amount>: charges the saved card, or opens the payment service's checkout page for
// the amount when no card is saved.

#include <optional>
#include <string>

#include "platform/runtime/runtime.hpp"

namespace velkor::env {
class App;
}

namespace velkor::command_handlers::cmd_add_funds {

platform::runtime::Async<void> cmd_add_funds(env::App& app, std::optional<std::string> amount_str);

}  // namespace velkor::command_handlers::cmd_add_funds
