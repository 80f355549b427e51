// The seed file and the specs the control endpoints share with it (users, credit codes): each is
// checked member by member, so a refusal names the key at fault and the reason.
#include <cmath>

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "tools/backend-emulator/internal.hpp"

namespace velkor::tools::backend_emulator {

using platform::runtime::ValueError;

namespace {

// Checks seed data and puts it into the emulator's state. The helpers build the name of a place,
// such as users[2].billing.balance, and throw a ValueError carrying it through bad.
// apply_seed_locked goes through the sections in a fixed order and stores each entry once it has
// passed, so a refusal part-way leaves the earlier entries in place. The functions ending in
// _locked take no lock here.
[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw ValueError(where.empty() ? what : where + ": " + what);
}

std::string member_path(const std::string& where, const std::string& key) {
  return where.empty() ? key : where + "." + key;
}

void check_object(const Json& o, const std::string& where,
                  std::initializer_list<std::string_view> allowed) {
  if (!o.is_object()) bad(where, "must be an object");
  // The object test has to come first, as unknown_member goes through the value's keys.
  if (auto unknown = unknown_member(o, allowed)) bad(where, "unknown key '" + *unknown + "'");
}

void optional_text(const Json& o, const std::string& where, const char* key) {
  // An absent key passes, but an explicit null is refused because it is not a string.
  if (o.contains(key) && !o[key].is_string()) bad(member_path(where, key), "must be a text");
}

void optional_flag(const Json& o, const std::string& where, const char* key) {
  if (o.contains(key) && !o[key].is_boolean())
    bad(member_path(where, key), "must be true or false");
}

// The JSON library's text without its "[json.exception.type_error.302] " tag.
std::string json_reason(const Json::exception& e) {
  std::string what = e.what();
  const auto tag = what.find("] ");
  // Skips the two characters of "] ", so "[json.exception.type_error.302] type must be string"
  // leaves "type must be string". Text without such a tag is returned unchanged.
  return what.starts_with("[json.exception.") && tag != std::string::npos ? what.substr(tag + 2)
                                                                          : what;
}

bool finite_number(const Json& v) {
  // is_number accepts integers as well as fractions; isfinite then refuses infinity and NaN, which
  // a number built in code can hold.
  return v.is_number() && std::isfinite(v.get<double>());
}

// A section's entries, each checked under its own index: "users[2]: ...".
template <typename F>
void each_entry(const Json& seed, const char* key, F&& apply) {
  if (!seed.contains(key)) return;
  const Json& list = seed[key];
  if (!list.is_array()) bad(key, "must be a list");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
    // Both kinds of failure leave here as a ValueError naming the entry. Json::exception arises
    // where a reader such as parse_rule calls get with the wrong type.
    try {
      apply(list[i], where);
    } catch (const ValueError& e) {
      // "users[2].email: is required" already starts with its place and is kept, while "a rule
      // needs an action" becomes "script[0]: a rule needs an action".
      const std::string what = e.what();
      // Messages from checks that already name their place keep it.
      throw ValueError(what.starts_with(where) ? what : where + ": " + what);
    } catch (const Json::exception& e) {
      throw ValueError(where + ": " + json_reason(e));
    }
  }
}

}  // namespace

// Stores nothing: it throws at the first fault or returns. Of all the members, email alone is
// required.
void check_user_spec(const Json& spec, const std::string& where) {
  check_object(spec, where,
               {"uid", "email", "password", "email_verified", "disabled", "refresh_token",
                "id_token_expires_in", "billing"});
  if (!spec.contains("email")) bad(member_path(where, "email"), "is required");
  for (const char* key : {"email", "uid", "password", "refresh_token"})
    optional_text(spec, where, key);
  for (const char* key : {"email_verified", "disabled"}) optional_flag(spec, where, key);
  // The sign is not checked, so zero, negative and fractional seconds pass.
  if (spec.contains("id_token_expires_in") && !finite_number(spec["id_token_expires_in"]))
    bad(member_path(where, "id_token_expires_in"), "must be a number of seconds");
  if (spec.contains("billing")) {
    const Json& b = spec["billing"];
    const std::string at = member_path(where, "billing");
    check_object(b, at, {"balance", "stripe_customer_id", "stripe_payment_method_id"});
    if (b.contains("balance") && !finite_number(b["balance"]))
      bad(at + ".balance", "must be a number");
    optional_text(b, at, "stripe_customer_id");
    optional_text(b, at, "stripe_payment_method_id");
  }
}

std::string credit_code_key(std::string_view code) {
  // The client strips and lower-cases what the user types: that form is the code.
  return platform::text::lower(platform::text::strip(code));
}

