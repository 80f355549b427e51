#pragma once
// /payment-details: opens the payment service's checkout page to enter or change the saved card.

#include "platform/runtime/runtime.hpp"

namespace velkor::env {
class App;
}

namespace velkor::command_handlers::cmd_payment_details {

platform::runtime::Async<void> cmd_payment_details(env::App& app);

}  // namespace velkor::command_handlers::cmd_payment_details
