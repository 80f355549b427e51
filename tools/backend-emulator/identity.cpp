// Identity (sign-up, sign-in, e-mail codes, look-up) and the secure-token refresh, in the
// Authentication emulator's forms.
#include <cmath>

#include "tools/backend-emulator/internal.hpp"

namespace velkor::tools::backend_emulator {

namespace {

net::ServerReply identity_error(const std::string& message) {
  return json_reply(
      400, Json{{"error",
                 {{"code", 400},
                  {"message", message},
                  {"errors",
                   Json::array(
                       {{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})}}}});
}

net::ServerReply token_error(const std::string& message) {
  return json_reply(
      400, Json{{"error", {{"code", 400}, {"message", message}, {"status", "INVALID_ARGUMENT"}}}});
}

bool valid_email(const std::string& e) {
  auto at = e.find('@');
  return at != std::string::npos && at > 0 && at + 1 < e.size() &&
         e.find('@', at + 1) == std::string::npos && e.find(' ') == std::string::npos;
}

User* by_email(Emulator::Impl& im, const std::string& email) {
  for (auto& [uid, u] : im.users) {
    if (u.email == email) return &u;
  }
  return nullptr;
}

// The user of an ID token issued here; sets *expired when it has run out.
User* by_id_token(Emulator::Impl& im, const Json& token, bool* expired) {
  if (!token.is_string()) return nullptr;
  auto it = im.id_tokens.find(token.get<std::string>());
  if (it == im.id_tokens.end()) return nullptr;
  *expired = it->second.exp <= now_seconds();
  auto u = im.users.find(it->second.uid);
  return u == im.users.end() ? nullptr : &u->second;
}

std::string str(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json session(Emulator::Impl& im, User& u) {
  return Json{{"idToken", issue_id_token(im, u, 3600)},
              {"refreshToken", issue_refresh_token(im, u.uid)}};
}

}  // namespace

std::string issue_id_token(Emulator::Impl& im, const User& u, double lifetime) {
  auto iat = static_cast<std::int64_t>(now_seconds());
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
  std::string token = b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(claims.dump()) + ".";
  im.id_tokens[token] = IdToken{u.uid, static_cast<double>(exp)};
  return token;
}

std::string issue_refresh_token(Emulator::Impl& im, const std::string& uid) {
  std::string token = random_id(64);
  im.refresh_tokens[token] = uid;
  return token;
}

std::optional<std::string> bearer_user(const Emulator::Impl& im, const net::ServerRequest& req) {
  auto h = req.header("Authorization");
  if (!h || !h->starts_with("Bearer ")) return std::nullopt;
  auto it = im.id_tokens.find(h->substr(7));
  if (it == im.id_tokens.end() || it->second.exp <= now_seconds()) return std::nullopt;
  auto u = im.users.find(it->second.uid);
  if (u == im.users.end() || u->second.disabled) return std::nullopt;
  return it->second.uid;
}

net::ServerReply identity(Emulator::Impl& im, Call& call) {
  bool has_key = false;
  for (const auto& [k, v] : call.query) has_key = has_key || k == "key";
  if (!has_key) {
    const char* m = "The request is missing a valid API key.";
    return json_reply(
        403,
        Json{{"error",
              {{"code", 403},
               {"message", m},
               {"errors",
                Json::array({{{"message", m}, {"domain", "global"}, {"reason", "forbidden"}}})},
               {"status", "PERMISSION_DENIED"}}}});
  }
  if (call.req.method != "POST") return identity_error("Invalid JSON payload received.");

  if (call.route == "token.refresh") {
    Json body = Json::object();
    auto ct = call.req.header("Content-Type").value_or("");
    if (ct.find("json") != std::string::npos) {
      auto j = parse_json(call.req.body);
      if (!j || !j->is_object()) return token_error("Invalid JSON payload received.");
      body = *j;
    } else {
      for (const auto& [k, v] : net::parse_query(call.req.body)) body[k] = v;
    }
    std::string grant = str(body, "grant_type");
    std::string refresh = str(body, "refresh_token");
    if (refresh.empty()) return token_error("MISSING_REFRESH_TOKEN");
    if (grant != "refresh_token") return token_error("INVALID_GRANT_TYPE");
    auto it = im.refresh_tokens.find(refresh);
    if (it == im.refresh_tokens.end()) return token_error("INVALID_REFRESH_TOKEN");
    if (im.revoked_refresh.count(refresh)) return token_error("TOKEN_EXPIRED");
    auto u = im.users.find(it->second);
    if (u == im.users.end()) return token_error("INVALID_REFRESH_TOKEN");
    if (u->second.disabled) return token_error("USER_DISABLED");
    u->second.last_refresh_ms = now_ms();
    std::string id = issue_id_token(im, u->second, 3600);
    return json_reply(200, Json{{"access_token", id},
                                {"expires_in", "3600"},
                                {"token_type", "Bearer"},
                                {"refresh_token", refresh},
                                {"id_token", id},
                                {"user_id", u->second.uid},
                                {"project_id", "0"}});
  }

  auto parsed = parse_json(call.req.body);
  if (!parsed || !parsed->is_object()) return identity_error("Invalid JSON payload received.");
  const Json& body = *parsed;
  const std::string op = call.route.substr(9);  // after "identity."
  if (op == "signUp") {
    std::string email = str(body, "email");
    std::string password = str(body, "password");
    if (!valid_email(email)) return identity_error("INVALID_EMAIL");
    if (by_email(im, email)) return identity_error("EMAIL_EXISTS");
    if (password.empty()) return identity_error("MISSING_PASSWORD");
    if (password.size() < 6)
      return identity_error("WEAK_PASSWORD : Password should be at least 6 characters");
    User u;
    u.uid = random_id(28);
    u.email = email;
    u.password = password;
    u.created_at_ms = u.last_login_ms = now_ms();
    auto& stored = im.users[u.uid] = u;
    Json s = session(im, stored);
    return json_reply(200, Json{{"kind", "identitytoolkit#SignupNewUserResponse"},
                                {"localId", stored.uid},
                                {"email", stored.email},
                                {"idToken", s["idToken"]},
                                {"refreshToken", s["refreshToken"]},
                                {"expiresIn", "3600"}});
  }
  if (op == "signInWithPassword") {
    std::string email = str(body, "email");
    if (!valid_email(email)) return identity_error("INVALID_EMAIL");
    User* u = by_email(im, email);
    if (!u) return identity_error("EMAIL_NOT_FOUND");
    if (u->password != str(body, "password")) return identity_error("INVALID_PASSWORD");
    if (u->disabled) return identity_error("USER_DISABLED");
    u->last_login_ms = now_ms();
    Json s = session(im, *u);
    return json_reply(200, Json{{"kind", "identitytoolkit#VerifyPasswordResponse"},
                                {"localId", u->uid},
                                {"email", u->email},
                                {"displayName", ""},
                                {"idToken", s["idToken"]},
                                {"registered", true},
                                {"refreshToken", s["refreshToken"]},
                                {"expiresIn", "3600"}});
  }
  if (op == "sendOobCode") {
    std::string type = str(body, "requestType");
    User* u = nullptr;
    if (type == "VERIFY_EMAIL") {
      bool expired = false;
      u = by_id_token(im, body.value("idToken", Json()), &expired);
      if (!u || expired) return identity_error("INVALID_ID_TOKEN");
    } else if (type == "PASSWORD_RESET") {
      u = by_email(im, str(body, "email"));
      if (!u) return identity_error("EMAIL_NOT_FOUND");
    } else {
      return identity_error("INVALID_REQ_TYPE");
    }
    im.oob_codes.push_back(
        {{"email", u->email}, {"requestType", type}, {"oobCode", random_id(40)}});
    return json_reply(
        200, Json{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", u->email}});
  }
  if (op == "lookup") {
    bool expired = false;
    User* u = by_id_token(im, body.value("idToken", Json()), &expired);
    if (!u) return identity_error("INVALID_ID_TOKEN");
    if (expired) return identity_error("TOKEN_EXPIRED");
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
  return json_reply(
      404, Json{{"error", {{"code", 404}, {"message", "Not Found"}, {"status", "NOT_FOUND"}}}});
}

}  // namespace velkor::tools::backend_emulator
