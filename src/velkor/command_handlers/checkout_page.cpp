/*
 * Turns the backend's checkout reply into a Checkout and puts the resulting page in front of the
 * user. request_checkout awaits the backend function and hands its JSON to read_reply, which sorts
 * it into failure, success with an address, or success without one. A reply of the wrong shape
 * throws ValueError instead of becoming a failure result. show_checkout_link expects an address
 * that read_reply has accepted, because the address check is made there.
 */
#include "velkor/command_handlers/checkout_page.hpp"

#include <utility>

#include "platform/misc/misc.hpp"
#include "platform/net/http.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/tui.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/command_handlers/link_piece.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/utils/background_tasks.hpp"

namespace velkor::command_handlers::checkout_page {

namespace rt = platform::runtime;

namespace {

[[noreturn]] void unexpected(std::string_view what) {
  throw rt::ValueError("Unexpected reply from get_payment_details: " + std::string(what));
}

rt::Async<void> open_in_browser(std::string url) {
  // The opener waits for the browser command to exit; the command does not wait for it.
  co_await rt::to_thread([url = std::move(url)] { return platform::misc::open_browser(url); });
}

}  // namespace

Checkout read_reply(const Json& response, std::string fallback) {
  if (!response.is_object()) unexpected("the reply is not an object");
  Checkout out;
  const auto success = response.find("success");
  const auto payload = response.find("payload");
  const bool has_payload = payload != response.end() && !payload->is_null();
  // A missing flag counts as failure, and a present one is judged by truthiness, so it need not be
  // a boolean. With {"success": false, "payload": null} the fallback becomes the message; a
  // payload that is not null is passed on unchanged, whatever its type.
  if (success == response.end() || !platform::misc::truthy(*success)) {
    out.error_message = has_payload ? *payload : Json(std::move(fallback));
    return out;
  }
  out.success = true;
  if (!has_payload) return out;
  if (!payload->is_object()) unexpected("'payload' is not an object");
  const auto url = payload->find("session_url");
  if (url == payload->end() || url->is_null()) return out;
  if (!url->is_string()) unexpected("'session_url' is not a text");
  out.session_url = url->get<std::string>();
  // An empty text skips the check and stays a success without an address, just like a missing or
  // null one.
  if (!out.session_url.empty() && !platform::net::is_browser_safe_url(out.session_url)) {
    // Never opened and never printed: an address from outside could run or mislead.
    out.success = false;
    out.session_url.clear();
    out.error_message = std::string(REFUSED_ADDRESS);
  }
  return out;
}

rt::Async<Checkout> request_checkout(Json payload, std::string fallback) {
  const Json response = co_await firebase::trigger_function(
      std::string(enums::FirebaseFunction::GET_PAYMENT_DETAILS.value()), std::move(payload),
      firebase::TriggerOptions{.use_auth_token = true});
  co_return read_reply(response, std::move(fallback));
}

void show_checkout_link(env::App& app, const std::string& session_url, std::string_view lead_in) {
  // Started, not awaited, so the link below is printed without waiting for the browser.
  utils::background_task(open_in_browser(session_url), "open_browser");
  platform::tui::StyledText line(lead_in, "default");
  line.append(link_piece::link_piece(session_url));
  app.print(line);
}

std::string message_text(const Json& error_message) {
  return error_message.is_string() ? error_message.get<std::string>()
                                   : platform::text::py_str(error_message);
}

}  // namespace velkor::command_handlers::checkout_page
