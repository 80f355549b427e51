// Identity (sign-up, sign-in, e-mail codes, look-up) and the secure-token refresh, in the
// Authentication emulator's forms.
#include <cmath>
#include <set>

#include "platform/text/text.hpp"
#include "tools/backend-emulator/internal.hpp"

namespace velkor::tools::backend_emulator {

namespace {

// The Authentication emulator's error form. A message about the body's form (a parse or schema
// error) also carries the INVALID_ARGUMENT status, as there.
net::ServerReply identity_error(const std::string& message, const char* reason = "invalid",
                                bool invalid_argument = false) {
  // The message goes in twice, at the top and in the single entry of errors, so a client reading
  // either place finds it. The code is fixed at 400; replies with another status are built by hand
  // where they are needed.
  Json error = {
      {"code", 400},
      {"message", message},
      {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})}};
  if (invalid_argument) error["status"] = "INVALID_ARGUMENT";
  return json_reply(400, Json{{"error", error}});
}

// Unlike identity_error, this form has no errors list and carries the status in every reply. Only
// refresh_session answers with it.
net::ServerReply token_error(const std::string& message) {
  return json_reply(
      400, Json{{"error", {{"code", 400}, {"message", message}, {"status", "INVALID_ARGUMENT"}}}});
}

// The request types of the service's interface; of these only two are served here.
bool known_request_type(const std::string& type) {
  // Being listed here only gets a type past the schema check in send_oob_code. EMAIL_SIGNIN is
  // listed but not served and ends as INVALID_REQ_TYPE, while a made-up type gets the "allowed
  // values" message.
  static const std::set<std::string> types = {"OOB_REQ_TYPE_UNSPECIFIED",
                                              "PASSWORD_RESET",
                                              "OLD_EMAIL_AGREE",
                                              "NEW_EMAIL_ACCEPT",
                                              "VERIFY_EMAIL",
                                              "RECOVER_EMAIL",
                                              "EMAIL_SIGNIN",
                                              "VERIFY_AND_CHANGE_EMAIL",
                                              "REVERT_SECOND_FACTOR_ADDITION"};
  return types.count(type) > 0;
}

// A member that is there with a value JavaScript takes as true, as the real service tests them.
bool given(const Json& body, const char* key) {
  // Missing, null, false, 0 and "" count as not given. Arrays and objects count as given even when
  // empty, and so does the string "0". The type is not checked, so a given member may still read
  // as "" through str().
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_number()) return it->get<double>() != 0;
  return true;
}

// One "@" with text on both sides, as the real service checks.
bool valid_email(const Json& e) {
  // Any JSON value may be passed: a non-string is refused here, before get_ref could throw on it.
  if (!e.is_string()) return false;
  const auto& s = e.get_ref<const std::string&>();
  auto at = s.find('@');
  // "a@b" passes; "@b", "a@" and "a@b@c" do not. The npos test has to stay: without it a text with
  // no "@" would pass, because npos is above 0, npos + 1 wraps to 0 and the second search finds
  // nothing.
  return at != std::string::npos && at > 0 && at + 1 < s.size() &&
         s.find('@', at + 1) == std::string::npos;
}

// Addresses are kept and compared in lower case.
std::string canonical_email(const std::string& email) {
  return platform::text::lower(email);
}

