#pragma once
// /payment-details: opens the payment service's checkout page to enter or change the saved card.

#include "platform/runtime/runtime.hpp"

namespace velkor::command_handlers::cmd_payment_details {

platform::runtime::Async<void> cmd_payment_details();

}  // namespace velkor::command_handlers::cmd_payment_details
