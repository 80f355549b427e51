/*
 * Reads and debits the user's balance in the billing document, redeems credit codes, charges the
 * saved card and decides whether a run may go on. That decision is balance_gate: it reads the
 * balance, compares it with the trigger and the minimum, and when the balance is short and
 * auto-charge is on, tries one payment unless the last one is too recent. Most failures of the
 * backend are turned into values with a reason, so that the user can be told why. The time of the
 * last automatic payment lives in the application object and ties one gate run to the next.
 */
#include "velkor/backend/balance.hpp"

#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/tui.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/settings.hpp"

namespace velkor::balance {

namespace rt = platform::runtime;
namespace text = platform::text;
namespace logging = platform::runtime::logging;
using platform::tui::StyledText;

namespace {

constexpr std::string_view ADD_CARD = "Add a card with /payment-details.";

// An absent value is written as PY_NONE, so log lines can be built without testing each optional
// first.
std::string py_text(const MaybeText& s) {
  return s ? *s : std::string(text::PY_NONE);
}
std::string py_text(const std::optional<double>& d) {
  return d ? text::float_repr(*d) : std::string(text::PY_NONE);
}

// Python's float() of a stored value: numbers, bools as 0/1, texts by float()'s rules.
double python_float(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  // Firestore's REST form carries an integerValue as text, so a balance of 25 arrives as "25" and
  // becomes 25.0 here.
  if (v.is_string()) return text::parse_float(v.get<std::string>());
  throw rt::ValueError(std::string("float() argument must be a string or a real number, not '") +
                       (v.is_null() ? "NoneType" : v.type_name()) + "'");
}

// d.get(key, {}) for a value that must be a map.
Json member_map(const Json& d, const char* key, const char* what) {
  // Only a missing key gives the empty map. A value that is present comes back as it is, whatever
  // its type, so callers check it before use; saved_card even fetches a text this way.
  if (!d.is_object()) throw rt::ValueError(std::string(what) + " is not a map");
  const auto it = d.find(key);
  if (it == d.end()) return Json::object();
  return *it;
}

// A message of spans; an empty style is the pane's default.
StyledText spans(std::initializer_list<std::pair<std::string, std::string_view>> parts) {
  StyledText out;
  for (const auto& [t, style] : parts) out.append(std::string_view(t), style);
  return out;
}

std::string money(double x) {
  return "$" + text::format_fixed(x, 2);
}

// lead, the balance in red, middle, the minimum in green, then the tail.
StyledText below_minimum(std::string lead, double balance, std::string middle, double minimum,
                         std::string tail, std::string_view tail_style = "") {
  return spans({{std::move(lead), ""},
                {money(balance), "red"},
                {std::move(middle), ""},
                {money(minimum), "green"},
                {std::move(tail), tail_style}});
}

// Holds the replacement clock for the cool-down. While the function is empty, utc_now reads the
// system clock.
std::function<std::chrono::system_clock::time_point()>& utc_clock() {
  static std::function<std::chrono::system_clock::time_point()> clock;
  return clock;
}
std::chrono::system_clock::time_point utc_now() {
  if (const auto& clock = utc_clock()) return clock();
  return std::chrono::system_clock::now();
}

// A setting of the balance section as a number (bool as 0/1); never charges on anything else.
double setting_number(const Json& section, const char* key, int fallback) {
  const auto it = section.find(key);
  if (it == section.end()) return fallback;
  double value = 0;
  if (it->is_boolean()) {
    value = it->get<bool>() ? 1.0 : 0.0;
  } else if (it->is_number()) {
    value = it->get<double>();
  } else {
    throw rt::ValueError(std::string("The balance setting '") + key + "' must be a number");
  }
  // NaN has to be refused here: each comparison with it is false, so it would slip past the
  // smallest-charge check and upset the tests against the trigger.
  if (!std::isfinite(value)) {
    throw rt::ValueError(std::string("The balance setting '") + key + "' must be a finite number");
  }
  return value;
}

// The amount as the settings file holds it, so a whole number goes out whole.
Json setting_amount(const Json& section, const char* key, int fallback) {
  const auto it = section.find(key);
  // A missing key or a bool comes out of setting_number as a number. A text passes through this
  // function, but auto_charge_settings then reads the same key with setting_number, which throws.
  if (it == section.end() || it->is_boolean()) return Json(setting_number(section, key, fallback));
  return *it;
}

// The auto-charge settings of the balance section; a charge below the smallest one is raised.
struct AutoCharge {
  bool enabled;
  Json charge;          // as the payment request sends it
  double charge_value;  // the same as a number, for the messages
  double trigger;
};

AutoCharge auto_charge_settings(const Json& app_config) {
  if (!app_config.is_object()) throw rt::ValueError("The settings (app_config) are not a map");
  const Json balance_config =
      app_config.contains("balance") ? app_config.at("balance") : Json::object();
  if (!balance_config.is_object())
    throw rt::ValueError("The settings' balance section is not a map");
  AutoCharge out;
  // Without the setting, auto-charge is off.
  out.enabled = platform::misc::truthy(balance_config.value("auto_charge", Json(false)));
  out.charge = setting_amount(balance_config, "charge_amount", env::DEFAULT_CHARGE_AMOUNT);
  out.charge_value = setting_number(balance_config, "charge_amount", env::DEFAULT_CHARGE_AMOUNT);
  out.trigger = setting_number(balance_config, "trigger_balance", env::DEFAULT_TRIGGER_BALANCE);
  // Both forms are raised together, so the message names the sum that is requested. If the
  // smallest charge were 5, a setting of 2 would become 5 in both.
  if (out.charge_value < env::MIN_CHARGE) {
    out.charge_value = env::MIN_CHARGE;
    out.charge = env::MIN_CHARGE;
  }
  return out;
}

// While the last automatic payment is too recent for another: says so and answers whether the
// balance still covers the minimum. Nothing (and no output) once the cool-down is over.
std::optional<bool> cooling_down(env::App& app, double balance, double trigger) {
  // No stamp means no automatic payment has succeeded for this application object, so there is
  // nothing to wait for.
  if (!app.last_auto_charge_time) return std::nullopt;
  const double since =
      std::chrono::duration<double>(utc_now() - *app.last_auto_charge_time).count();
  // The cool-down ends as soon as the full time has passed; an age equal to MIN_CHARGE_TIME
  // already allows a new payment.
  if (since >= env::MIN_CHARGE_TIME) return std::nullopt;
  const double minimum = env::MIN_BALANCE;
  const double min_charge_time_minutes = env::MIN_CHARGE_TIME / 60;
  const double since_minutes = since / 60;
  // With a cool-down of 300 seconds and a payment 90 seconds ago, the lines below say 1.5 minutes
  // ago, a period of 5 minutes and 3.5 more minutes.
  const double remaining_minutes = (env::MIN_CHARGE_TIME - since) / 60;
  app.print(StyledText("\nYour balance ($" + text::format_fixed(balance, 2) +
                           ") is below the trigger threshold ($" + text::format_fixed(trigger, 2) +
                           ").",
                       "yellow"));
  app.print(StyledText("The last automatic payment was made " +
                           text::format_fixed(since_minutes, 1) + " minutes ago.",
                       "yellow"));
  app.print(StyledText("The cooldown period between automatic charges is " +
                           text::format_fixed(min_charge_time_minutes, 0) + " minutes.",
                       "yellow"));
  app.print(StyledText("Another automatic payment cannot be made for " +
                           text::format_fixed(remaining_minutes, 1) + " more minutes.",
                       "yellow"));
  app.print(spans({{"Please use the ", "yellow"},
                   {"/add-funds", "green"},
                   {" command to manually update your balance if needed.", "yellow"}}));
  // Between the minimum and the trigger the run may still go on; only a balance under the minimum
  // stops it.
  if (balance < minimum) {
    app.print(below_minimum("\nWarning: Your current balance (", balance,
                            ") is now below the minimum required (", minimum,
                            "). Operations requiring funds may fail.", "red"));
    return false;
  }
  return true;
}

// What the redemption function's reply says, logged as it is read.
Redemption redemption_of(const Json& response, const env::App& app, const std::string& masked) {
  if (!response.is_object()) throw rt::ValueError("The redemption reply is not a map");
  // A reply without "success" yields null here, which is not truthy, and so counts as a failure.
  if (platform::misc::truthy(response.value("success", Json()))) {
    const Json result = member_map(response, "payload", "The redemption reply");
    if (!result.is_object()) throw rt::ValueError("The redemption payload is not a map");
    std::optional<double> new_balance;
    // A success may come without a balance. The redemption still counts, and new_balance stays
    // empty.
    if (result.contains("balance") && !result.at("balance").is_null()) {
      new_balance = python_float(result.at("balance"));
    }
    logging::info("Successfully redeemed code '{}' for user {}. New balance: {}", masked,
                  py_text(app.user_id), py_text(new_balance));
    return Redemption{true, std::nullopt, new_balance};
  }
  // This default survives only when the reply has no payload key. A null payload clears the
  // message, and any other value is turned into text.
  std::optional<std::string> error_message = "Credit redemption failed.";
  if (response.contains("payload")) {
    const Json& p = response.at("payload");
    error_message = p.is_null() ? std::nullopt : std::optional<std::string>(text::py_str(p));
  }
  logging::warning("Credit redemption failed for user {} with code '{}': {}", py_text(app.user_id),
                   masked, py_text(error_message));
  return Redemption{false, error_message, std::nullopt};
}

// The message of a refused redemption: the reply's payload when it sent one.
std::string http_failure_text(const rt::HttpStatusError& e) {
  // Three forms, for a status of 400: a map with the payload "Code used" gives that text, a map
  // without a payload gives "HTTP Error 400", and a body that is not a JSON map, say "busy", gives
  // "HTTP error 400: busy".
  const std::optional<Json> body = e.body_json();
  if (body && body->is_object()) {
    if (body->contains("payload")) {
      const Json& p = body->at("payload");
      return p.is_null() ? std::string(text::PY_NONE) : text::py_str(p);
    }
    return "HTTP Error " + std::to_string(e.status());
  }
  return "HTTP error " + std::to_string(e.status()) + ": " +
         (e.text().empty() ? std::string("Unknown redemption error") : e.text());
}

// The ledger entry of one usage debit.
Json debit_record(const std::string& uid, double cost, double new_balance) {
  // Firestore's REST form wraps each value in a map that names its type. The debit is stored as a
  // negative value: a cost of 0.25 on a balance of 10 gives value -0.25 and balance 9.75.
  Json record = Json::object();
  record["user_id"] = {{"stringValue", uid}};
  record["value"] = {{"doubleValue", -cost}};
  record["balance"] = {{"doubleValue", new_balance}};
  record["type"] = {{"stringValue", "debit"}};
  record["reason"] = {{"stringValue", "usage"}};
  record["timestamp"] = {
      {"timestampValue", firebase::firestore_timestamp(std::chrono::system_clock::now())}};
  return record;
}

}  // namespace

namespace {

// A balance read: the balance, or why there is none (for the gate's message).
struct BalanceRead {
  // Empty when the read failed; error then holds the reason, and is empty otherwise.
  std::optional<double> balance;
  std::string error;
};

Async<BalanceRead> read_balance(MaybeText user_id, MaybeText id_token) {
  const std::string who = py_text(user_id);
  std::string error;
  try {
    // The sign-in checks run inside the try, so an exception from them becomes the error text of
    // the result instead of reaching the caller.
    const Json doc = co_await firebase::get_document(
        "billing/" + firebase::require_signed_in(user_id, "user id"),
        firebase::require_signed_in(id_token, "ID token"));
    const Json fields = member_map(doc, "fields", "The billing document");
    const Json entry = member_map(fields, "balance", "The document's fields");
    // The stored balance may have either number type: update_user_balance writes a doubleValue,
    // while a whole number may be held as an integerValue. A value that python_float refuses goes
    // to the general handler below.
    if (entry.is_object() && entry.contains("integerValue"))
      co_return BalanceRead{python_float(entry.at("integerValue")), {}};
    if (entry.is_object() && entry.contains("doubleValue"))
      co_return BalanceRead{python_float(entry.at("doubleValue")), {}};
    logging::warning("Balance field for user {} is missing 'integerValue' or 'doubleValue'.", who);
    co_return BalanceRead{std::nullopt, "your billing record holds no balance"};
  } catch (const rt::HttpStatusError& e) {
    // A missing document is told apart from other HTTP errors, because it says something about the
    // account and not about the connection. It is logged as a warning and gets wording of its own
    // for the user.
    if (e.status() == 404) {
      logging::warning("Billing document not found for user {}. Treating balance as None", who);
      error = "no billing record was found for your account";
    } else {
      logging::error("Failed to retrieve balance for user {} due to HTTP error: {}", who, e.what());
      error = e.what();
    }
  } catch (const std::exception& e) {
    logging::exception("An unexpected error occurred while retrieving balance for user {}: {}", who,
                       e.what());
    error = e.what();
  }
  co_return BalanceRead{std::nullopt, std::move(error)};
}

}  // namespace

// Drops the reason, so an empty result may mean a missing record, a missing field or a failed
// request; balance_gate calls read_balance directly to keep it.
Async<std::optional<double>> get_user_balance(MaybeText user_id, MaybeText id_token) {
  co_return (co_await read_balance(user_id, id_token)).balance;
}

// Subtracts the cost by reading the balance, writing the difference and then adding a ledger
// entry. An exception from the two writes is logged and goes no further, but one from the token
// refresh reaches the caller.
Async<std::optional<double>> update_user_balance(MaybeText user_id, MaybeText id_token,
                                                 double cost) {
  co_await firebase::ensure_valid_token();
  const std::string who = py_text(user_id);
  const std::optional<double> current_balance = co_await get_user_balance(user_id, id_token);
  // Without a known balance there is nothing to subtract from, so this returns before anything is
  // written.
  if (!current_balance) {
    logging::error("Cannot update balance for user {}: failed to retrieve current balance.", who);
    co_return std::nullopt;
  }
  // There is no floor at zero: a balance of 0.10 and a cost of 0.25 store -0.15.
  const double new_balance = *current_balance - cost;
  try {
    const std::string& uid = firebase::require_signed_in(user_id, "user id");
    const std::string& token = firebase::require_signed_in(id_token, "ID token");
    Json update = Json::object();
    update["balance"] = {{"doubleValue", new_balance}};
    co_await firebase::update_document("billing/" + uid, std::move(update), token);

    // The fresh ULID in the document's name gives each debit an entry of its own, even for the
    // same user and cost.
    co_await firebase::create_document("transactions",
                                       "debit_" + uid + "_" + platform::misc::new_ulid(),
                                       debit_record(uid, cost, new_balance), token);
    co_return new_balance;
  } catch (const std::exception& e) {
    logging::exception("Failed to update balance or log transaction for user {}: {}", who,
                       e.what());
  }
  co_return current_balance;
}

namespace {

// The saved card as the billing document tells it; a document that cannot be read is neither
// "saved" nor "absent".
struct SavedCard {
  // UNREADABLE is kept apart from ABSENT so that a failed request is not reported to the user as a
  // missing card.
  enum class State { SAVED, ABSENT, UNREADABLE } state;
  std::string error;  // UNREADABLE: why
};

Async<SavedCard> saved_card(MaybeText user_id, MaybeText id_token) {
  Json doc;
  std::optional<std::string> error;
  try {
    doc = co_await firebase::get_document(
        "billing/" + firebase::require_signed_in(user_id, "user id"),
        firebase::require_signed_in(id_token, "ID token"));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) co_return SavedCard{SavedCard::State::UNREADABLE, std::move(*error)};
  // From here on a malformed document throws. charge_saved_card turns that into the payment's
  // reason, while payment_details_provided lets it through to its caller.
  const Json fields = member_map(doc, "fields", "The billing document");
  auto id_of = [&fields](const char* key) {
    const Json entry = member_map(fields, key, "The document's fields");
    const Json value = member_map(entry, "stringValue", key);
    // member_map answers a missing key with an empty map, at either level, so an empty map here
    // means that the id is not stored. A value of another type is an error, not an absence.
    if (value.is_object() && value.empty()) return std::string();  // absent
    if (!value.is_string()) throw rt::ValueError(std::string(key) + " is not a text");
    return text::strip(value.get<std::string>());
  };
  const std::string customer = id_of("stripe_customer_id");
  const std::string payment = id_of("stripe_payment_method_id");
  // Both ids must be present and carry Stripe's prefixes for a customer and a payment method. A
  // customer id alone counts as ABSENT.
  const bool saved = !customer.empty() && text::startswith(customer, "cus_") && !payment.empty() &&
                     text::startswith(payment, "pm_");
  co_return SavedCard{saved ? SavedCard::State::SAVED : SavedCard::State::ABSENT, {}};
}

// A payment through the saved card and, when it failed, why: the backend's reason when it sent
// one, a missing card, or the error that stopped the request.
struct Payment {
  // When success is false, no_card or reason tells why; both may be unset if the backend refused
  // without giving a reason.
  bool success = false;
  bool no_card = false;
  std::optional<std::string> reason;
};

// The reason text a failed payment's reply or error body carries in its payload.
std::optional<std::string> payload_reason(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find("payload");
  // Only a text with something in it counts as a reason. A payload of spaces or a map gives
  // nothing, and the caller falls back to its own wording.
  if (it == reply.end() || !it->is_string() || text::strip(it->get<std::string>()).empty())
    return std::nullopt;
  return text::strip(it->get<std::string>());
}

// Looks up the card first, so that no payment is requested when the card is absent or its document
// cannot be read. A std::exception on the way becomes the reason in the result.
Async<Payment> charge_saved_card(MaybeText user_id, MaybeText id_token, Json amount) {
  Payment out;
  try {
    const SavedCard card = co_await saved_card(user_id, id_token);
    if (card.state == SavedCard::State::ABSENT) {
      out.no_card = true;
      co_return out;
    }
    if (card.state == SavedCard::State::UNREADABLE) {
      out.reason = card.error;
      co_return out;
    }
    Json payload = Json::object();
    payload["user_id"] = firebase::require_signed_in(user_id, "user id");
    payload["amount"] = std::move(amount);
    const Json response = co_await firebase::trigger_function(
        std::string(enums::FirebaseFunction::TAKE_PAYMENT.value()), std::move(payload), true);
    // Only a real boolean true counts as paid; 1 or "true" does not. This is stricter than the
    // truthy test used for redemptions.
    out.success = response.is_object() && response.contains("success") &&
                  response.at("success").is_boolean() && response.at("success").get<bool>();
    if (!out.success) out.reason = payload_reason(response);
  } catch (const rt::HttpStatusError& e) {
    // The backend's own words are preferred. If the error body has none, the exception's text
    // stands in, so an HTTP error still leaves a reason.
    const std::optional<Json> body = e.body_json();
    out.reason = body ? payload_reason(*body) : std::nullopt;
    if (!out.reason) out.reason = e.what();
  } catch (const std::exception& e) {
    out.reason = e.what();
  }
  co_return out;
}

}  // namespace

// False covers an unreadable document as well as a missing card, so it does not prove that no card
// is saved.
Async<bool> payment_details_provided(MaybeText user_id, MaybeText id_token) {
  co_return (co_await saved_card(user_id, id_token)).state == SavedCard::State::SAVED;
}

Async<bool> take_payment(MaybeText user_id, MaybeText id_token, Json amount) {
  co_return (co_await charge_saved_card(user_id, id_token, std::move(amount))).success;
}

Async<Redemption> attempt_code_redemption(env::App& app, std::string code_to_redeem) {
  // The log lines use this masked form; the whole code goes only into the request.
  const std::string masked = firebase::mask_credit_code(code_to_redeem);
  std::optional<std::string> http_message;
  std::string unexpected;
  try {
    co_await firebase::ensure_valid_token();
    Json payload = Json::object();
    // The application's user id as it stands; without a token the call below refuses before
    // anything is sent, with the message the user should see after a failed refresh.
    payload["user_id"] = app.user_id ? Json(*app.user_id) : Json(nullptr);
    payload["credit_code"] = code_to_redeem;
    const Json response = co_await firebase::trigger_function(
        std::string(enums::FirebaseFunction::REDEEM_CREDIT_CODE.value()), std::move(payload), true);
    // The reply is read inside the try, so a malformed one, for which redemption_of throws, also
    // ends as a failed Redemption and not as an exception for the caller.
    co_return redemption_of(response, app, masked);
  } catch (const rt::HttpStatusError& e) {
    http_message = http_failure_text(e);
    logging::error("Credit redemption failed for user {} with code '{}'. HTTP Error: {}",
                   py_text(app.user_id), masked, *http_message);
    co_return Redemption{false, http_message, std::nullopt};
  } catch (const std::exception& e) {
    unexpected = std::string("An unexpected error occurred during credit redemption: ") + e.what();
    logging::exception("Credit redemption failed for user {} with code '{}'. Unexpected Error: {}",
                       py_text(app.user_id), masked, unexpected);
  }
  co_return Redemption{false, unexpected, std::nullopt};
}

namespace {

// A reason as the tail of a sentence: trimmed, without its own final full stop.
std::string clause(std::string reason) {
  // Callers add their own full stop, so " Card declined... " becomes "Card declined" here and the
  // sentence does not end in two.
  reason = text::strip(reason);
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  return reason;
}

// The line of a failed automatic payment, with its reason when one is known.
std::string failed_payment_line(double charge, const Payment& payment) {
  std::string line =
      "\nAutomatic payment of $" + text::format_fixed(charge, 2) + " was unsuccessful";
  // A missing card comes first because the user can act on it. Otherwise a charge of 10 with the
  // reason "Card declined." reads "Automatic payment of $10.00 was unsuccessful: Card declined."
  if (payment.no_card)
    return line + ": no card is saved for your account. " + std::string(ADD_CARD);
  // A reason made only of spaces and full stops is empty after clause, and the line then ends
  // without one.
  if (payment.reason && !clause(*payment.reason).empty())
    return line + ": " + clause(*payment.reason) + ".";
  return line + ".";
}

// One automatic payment and what came of it; whether the balance still covers the minimum.
Async<bool> top_up(env::App& app, double balance, const AutoCharge& settings) {
  const double minimum = env::MIN_BALANCE;
  app.print(StyledText(
      "\nYour balance ($" + text::format_fixed(balance, 2) + ") is below the trigger amount ($" +
          text::format_fixed(settings.trigger, 2) + "). Attempting automatic top-up of $" +
          text::format_fixed(settings.charge_value, 2) + "...",
      "yellow"));
  const Payment payment =
      co_await charge_saved_card(app.user_id, app.firebase_id_token, settings.charge);
  if (payment.success) {
    // The stamp is set before the balance is read again, so the cool-down holds even if that read
    // fails. A failed payment sets no stamp, and the next run may try again.
    app.last_auto_charge_time = utc_now();
    const std::optional<double> new_balance =
        co_await get_user_balance(app.user_id, app.firebase_id_token);
    if (new_balance) {
      app.print(spans({{"\nAutomatic payment successful! Your new balance is ", ""},
                       {money(*new_balance), "green"}}));
    } else {
      app.print(StyledText(
          "\nAutomatic payment successful! Unable to fetch updated balance immediately.", "green"));
    }
    // After a successful payment the run goes on, even when the new balance could not be read; it
    // is not compared with the minimum here.
    co_return true;
  }
  app.print(StyledText(failed_payment_line(settings.charge_value, payment), "red"));
  // Nothing was added, so the balance read before the attempt still decides.
  if (balance < minimum) {
    app.print(below_minimum("Your balance (", balance, ") remains below the minimum threshold (",
                            minimum, "). Please use /add-funds."));
    co_return false;
  }
  co_return true;
}

// Covers only the two outcomes of a known balance; UNKNOWN is returned by balance_gate itself.
Gate gate_of(bool go_on) {
  return go_on ? Gate::GO_ON : Gate::TOO_LOW;
}

}  // namespace

Async<Gate> balance_gate(env::App& app) {
  // One run at a time: a second run waits, then reads the balance afresh and sees the cool-down
  // stamp of the first, so overlapping runs never make two automatic payments.
  static rt::Semaphore gate(1);
  // The semaphore is static, so it is shared by all calls, and the hold lasts until this coroutine
  // finishes, across the payment and the stamp.
  auto held = co_await rt::SemaphoreHold::acquire(gate);

  co_await firebase::ensure_valid_token();
  // The user id and token are taken from the application after the refresh above, not before it.
  const BalanceRead read = co_await read_balance(app.user_id, app.firebase_id_token);
  if (!read.balance) {
    // Unknown is not low: say what went wrong and leave the refusal line to a low balance.
    app.print(StyledText("\nCould not check your balance: " + clause(read.error) +
                             ". Try again, or check your connection.",
                         "red"));
    co_return Gate::UNKNOWN;
  }
  const double balance = *read.balance;
  // Settings of the wrong type throw out of the gate at this point, even when the balance is high
  // enough.
  const AutoCharge settings = auto_charge_settings(app.app_config);
  const double minimum = env::MIN_BALANCE;

  // Both tests are needed, since the trigger may be set below the minimum: with a trigger of 2 and
  // a minimum of 5, a balance of 3 passes the first and fails the second. A balance equal to both
  // goes on.
  if (balance >= settings.trigger && balance >= minimum) co_return Gate::GO_ON;

  // With auto-charge off the trigger has no effect, and only the minimum decides.
  if (!settings.enabled) {
    if (balance < minimum) {
      app.print(below_minimum("\nYour balance (", balance, ") is below the minimum threshold (",
                              minimum,
                              "). Auto-charge is disabled. Use /add-funds to add credit."));
      co_return Gate::TOO_LOW;
    }
    co_return Gate::GO_ON;
  }

  // The condition tests whether there is an answer, not what it is: a held false also enters and
  // gives TOO_LOW. Only an empty result, when no cool-down is running, leads on to the payment.
  if (const auto waited = cooling_down(app, balance, settings.trigger)) co_return gate_of(*waited);
  co_return gate_of(co_await top_up(app, balance, settings));
}

// UNKNOWN gives false just like TOO_LOW; a caller that must tell them apart needs balance_gate.
Async<bool> ensure_balance(env::App& app) {
  co_return co_await balance_gate(app) == Gate::GO_ON;
}

// Prints the refusal only for a low balance, as UNKNOWN has already had its own message from the
// gate. False therefore does not mean that the run may go on.
bool report_stop(env::App& app, Gate gate) {
  if (gate != Gate::TOO_LOW) return false;
  app.print(INSUFFICIENT_BALANCE, "red");
  return true;
}

namespace detail {

// Replaces the clock behind the cool-down; an empty function brings the system clock back. Ledger
// timestamps do not use it, as debit_record reads the system clock directly.
void set_utc_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  utc_clock() = std::move(clock);
}

}  // namespace detail

}  // namespace velkor::balance