// The length in UTF-16 code units, as the service counts a password.
std::size_t utf16_length(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes (binary 10xxxxxx) are skipped, so each character counts once, at its lead
    // byte. A lead byte from 0xF0 starts a four-byte character, which UTF-16 writes as a pair of
    // units. An "a", an "é" and an emoji are 7 bytes and count 1 + 1 + 2 = 4.
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Walks all users, since the map is keyed by uid. Both sides are lowered, so an address stored in
// mixed case is found too. The pointer stays good while other users are added, because map nodes
// do not move.
User* by_email(Emulator::Impl& im, const std::string& email) {
  const std::string wanted = canonical_email(email);
  for (auto& [uid, u] : im.users) {
    if (canonical_email(u.email) == wanted) return &u;
  }
  return nullptr;
}

// The user of an ID token issued here; sets *expired when it has run out.
User* by_id_token(Emulator::Impl& im, const Json& token, bool* expired) {
  // An expired token still gives its user, so that each caller picks its own error: lookup answers
  // TOKEN_EXPIRED, send_oob_code INVALID_ID_TOKEN. *expired is not written when the token is
  // unknown, so callers set it to false first.
  if (!token.is_string()) return nullptr;
  auto it = im.id_tokens.find(token.get<std::string>());
  if (it == im.id_tokens.end()) return nullptr;
  *expired = it->second.exp <= now_seconds();
  // A token whose uid is not among the users gives nullptr, the same as an unknown token.
  auto u = im.users.find(it->second.uid);
  return u == im.users.end() ? nullptr : &u->second;
}

// Gives "" for a missing member and for one of another type, so it does not throw on odd bodies.
// Callers that must tell missing from empty ask given() or contains() first.
std::string str(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Adds a new pair of tokens and leaves the user's earlier ones in place. The lifetime of 3600
// seconds has to agree with the "expiresIn" text that the callers put in their replies.
Json session(Emulator::Impl& im, User& u) {
  return Json{{"idToken", issue_id_token(im, u, 3600)},
              {"refreshToken", issue_refresh_token(im, u.uid)}};
}

}  // namespace

// The token's text is itself the key under which it is remembered: by_id_token and bearer_user
// look it up whole and do not decode it. The claims are there for the client and show the user as
// it was at issue; a later change to the user does not alter them.
std::string issue_id_token(Emulator::Impl& im, const User& u, double lifetime) {
  auto iat = static_cast<std::int64_t>(now_seconds());
  // Fractions of a second are cut from the issue time, while the lifetime is rounded: 2.5 becomes
  // 3. A lifetime of 0 or less gives a token that has already run out, since the checks treat exp
  // <= now as expired.
  auto exp = iat + static_cast<std::int64_t>(std::llround(lifetime));
  Json claims = {
      {"iss", "https://securetoken.google.com/" + im.project},
      {"aud", im.project},
      {"auth_time", iat},
      {"user_id", u.uid},
      {"sub", u.uid},
      {"iat", iat},
      {"exp", exp},
      {"email", u.email},
      {"email_verified", u.email_verified},
      {"firebase",
       {{"identities", {{"email", Json::array({u.email})}}}, {"sign_in_provider", "password"}}},
      // Makes every token distinct, also two issued in the same second.
      {"jti", random_id(12)}};
  // The final dot closes the payload and leaves the signature part empty, as the "none" algorithm
  // has it.
  std::string token = b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(claims.dump()) + ".";
  // Without this entry the token would be refused everywhere here, however well formed. The stored
  // expiry is the same whole second as the exp claim.
  im.id_tokens[token] = IdToken{u.uid, static_cast<double>(exp)};
  return token;
}

// A refresh token has no expiry of its own. It works until it is in revoked_refresh, leaves the
// table, or its user is disabled or gone; refresh_session checks all of these.
std::string issue_refresh_token(Emulator::Impl& im, const std::string& uid) {
  std::string token = random_id(64);
  im.refresh_tokens[token] = uid;
  return token;
}

// Every failure gives the same empty result, so a caller cannot tell a missing header from an
// expired token or a disabled user.
std::optional<std::string> bearer_user(const Emulator::Impl& im, const net::ServerRequest& req) {
  auto h = req.header("Authorization");
  if (!h || !h->starts_with("Bearer ")) return std::nullopt;
  // "Bearer " is 7 characters long; the rest must equal an issued token exactly.
  auto it = im.id_tokens.find(h->substr(7));
  if (it == im.id_tokens.end() || it->second.exp <= now_seconds()) return std::nullopt;
  auto u = im.users.find(it->second.uid);
  if (u == im.users.end() || u->second.disabled) return std::nullopt;
  return it->second.uid;
}

namespace {

// Built by hand because identity_error can only give code 400, and this one is a 403.
net::ServerReply missing_key_reply() {
  const char* m = "The request is missing a valid API key.";
  return json_reply(
      403, Json{{"error",
                 {{"code", 403},
                  {"message", m},
                  {"errors",
                   Json::array({{{"message", m}, {"domain", "global"}, {"reason", "forbidden"}}})},
                  {"status", "PERMISSION_DENIED"}}}});
}

// The token service's refresh: a form or JSON body, checked in the real service's order.
net::ServerReply refresh_session(Emulator::Impl& im, const Call& call) {
  // Both body forms end up in one object, so the checks below need not know which was sent.
  Json body = Json::object();
  auto ct = call.req.header("Content-Type").value_or("");
  // The word may stand anywhere in the header, so "application/json; charset=utf-8" counts as
  // JSON. A request without the header is read as a form.
  if (ct.find("json") != std::string::npos) {
    auto j = parse_json(call.req.body);
    if (!j || !j->is_object()) return token_error("Invalid JSON payload received.");
    body = *j;
  } else {
    // Form values are all strings. When a name is repeated, the last value stays.
    for (const auto& [k, v] : net::parse_query(call.req.body)) body[k] = v;
  }
  std::string grant = str(body, "grant_type");
  std::string refresh = str(body, "refresh_token");
  // The real service reads a given refresh token before it looks at the grant type.
  auto it = im.refresh_tokens.find(refresh);
  // An empty token is let through here so that the grant checks can answer first. With the grant
  // "password", an unknown token gives INVALID_REFRESH_TOKEN, but no token at all gives
  // INVALID_GRANT_TYPE.
  if (!refresh.empty() && it == im.refresh_tokens.end())
    return token_error("INVALID_REFRESH_TOKEN");
  if (grant.empty()) return token_error("MISSING_GRANT_TYPE");
  if (grant != "refresh_token") return token_error("INVALID_GRANT_TYPE");
  // Past this line the token is non-empty and was therefore found above, which is what makes
  // it->second below valid. Do not move the user look-up ahead of this check.
  if (refresh.empty()) return token_error("MISSING_REFRESH_TOKEN");
  // A revoked token has to remain in refresh_tokens to get this answer; once removed from there it
  // would be INVALID_REFRESH_TOKEN above.
  if (im.revoked_refresh.count(refresh)) return token_error("TOKEN_EXPIRED");
  auto u = im.users.find(it->second);
  if (u == im.users.end()) return token_error("INVALID_REFRESH_TOKEN");
  if (u->second.disabled) return token_error("USER_DISABLED");
  u->second.last_refresh_ms = now_ms();
  std::string id = issue_id_token(im, u->second, 3600);
  // The same new token goes out as access_token and id_token. The refresh token is handed back
  // unchanged and stays usable.
  return json_reply(200, Json{{"access_token", id},
                              {"expires_in", "3600"},
                              {"token_type", "Bearer"},
                              {"refresh_token", refresh},
                              {"id_token", id},
                              {"user_id", u->second.uid},
                              {"project_id", "12345"}});
}

net::ServerReply sign_up(Emulator::Impl& im, const Json& body) {
  // Without e-mail and password the real service makes an anonymous account, which the
  // client never asks for; here that is a missing e-mail.
  if (!given(body, "email")) return identity_error("MISSING_EMAIL");
  // The order of the checks decides which error a request with several faults gets: a known
  // address with a short password is EMAIL_EXISTS, not WEAK_PASSWORD.
  if (!given(body, "password")) return identity_error("MISSING_PASSWORD");
  if (!valid_email(body["email"])) return identity_error("INVALID_EMAIL");
  std::string email = canonical_email(str(body, "email"));
  std::string password = str(body, "password");
  if (by_email(im, email)) return identity_error("EMAIL_EXISTS");
  // A password that is no string, such as the number 12345678, passes given() but reads as "" and
  // so is refused here as too short.
  if (utf16_length(password) < 6)
    return identity_error("WEAK_PASSWORD : Password should be at least 6 characters");
  User u;
  u.uid = random_id(28);
  u.email = email;
  u.password = password;
  u.created_at_ms = u.last_login_ms = now_ms();
  // The map holds a copy of u; from here on only the stored one counts.
  auto& stored = im.users[u.uid] = u;
  Json s = session(im, stored);
  return json_reply(200, Json{{"kind", "identitytoolkit#SignupNewUserResponse"},
                              {"localId", stored.uid},
                              {"email", stored.email},
                              {"idToken", s["idToken"]},
                              {"refreshToken", s["refreshToken"]},
                              {"expiresIn", "3600"}});
}

net::ServerReply sign_in_with_password(Emulator::Impl& im, const Json& body) {
  // Tests for presence, not with given(): a null or empty address is INVALID_EMAIL, where sign_up
  // calls it missing. The test must also come before body["email"], because [] on a const object
  // needs the key to exist.
  if (!body.contains("email")) return identity_error("MISSING_EMAIL");
  if (!valid_email(body["email"])) return identity_error("INVALID_EMAIL");
  if (!given(body, "password")) return identity_error("MISSING_PASSWORD");
  User* u = by_email(im, str(body, "email"));
  if (!u) return identity_error("EMAIL_NOT_FOUND");
  if (u->disabled) return identity_error("USER_DISABLED");
  if (u->password != str(body, "password")) return identity_error("INVALID_PASSWORD");
  u->last_login_ms = now_ms();
  Json s = session(im, *u);
  // The display name is empty because User holds none.
  return json_reply(200, Json{{"kind", "identitytoolkit#VerifyPasswordResponse"},
                              {"localId", u->uid},
                              {"email", canonical_email(str(body, "email"))},
                              {"displayName", ""},
                              {"idToken", s["idToken"]},
                              {"registered", true},
                              {"refreshToken", s["refreshToken"]},
                              {"expiresIn", "3600"}});
}

// The emulator form of a custom token: a JWT that need not be signed, whose claims carry the
// account's `uid`. An unknown uid makes a new account without an e-mail address, as there.
net::ServerReply sign_in_with_custom_token(Emulator::Impl& im, const Json& body) {
  if (!given(body, "token")) return identity_error("MISSING_CUSTOM_TOKEN");
  const std::string token = str(body, "token");
  const auto parts = platform::text::split(token, ".");
  std::optional<Json> claims;
  // Only the middle part is read; header and signature are not looked at. A failed decode or parse
  // leaves claims empty, and the one check below answers for every kind of bad token.
  if (parts.size() == 3) {
    if (auto payload = b64url_decode(parts[1])) claims = parse_json(*payload);
  }
  // The tests build on each other: ["uid"] needs an object, and on this non-const value it would
  // add a null member if the name were missing. The uid may have 1 to 128 bytes.
  if (!claims || !claims->is_object() || !(*claims).contains("uid") ||
      !(*claims)["uid"].is_string() || (*claims)["uid"].get<std::string>().empty() ||
      (*claims)["uid"].get<std::string>().size() > 128)
    return identity_error("INVALID_CUSTOM_TOKEN : The custom token format is incorrect.");
  const std::string uid = (*claims)["uid"].get<std::string>();
  bool created = false;
  auto it = im.users.find(uid);
  if (it == im.users.end()) {
    User u;
    u.uid = uid;
    u.created_at_ms = now_ms();
    // The iterator must point at the stored user, since the login time below is written through
    // it.
    it = im.users.emplace(uid, u).first;
    created = true;
  }
  User& u = it->second;
  // This can only stop an account that existed before, as a new one starts enabled. It comes
  // before the login time and the tokens, so a refused sign-in changes nothing.
  if (u.disabled) return identity_error("USER_DISABLED");
  u.last_login_ms = now_ms();
  Json s = session(im, u);
  return json_reply(200, Json{{"kind", "identitytoolkit#VerifyCustomTokenResponse"},
                              {"idToken", s["idToken"]},
                              {"refreshToken", s["refreshToken"]},
                              {"expiresIn", "3600"},
                              {"isNewUser", created}});
}

// Records the out-of-band code (e-mail check or password reset) instead of sending it.
net::ServerReply send_oob_code(Emulator::Impl& im, const Json& body) {
  std::string type = str(body, "requestType");
  if (!given(body, "requestType") || type == "OOB_REQ_TYPE_UNSPECIFIED")
    return identity_error("MISSING_REQ_TYPE");
  // Three answers are kept apart: no type, a type outside the interface, and, in the last branch
  // below, a type of the interface that is not served.
  if (!known_request_type(type)) {
    return identity_error(
        "Invalid JSON payload received. /requestType must be equal to one of the allowed values",
        "invalid", true);
  }
  User* u = nullptr;
  if (type == "VERIFY_EMAIL") {
    bool expired = false;
    // A missing idToken becomes null, which by_id_token turns into no user, so missing, unknown
    // and expired tokens share one error.
    u = by_id_token(im, body.value("idToken", Json()), &expired);
    if (!u || expired) return identity_error("INVALID_ID_TOKEN");
    if (u->disabled) return identity_error("USER_DISABLED");
  } else if (type == "PASSWORD_RESET") {
    if (!given(body, "email")) return identity_error("MISSING_EMAIL");
    u = by_email(im, str(body, "email"));
    if (!u) return identity_error("EMAIL_NOT_FOUND");
  } else {
    return identity_error("INVALID_REQ_TYPE");
  }
  // The code is kept only in this list and is not part of the reply. A repeated request adds
  // another entry and leaves the earlier ones.
  im.oob_codes.push_back({{"email", u->email}, {"requestType", type}, {"oobCode", random_id(40)}});
  return json_reply(
      200, Json{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", u->email}});
}

net::ServerReply lookup(Emulator::Impl& im, const Json& body) {
  if (!given(body, "idToken")) return identity_error("MISSING_ID_TOKEN");
  bool expired = false;
  User* u = by_id_token(im, body.value("idToken", Json()), &expired);
  // An unknown token must be ruled out first, as expired means something only when a user was
  // found.
  if (!u) return identity_error("INVALID_ID_TOKEN");
  if (expired) return identity_error("TOKEN_EXPIRED");
  if (u->disabled) return identity_error("USER_DISABLED");
  // The two times are milliseconds written as decimal text, not as JSON numbers. The password is
  // left out on purpose of the field's rule in User.
  Json user = {{"localId", u->uid},
               {"email", u->email},
               {"emailVerified", u->email_verified},
               {"providerUserInfo", Json::array({{{"providerId", "password"},
                                                  {"email", u->email},
                                                  {"federatedId", u->email},
                                                  {"rawId", u->email}}})},
               {"createdAt", std::to_string(u->created_at_ms)},
               {"lastLoginAt", std::to_string(u->last_login_ms)},
               {"lastRefreshAt", rfc3339_now()}};
  return json_reply(200, Json{{"kind", "identitytoolkit#GetAccountInfoResponse"},
                              {"users", Json::array({user})}});
}

}  // namespace

net::ServerReply identity(Emulator::Impl& im, Call& call) {
  bool has_key = false;
  // Only the presence of the parameter counts, so "?key=" is enough; its value is not compared
  // with anything.
  for (const auto& [k, v] : call.query) has_key = has_key || k == "key";
  if (!has_key) return missing_key_reply();
  if (call.req.method != "POST") {
    return json_reply(
        405, Json{{"message", "Method " + call.req.method + " not allowed for " + call.path}});
  }
  // Has to branch off before the body is parsed below, because a refresh may come as a form, which
  // is not JSON.
  if (call.route == "token.refresh") return refresh_session(im, call);

  auto parsed = parse_json(call.req.body);
  // The real service appends its parser's own wording to the first message.
  if (!parsed) return identity_error("Invalid JSON payload received.", "parseError", true);
  if (!parsed->is_object())
    return identity_error("Invalid JSON payload received.  must be object", "invalid", true);
  const Json& body = *parsed;
  // "identity." has 9 characters, so "identity.signUp" leaves "signUp". A route shorter than that
  // would make substr throw; the caller must pass only identity routes here.
  const std::string op = call.route.substr(9);  // after "identity."
  if (op == "signUp") return sign_up(im, body);
  if (op == "signInWithPassword") return sign_in_with_password(im, body);
  if (op == "signInWithCustomToken") return sign_in_with_custom_token(im, body);
  if (op == "sendOobCode") return send_oob_code(im, body);
  if (op == "lookup") return lookup(im, body);
  return json_reply(
      404, Json{{"error", {{"code", 404}, {"message", "Not Found"}, {"status", "NOT_FOUND"}}}});
}

}  // namespace velkor::tools::backend_emulator
