#pragma once
// The prepaid credit account: balance reads, the usage debit, the saved-card check, payments,
// credit codes, and the gate before paid work with its automatic top-up. Failures come back as
// none, false or a failed result with a log line; cancellation always passes.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::balance {

using Json = nlohmann::ordered_json;
template <typename T = void>
using Async = platform::runtime::Async<T>;

// A missing user id or token (none) is never sent: the operation fails inside its guard.
using MaybeText = std::optional<std::string>;

// The balance of billing/<user_id> in dollars, or none (with a log line) when it cannot be read.
Async<std::optional<double>> get_user_balance(MaybeText user_id, MaybeText id_token);
// Debits `cost` and records the transaction; the new balance, the balance read before when a
// write failed, or none when the balance could not be read.
Async<std::optional<double>> update_user_balance(MaybeText user_id, MaybeText id_token,
                                                 double cost);
// Both saved payment ids are present ("cus_..." and "pm_..."); false when the document cannot be
// read.
Async<bool> payment_details_provided(MaybeText user_id, MaybeText id_token);
// Charges the saved card `amount` dollars (sent as given: 10 stays 10, 10.0 stays 10.0); true
// only when the backend answers "success": true.
Async<bool> take_payment(MaybeText user_id, MaybeText id_token, Json amount);

struct Redemption {
  bool success = false;
  std::optional<std::string> error_message;
  std::optional<double> new_balance;
  bool operator==(const Redemption&) const = default;
};
// Redeems a credit code for the application's user. Never raises an ordinary error.
Async<Redemption> attempt_code_redemption(env::App& app, std::string code_to_redeem);

// What the gate decided: paid work may go on, the balance is too low for it, or the balance could
// not be read (then nobody knows whether it is too low).
enum class Gate { GO_ON, TOO_LOW, UNKNOWN };

// The gate before paid work. Tops the balance up through the saved card when it is low and
// automatic top-up is on, and explains refusals and payments on the output pane; an unreadable
// balance is red "\nCould not check your balance: <error>. Try again, or check your connection.".
// A failed automatic payment names its reason: the backend's when it sent one, or a missing card
// with "Add a card with /payment-details.". Runs are serialised, so overlapping runs never charge
// the card twice.
Async<Gate> balance_gate(env::App& app);
// balance_gate() == GO_ON.
Async<bool> ensure_balance(env::App& app);

// The callers' line after a gate that stopped paid work.
inline constexpr std::string_view INSUFFICIENT_BALANCE =
    "\nInsufficient balance, unable to continue.";
// Prints INSUFFICIENT_BALANCE in red when the gate found the balance too low, and nothing for an
// unknown balance (the gate has said why; the balance is not known to be low). True when too low,
// so that the caller records the low-balance event.
bool report_stop(env::App& app, Gate gate);

namespace detail {
// The UTC clock of the gate's cool-down; an empty function restores the system clock.
void set_utc_clock(std::function<std::chrono::system_clock::time_point()> clock);
}  // namespace detail

}  // namespace velkor::balance
