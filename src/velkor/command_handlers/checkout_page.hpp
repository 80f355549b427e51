#pragma once
// The checkout page of the payment service, as /add-funds and /payment-details ask for it and
// show it: one request to the backend, one reading of its reply, and the link.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::command_handlers::checkout_page {

using Json = nlohmann::ordered_json;

// The error text of a reply whose address may not be opened or shown.
inline constexpr std::string_view REFUSED_ADDRESS =
    "The checkout page address sent by the backend is not a secure web address.";

struct Checkout {
  bool success = false;
  // The page's address on success; empty when the reply gave none.
  std::string session_url;
  // On failure: the reply's payload as it came (usually a text), or the command's fallback text.
  Json error_message;
};

// Calls get_payment_details with `payload` and the user's token and reads the reply. An address
// that is not a safe web address turns the reply into a failure with REFUSED_ADDRESS. Raises what
// the request raises, and ValueError "Unexpected reply from get_payment_details: ..." for a reply
// of another shape.
platform::runtime::Async<Checkout> request_checkout(Json payload, std::string fallback);

// Reads a decoded reply as request_checkout does (the part without the request).
Checkout read_reply(const Json& response, std::string fallback);

// Starts opening `session_url` in the browser on the worker pool (not awaited, result ignored)
// and prints the lead-in in "default" followed by the address as a link, as one styled text.
void show_checkout_link(env::App& app, const std::string& session_url, std::string_view lead_in);

// The error message as "\nError: " shows it: a text as it is, anything else in Python str form.
std::string message_text(const Json& error_message);

}  // namespace velkor::command_handlers::checkout_page