void add_credit_code_locked(Emulator::Impl& im, const Json& spec, const std::string& where) {
  check_object(spec, where, {"code", "amount", "uses"});
  if (!spec.contains("code")) bad(member_path(where, "code"), "is required");
  // The test is made on the stripped form, so a code of spaces counts as blank. is_string comes
  // first because get would throw on another type.
  if (!spec["code"].is_string() || credit_code_key(spec["code"].get<std::string>()).empty())
    bad(member_path(where, "code"), "must be a text that is not blank");
  if (!spec.contains("amount")) bad(member_path(where, "amount"), "is required");
  if (!finite_number(spec["amount"])) bad(member_path(where, "amount"), "must be a number");
  int uses = 1;
  if (spec.contains("uses")) {
    // The value is compared as 64 bits before it is narrowed to int, so a number too large for int
    // is refused instead of being cut. The bounds are 1 and 1000000.
    if (!spec["uses"].is_number_integer() || spec["uses"].get<std::int64_t>() < 1 ||
        spec["uses"].get<std::int64_t>() > 1000000)
      bad(member_path(where, "uses"), "must be a whole number, 1 or more");
    uses = spec["uses"].get<int>();
  }
  // Stored under the stripped, lower-cased key, so " Save10 " and "save10" are one code. Assigning
  // replaces an existing entry whole, its last member going back to 0.
  im.codes[credit_code_key(spec["code"].get<std::string>())] =
      CreditCode{spec["amount"].get<double>(), uses, 0};
}

// Adds to the present state and clears nothing first: sections that are absent leave their values
// alone. Unknown section names are refused before anything is applied.
void Emulator::Impl::apply_seed_locked(const Json& seed) {
  check_object(seed, "the seed",
               {"users", "documents", "credit_codes", "readme", "package_index", "script",
                "model_scripts", "model_settings"});
  each_entry(seed, "users", [this](const Json& u, const std::string& where) {
    // The check must precede the add, so that a refused user never reaches add_user_locked.
    check_user_spec(u, where);
    add_user_locked(u);
  });
  if (seed.contains("documents")) {
    // Named, because items() only refers to the object it is called on.
    const Json docs = seed["documents"];
    if (!docs.is_object()) bad("documents", "must be an object of document paths");
    for (const auto& [path, doc] : docs.items()) {
      const std::string where = "documents['" + path + "']";
      check_object(doc, where, {"fields"});
      // A document without fields is written as an empty one.
      Json fields = doc.value("fields", Json::object());
      // Tested before the write, and before fields is moved from in the call that stores it.
      if (!valid_fields(fields)) bad(where + ".fields", "must be typed values");
      write_document(*this, project, path, std::move(fields));
    }
  }
  each_entry(seed, "credit_codes", [this](const Json& c, const std::string& where) {
    add_credit_code_locked(*this, c, where);
  });
  if (seed.contains("readme")) {
    const Json& r = seed["readme"];
    if (r.is_object()) {
      check_object(r, "readme", {"body_text", "content_type"});
      if (!r.contains("body_text") || !r["body_text"].is_string())
        bad("readme.body_text", "must be a text");
      optional_text(r, "readme", "content_type");
    } else if (!r.is_string()) {
      bad("readme", "must be a text or an object with body_text");
    }
    // Either form ends as plain text. The checks above guarantee that an object has a string in
    // body_text, so this get cannot meet another type.
    readme = r.is_string() ? r.get<std::string>() : r["body_text"].get<std::string>();
    // Without content_type the type already set stays.
    if (r.is_object()) readme_type = r.value("content_type", readme_type);
  }
  if (seed.contains("package_index")) {
    const Json& p = seed["package_index"];
    check_object(p, "package_index", {"status", "body", "body_text"});
    // The integer test guards the range: 100 to 599 passes, while 99, 600 and 200.5 are refused.
    if (p.contains("status") &&
        (!p["status"].is_number_integer() || p["status"] < 100 || p["status"] > 599))
      bad("package_index.status", "must be an HTTP status");
    if (!p.contains("body") && !p.contains("body_text"))
      bad("package_index", "needs body or body_text");
    optional_text(p, "package_index", "body_text");
    index_status = p.value("status", 200);
    // Once index_body is set, site serves it in place of its built-in index. body_text wins over
    // body if both are given.
    index_body = p.contains("body_text") ? p["body_text"].get<std::string>() : p["body"].dump();
  }
  each_entry(seed, "script", [this](const Json& r, const std::string&) {
    // New rules go behind the existing ones, and match_rule takes the first that fits, so earlier
    // rules keep precedence. The id is drawn before parsing, so a refused rule uses up its number.
    rules.push_back(parse_rule(r, ++next_rule));
  });
  if (seed.contains("model_settings")) {
    // A single object rather than a list, so it has no index; the catch puts the section's name in
    // front of the message.
    try {
      set_model_settings_locked(*this, seed["model_settings"]);
    } catch (const ValueError& e) {
      bad("model_settings", e.what());
    }
  }
  each_entry(seed, "model_scripts", [this](const Json& lane, const std::string&) {
    // The name uses the next number, but next_lane moves on after the lane is stored: a refused
    // lane leaves its number free, unlike a refused rule.
    model_lanes.push_back(parse_lane(lane, "lane-" + std::to_string(next_lane + 1)));
    ++next_lane;
  });
}

}  // namespace velkor::tools::backend_emulator
