// The backend functions: client credential, sealed bodies opened with the emulator's own key,
// bearer tokens, and the default answers of payments, credit codes and analytics.
#include <sodium.h>

#include <cmath>

#include "platform/text/text.hpp"
#include "tools/backend-emulator/internal.hpp"

namespace velkor::tools::backend_emulator {

namespace {

// Answers calls to the backend functions. function() resolves the name, checks method and
// credential, takes the payload from the sealed or plain body, identifies the user and then runs
// the branch for that id. Payments and credit codes change the balance kept in the document store,
// so a later document read shows it. Malformed or unauthorised calls get a 4xx status, while
// refusals such as a used code come back as 200 with success false.
net::ServerReply fail(int status, const std::string& text) {
  return json_reply(status, Json{{"success", false}, {"payload", text}});
}

// An id added here also needs its own branch in function(), or an answer from model_proxy;
// otherwise it runs into the credit code part at the end.
const std::vector<std::string>& known_functions() {
  // The values of FirebaseFunction, spelled here until the client's enumeration is at hand.
  static const std::vector<std::string> ids = {
      "redeem_credit_code", "get_payment_details", "stripe_webhook", "take_payment", "sync_emails",
      "analytics",          "openai_proxy",        "gemini_proxy",   "generic_proxy"};
  return ids;
}

// Both ids must be present with their prefix. text_of turns a missing or non-string field into
// empty text, which fails the prefix test.
bool has_card(const Emulator::Impl& im, const std::string& uid) {
  auto p = im.documents.find(im.project);
  if (p == im.documents.end()) return false;
  auto d = p->second.find("billing/" + uid);
  if (d == p->second.end()) return false;
  auto text_of = [&](const char* key) {
    const Json& f = d->second.fields;
    if (!f.contains(key) || !f[key].contains("stringValue")) return std::string();
    return platform::text::strip(f[key]["stringValue"].get<std::string>());
  };
  return text_of("stripe_customer_id").starts_with("cus_") &&
         text_of("stripe_payment_method_id").starts_with("pm_");
}

}  // namespace

// Writes to record only after every step has succeeded, so a failure leaves it as it was.
bool open_sealed(const Emulator::Impl& im, const std::string& body, Json& record) {
  auto sealed = b64_decode(body);
  // Without this check the subtraction below would wrap around for a short body.
  if (!sealed || sealed->size() < crypto_box_SEALBYTES) return false;
  std::string plain(sealed->size() - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()),
                           reinterpret_cast<const unsigned char*>(sealed->data()), sealed->size(),
                           im.pk, im.sk) != 0) {
    return false;
  }
  if (!platform::text::is_valid_utf8(plain)) return false;
  auto payload = parse_json(plain);
  if (!payload || !payload->is_object()) return false;
  record["plaintext"] = plain;
  record["payload"] = *payload;
  return true;
}

net::ServerReply function(Emulator::Impl& im, Call& call) {
  std::string name = call.path.substr(11);
  std::string prefix = im.api_version + "_";
  // A name without the version prefix leaves id empty, which matches no known function and ends in
  // the 404 with the full name.
  std::string id = name.starts_with(prefix) ? name.substr(prefix.size()) : "";
  bool known = false;
  for (const auto& f : known_functions()) known = known || f == id;
  if (!known) return fail(404, "Unknown function: " + (id.empty() ? name : id));
  if (call.req.method != "POST") return fail(405, "Method Not Allowed");
  if (call.req.header(im.auth_header) != im.credential) return fail(403, "Forbidden");
  Json& rec = call.record;
  if (call.req.header(im.encryption_header) == "true") {
    rec["sealed"] = true;
    // A sealed body is not opened here: the payload must already be in the record, in the form
    // open_sealed writes, and null counts as failed decryption.
    if (rec["payload"].is_null()) return fail(400, "Could not decrypt request");
  } else {
    auto payload = parse_json(call.req.body);
    if (!payload || !payload->is_object()) return fail(400, "Invalid JSON body");
    rec["plaintext"] = call.req.body;
    rec["payload"] = *payload;
  }
  auto uid = bearer_user(im, call.req);
  if (uid) rec["bearer_user"] = *uid;
  // Only analytics may go on without a user, so its branch must return before the code below
  // dereferences uid.
  if (id != "analytics" && !uid) return fail(401, "Unauthorized");
  const Json payload = rec["payload"];

  if (auto proxied = model_proxy(im, id, call)) return *proxied;
  if (id == "stripe_webhook") return fail(400, "Not callable by clients");
  if (id == "sync_emails") return json_reply(200, Json{{"success", true}});
  if (id == "analytics") {
    im.analytics.push_back(payload);
    return json_reply(200, Json{{"success", true}});
  }
  if (!payload.contains("user_id") || payload["user_id"] != *uid) return fail(403, "User mismatch");
  if (id == "get_payment_details") {
    std::string cs = "cs_" + random_id(24);
    Json amount = payload.value("amount", Json());
    // Only registers an open checkout; the balance stays unchanged here.
    im.checkouts[cs] = Json{{"uid", *uid}, {"amount", amount}, {"completed", false}};
    return json_reply(
        200, Json{{"success", true},
                  {"payload", {{"session_url", im.base_url() + "/__emulator/checkout/" + cs}}}});
  }
  if (id == "take_payment") {
    const Json& a = payload.value("amount", Json());
    if (!a.is_number() || !std::isfinite(a.get<double>()) || a.get<double>() <= 0)
      return fail(400, "Invalid amount");
    if (!has_card(im, *uid))
      return json_reply(200, Json{{"success", false}, {"payload", "No saved payment method"}});
    // A balance of 5 and an amount of 20 store and return 25.
    double balance = balance_of(im, *uid) + a.get<double>();
    set_balance(im, *uid, balance);
    im.payments.push_back({{"uid", *uid}, {"amount", a}, {"time", rfc3339_now()}});
    return json_reply(200, Json{{"success", true}, {"payload", {{"balance", balance}}}});
  }
  // redeem_credit_code
  const Json& code = payload.value("credit_code", Json());
  auto it =
      code.is_string() ? im.codes.find(credit_code_key(code.get<std::string>())) : im.codes.end();
  if (it == im.codes.end())
    return json_reply(200, Json{{"success", false}, {"payload", "Invalid credit code"}});
  // Tested before counting: with uses 1 the first call sees 0 and passes, the second sees 1 and is
  // refused without a credit.
  if (it->second.used >= it->second.uses) {
    return json_reply(200, Json{{"success", false}, {"payload", "Code already used"}});
  }
  ++it->second.used;
  double balance = balance_of(im, *uid) + it->second.amount;
  set_balance(im, *uid, balance);
  return json_reply(200, Json{{"success", true}, {"payload", {{"balance", balance}}}});
}

}  // namespace velkor::tools::backend_emulator
