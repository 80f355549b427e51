// The emulator object, the request dispatch and the /__emulator/ control endpoints.
#include <sodium.h>

#include <cstdio>

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "tools/backend-emulator/internal.hpp"
#include "velkor/core/settings_contract.hpp"

namespace velkor::tools::backend_emulator {

namespace sc = velkor::settings_contract;
using platform::runtime::KeyError;
using platform::runtime::ValueError;

// Makes a new key pair and returns both halves as base64 text. sodium_init gives 1 when the
// library is already set up, so only a negative result is a failure. The raw secret key is wiped
// from the stack, but its base64 form lives on in the returned pair.
KeyPair make_key_pair() {
  if (sodium_init() < 0) throw platform::runtime::RuntimeError("libsodium failed to initialise");
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  unsigned char sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(pk, sk);
  KeyPair k{b64(std::string_view(reinterpret_cast<char*>(pk), sizeof pk)),
            b64(std::string_view(reinterpret_cast<char*>(sk), sizeof sk))};
  sodium_memzero(sk, sizeof sk);
  return k;
}

namespace {

// An empty body counts as an empty object, so endpoints whose fields are all optional can be
// called without one. Other bad bodies throw, which serve() turns into a 400.
Json body_object(const net::ServerRequest& req) {
  if (req.body.empty()) return Json::object();
  auto j = parse_json(req.body);
  if (!j || !j->is_object()) throw ValueError("the body must be a JSON object");
  return *j;
}

// Decodes a key into a buffer of the caller's that must hold `size` bytes. A key of any other
// length is refused before the copy, so the buffer is never filled in part or overrun.
void load_key(const std::string& b64text, unsigned char* out, std::size_t size, const char* what) {
  auto raw = b64_decode(b64text);
  if (!raw || raw->size() != size) throw ValueError(std::string("bad ") + what);
  std::memcpy(out, raw->data(), size);
}

}  // namespace

// Sets up keys, settings and empty state but opens no port; that is left to start(). The host is
// checked before the options are moved into the Impl, because the parameter must not be read after
// the move. A failed check throws and leaves no emulator behind.
Emulator::Emulator(Options options) : impl_(std::make_unique<Impl>()) {
  if (sodium_init() < 0) throw platform::runtime::RuntimeError("libsodium failed to initialise");
  auto& im = *impl_;
  if (!net::is_loopback_address(options.host))
    throw ValueError("the emulator listens on loopback addresses only");
  im.options = std::move(options);
  im.keys = im.options.keys ? *im.options.keys : make_key_pair();
  load_key(im.keys.public_key_b64, im.pk, sizeof im.pk, "public key");
  load_key(im.keys.secret_key_b64, im.sk, sizeof im.sk, "secret key");
  im.project = sc::setting(sc::FIREBASE_PROJECT_ID);
  im.auth_header = sc::setting(sc::AUTH_HEADER_NAME);
  im.credential = sc::setting(sc::ENCRYPTED_AUTH_KEY);
  im.encryption_header = sc::setting(sc::ENCRYPTION_HEADER_NAME);
  im.api_version = sc::setting(sc::API_VERSION);
  // No lock is needed here, since no other thread can know the object before its constructor
  // returns.
  im.clear_locked();
}

// The server is stopped before the secret key is wiped, because its handlers use the Impl that
// holds the key and that is freed right after.
Emulator::~Emulator() {
  stop();
  sodium_memzero(impl_->sk, sizeof impl_->sk);
}

void Emulator::start() {
  auto* im = impl_.get();
  net::ServerOptions opt;
  opt.host = im->options.host;
  opt.port = im->options.port;
  opt.limits.max_body = 64 * 1024 * 1024;
  opt.max_connections = 1024;  // room for the throughput benches' parallel clients
  // The handler captures the Impl's address and not `this`. The Impl sits on the heap and owns the
  // server, so the pointer holds for as long as the server can call it.
  im->server = std::make_unique<net::HttpServer>(
      opt, net::PlainHandler([im](const net::ServerRequest& req) { return im->dispatch(req); }));
  im->server->start();
  // Taken from the running server, not from the options: when port 0 asks the system to pick one,
  // the real number is known only after the start.
  im->port = im->server->port();
}

void Emulator::stop() {
  // Before start() there is no server, and the call does nothing; the destructor relies on this.
  if (impl_->server) impl_->server->stop();
}

std::uint16_t Emulator::port() const {
  return impl_->port;
}
std::string Emulator::base_url() const {
  return impl_->base_url();
}
std::string Emulator::public_key_b64() const {
  return impl_->keys.public_key_b64;
}

std::vector<std::pair<std::string, std::string>> Emulator::env() const {
  return impl_->service_env();
}
std::vector<std::pair<std::string, std::string>> Emulator::client_env() const {
  return impl_->client_env();
}

// The values contain the port, so they are right only after start(). The two Google emulator
// variables take host and port without a scheme, while the other addresses are full URLs.
std::vector<std::pair<std::string, std::string>> Emulator::Impl::service_env() const {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string base = base_url();
  return {{std::string(sc::FIREBASE_AUTH_EMULATOR_HOST), host},
          {std::string(sc::FIRESTORE_EMULATOR_HOST), host},
          {std::string(sc::VELKOR_FUNCTIONS_BASE_URL), base + "/functions"},
          {std::string(sc::VELKOR_SITE_URL), base},
          {std::string(sc::VELKOR_PACKAGE_INDEX_URL), base},
          {std::string(sc::SETTING_PREFIX) + std::string(sc::SEALED_BOX_SERVER_PUBLIC_KEY_B64),
           keys.public_key_b64}};
}

// The emulator accepts any API key; this one only has to differ from the placeholder at which
// the sign-in stops.
constexpr std::string_view EMULATOR_API_KEY = "velkor-emulator-api-key";

// Adds the values on which client and emulator must agree, such as the header names and the
// credential. They are the ones read in the constructor, so a client started with this environment
// matches this emulator even if its own defaults differ.
std::vector<std::pair<std::string, std::string>> Emulator::Impl::client_env() const {
  auto setting = [](std::string_view name) {
    return std::string(sc::SETTING_PREFIX) + std::string(name);
  };
  auto env = service_env();
  env.insert(env.end(), {{setting(sc::FIREBASE_API_KEY), std::string(EMULATOR_API_KEY)},
                         {setting(sc::FIREBASE_PROJECT_ID), project},
                         {setting(sc::AUTH_HEADER_NAME), auth_header},
                         {setting(sc::ENCRYPTED_AUTH_KEY), credential},
                         {setting(sc::ENCRYPTION_HEADER_NAME), encryption_header},
                         {setting(sc::API_VERSION), api_version}});
  return env;
}

// Puts the emulator back to its first state; once the server runs, the caller must hold `mu`. The
// counters for requests, rules, model lanes and cards are left alone, so numbers are not used
// again: if the last rule before a reset had id 3, the next one gets 4. Keys, port and settings
// stay too, so a running client needs no new environment.
void Emulator::Impl::clear_locked() {
  users.clear();
  id_tokens.clear();
  refresh_tokens.clear();
  revoked_refresh.clear();
  documents.clear();
  codes.clear();
  payments = Json::array();
  checkouts = Json::object();
  oob_codes = Json::array();
  analytics = Json::array();
  rules.clear();
  model_lanes.clear();
  openai_responses.clear();
  generic_messages.clear();
  gemini_parts.clear();
  shape_reject = true;
  model_replies = 0;
  records.clear();
  dropped = 0;
  readme = default_readme();
  readme_type = "text/markdown; charset=utf-8";
  index_status = 200;
  index_body.reset();
  index_type = "application/json; charset=utf-8";
}

// Creates an account with its tokens and, if asked, a billing document; the caller holds `mu`. The
// uid and the email must both be new, and both are checked before the user is stored, so a
// duplicate changes nothing.
Json Emulator::Impl::add_user_locked(const Json& spec) {
  check_user_spec(spec, "");
  User u;
  u.uid = spec.value("uid", random_id(28));
  // `spec` is const, and reading a missing key from a const JSON object is undefined, so this
  // relies on check_user_spec having refused a spec without an email.
  u.email = spec["email"];
  u.password = spec.value("password", "");
  u.email_verified = spec.value("email_verified", false);
  u.disabled = spec.value("disabled", false);
  u.created_at_ms = u.last_login_ms = now_ms();
  if (users.count(u.uid)) throw ValueError("a user with that uid exists");
  for (const auto& [id, other] : users) {
    if (other.email == u.email) throw ValueError("a user with that email exists");
  }
  // `stored` refers to the entry in the map, so the token is issued for the kept user and not for
  // the local copy.
  auto& stored = users[u.uid] = u;
  std::string refresh = spec.value("refresh_token", "");
  if (refresh.empty()) {
    refresh = issue_refresh_token(*this, u.uid);
  } else {
    // A refresh token given in the spec is registered as it stands, which lets a test know its
    // value beforehand.
    refresh_tokens[refresh] = u.uid;
  }
  double lifetime = spec.value("id_token_expires_in", 3600.0);
  std::string id = issue_id_token(*this, stored, lifetime);
  if (spec.contains("billing")) {
    const Json& b = spec["billing"];
    // Firestore's typed form wraps each value in an object that names its type: a balance of 12.5
    // becomes {"doubleValue": 12.5}. A billing object without a balance starts at 0.
    Json fields = {{"user_id", {{"stringValue", u.uid}}},
                   {"email", {{"stringValue", u.email}}},
                   {"balance", {{"doubleValue", b.value("balance", 0.0)}}}};
    for (const char* k : {"stripe_customer_id", "stripe_payment_method_id"}) {
      if (b.contains(k)) fields[k] = {{"stringValue", b[k]}};
    }
    write_document(*this, project, "billing/" + u.uid, std::move(fields));
  }
  return Json{{"uid", u.uid},
              {"email", u.email},
              {"id_token", id},
              {"refresh_token", refresh},
              {"expires_at", id_tokens[id].exp}};
}

namespace {

// The answer of the service the route belongs to; a shape its handler did not expect (a number
// where text belongs) is the service's 400.
net::ServerReply handler_reply(Emulator::Impl& im, Call& call) {
  // The name made by route_of selects the handler by its prefix. Token refreshes go to the
  // identity handler although their name has another prefix, and a name that matches nothing gets
  // the 404.
  const std::string& route = call.route;
  try {
    if (route.starts_with("identity.") || route == "token.refresh") return identity(im, call);
    if (route.starts_with("documents.")) return backend_emulator::documents(im, call);
    if (route.starts_with("functions.")) return function(im, call);
    if (route == "readme" || route == "package_index") return site(im, call);
    return json_reply(
        404, Json{{"error", {{"code", 404}, {"message", "Not Found"}, {"status", "NOT_FOUND"}}}});
  } catch (const std::exception&) {
    return json_reply(
        400, Json{{"error",
                   {{"code", 400}, {"message", "Bad request"}, {"status", "INVALID_ARGUMENT"}}}});
  }
}

}  // namespace

namespace {

// The offline sign-in page calls the identity service, the token service and the account list
// from the browser, on an origin of its own: these answer CORS as the Authentication emulator
// does. A preflight is answered before anything is recorded.
bool browser_callable(const std::string& path) {
  // Expects the path without its query. The account list must match in full, so control paths
  // below it, such as users/<uid>/tokens, get no CORS headers.
  return path.starts_with("/identitytoolkit.googleapis.com/") ||
         path.starts_with("/securetoken.googleapis.com/") || path == "/__emulator/users";
}

net::ServerReply preflight(const net::ServerRequest& req) {
  net::ServerReply r;
  r.status = 204;
  // The order matters: the code below replaces entry 2, Access-Control-Allow-Headers, by its index
  // with the names the browser asked for.
  r.headers = {{"Access-Control-Allow-Origin", "*"},
               {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
               {"Access-Control-Allow-Headers", "Content-Type"},
               {"Access-Control-Max-Age", "600"}};
  // Only what a page may name; a header value never carries CR or LF.
  if (auto asked = req.header("Access-Control-Request-Headers");
      asked && asked->find_first_of("\r\n") == std::string::npos && asked->size() < 1024)
    r.headers[2].second = *asked;
  return r;
}

}  // namespace

// Entry point for every request, wrapping serve() in the CORS handling. A preflight never reaches
// serve(), so it takes no lock and matches no script rule. When there is no '?', find gives npos
// and substr keeps the whole target.
net::ServerReply Emulator::Impl::dispatch(const net::ServerRequest& req) {
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (!browser_callable(path)) return serve(req);
  if (req.method == "OPTIONS") return preflight(req);
  net::ServerReply reply = serve(req);
  // Only a request with an Origin header gets the CORS header, so replies to other clients stay
  // unchanged.
  if (req.header("Origin")) reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return reply;
}

net::ServerReply Emulator::Impl::serve(const net::ServerRequest& req) {
  auto q = req.target.find('?');
  std::string path = req.target.substr(0, q);
  net::Pairs query =
      q == std::string::npos ? net::Pairs{} : net::parse_query(req.target.substr(q + 1));
  // Held until the reply is built, so requests are handled one at a time and the functions called
  // from here may use the state without locking.
  std::lock_guard lock(mu);
  if (path.starts_with("/__emulator/")) {
    try {
      // Control calls return before a record is made or a rule matched, so they neither show up
      // among the requests nor use up a script. 12 is the length of "/__emulator/".
      return control(req, path.substr(12), query);
    } catch (const std::exception& e) {
      return json_reply(400, Json{{"error", e.what()}});
    }
  }
  std::string route = route_of(req.method, path);
  Json record;
  Call call{req, path, query, route, record};
  record = make_record(call, ++seq);
  if (route.starts_with("functions.") && req.header(encryption_header) == "true") {
    record["sealed"] = open_sealed(*this, req.body, record);
  }
  net::ServerReply shape;
  std::optional<net::ServerReply> reply;
  bool rule_delay = false;
  // A rule is tried before the real handler. It may give a full reply, or leave `reply` empty and
  // fill only `shape` with delay, mode and chunking; then the handler answers as usual and the
  // shape is laid over its reply.
  if (Rule* rule = match_rule(*this, call)) {
    record["rule"] = rule->id;
    rule_delay = rule->action.contains("delay_ms");
    try {
      reply = scripted_reply(*rule, shape);
    } catch (const std::exception& e) {
      reply = json_reply(500, Json{{"error", std::string("bad script rule: ") + e.what()}});
    }
  }
  if (!reply) reply = handler_reply(*this, call);
  // A handler's own delay (a model step's) stands unless a rule set one.
  if (rule_delay) reply->delay = shape.delay;
  reply->mode = shape.mode;
  // Chunking from the shape replaces the handler's only when it is set, so a handler's own chunks
  // survive when no rule asks for others.
  if (shape.chunk_bytes) {
    reply->chunk_bytes = shape.chunk_bytes;
    reply->chunk_interval = shape.chunk_interval;
  }
  record["reply_status"] = reply->status;
  // Copied now because the record is moved into the store below. The callback finds it again by
  // this number, since a pointer could dangle once records are cleared.
  std::uint64_t my_seq = record["seq"];
  // Runs when the reply has been sent or broken off, after serve() has released `mu`, so it takes
  // the lock itself. The search starts at the newest record; if the record has been cleared
  // meanwhile, nothing is marked.
  reply->on_sent = [this, my_seq](bool complete) {
    if (complete) return;
    std::lock_guard l(mu);
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if ((*it)["seq"] == my_seq) {
        (*it)["client_closed_early"] = true;
        break;
      }
    }
  };
  if (options.verbose)
    std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), path.c_str(), reply->status);
  store_record(*this, std::move(record));
  return *reply;
}

namespace {

// users/<uid>/tokens (a fresh id token) and users/<uid>/revoke (its refresh tokens).
std::optional<net::ServerReply> user_control(Emulator::Impl& im, const net::ServerRequest& req,
                                             const std::string& path) {
  // "users/u1/tokens" splits into "users", "u1" and "tokens". An unknown uid gets its own 404,
  // while an unknown last part gives nullopt, and control() then goes on to its general 404.
  auto parts = platform::text::split(path, "/");
  if (parts.size() != 3 || !im.users.count(parts[1]))
    return json_reply(404, Json{{"error", "no such user"}});
  if (parts[2] == "tokens") {
    double lifetime = body_object(req).value("expires_in", 3600.0);
    std::string id = issue_id_token(im, im.users[parts[1]], lifetime);
    return json_reply(200, Json{{"id_token", id}, {"expires_at", im.id_tokens[id].exp}});
  }
  if (parts[2] == "revoke") {
    // Revoked tokens stay in refresh_tokens and are also put in the revoked set, so a revoked
    // token can still be told from one that never existed.
    for (const auto& [token, uid] : im.refresh_tokens) {
      if (uid == parts[1]) im.revoked_refresh.insert(token);
    }
    return json_reply(200, Json::object());
  }
  return std::nullopt;
}

// documents/<path>: PUT writes the fields, GET reads, DELETE removes.
std::optional<net::ServerReply> document_control(Emulator::Impl& im, const net::ServerRequest& req,
                                                 const std::string& doc) {
  const std::string& m = req.method;
  // Creates the project's document map if it does not exist yet, so the lookups below need no
  // check for it.
  auto& docs = im.documents[im.project];
  if (m == "PUT") {
    Json fields = body_object(req).value("fields", Json::object());
    // Checked before the write, so refused fields leave the stored document as it was.
    if (!valid_fields(fields)) throw ValueError("bad fields");
    return json_reply(200, document_json(im.project, doc,
                                         write_document(im, im.project, doc, std::move(fields))));
  }
  if (m == "GET") {
    auto it = docs.find(doc);
    if (it == docs.end()) return json_reply(404, Json{{"error", "no such document"}});
    return json_reply(200, document_json(im.project, doc, it->second));
  }
  if (m == "DELETE") {
    // Deleting a document that does not exist also answers 200, so clean-up calls can be repeated.
    docs.erase(doc);
    return json_reply(200, Json::object());
  }
  return std::nullopt;
}

// What the tests inspect: users, documents, codes, payments, checkouts, e-mail codes, events.
Json state_json(const Emulator::Impl& im) {
  // Reads the shared maps without locking, so the caller must hold `mu`. Passwords and tokens are
  // left out of the user entries.
  Json us = Json::array();
  for (const auto& [uid, u] : im.users) {
    us.push_back({{"uid", uid},
                  {"email", u.email},
                  {"email_verified", u.email_verified},
                  {"disabled", u.disabled}});
  }
  Json docs = Json::object();
  // Each key joins project and path: document "billing/u1" of project "demo" appears as
  // "demo/billing/u1".
  for (const auto& [p, d] : im.documents) {
    for (const auto& [dp, doc] : d) docs[p + "/" + dp] = document_json(p, dp, doc);
  }
  Json cs = Json::object();
  for (const auto& [c, v] : im.codes)
    cs[c] = {{"amount", v.amount}, {"uses", v.uses}, {"used", v.used}};
  return {{"users", us},
          {"documents", docs},
          {"credit_codes", cs},
          {"payments", im.payments},
          {"checkouts", im.checkouts},
          {"email_codes", im.oob_codes},
          {"analytics_events", im.analytics}};
}

// `c` is not const: reading a missing field adds it as null, as the state then shows.
net::ServerReply checkout_page(const std::string& id, Json& c) {
  net::ServerReply r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  // A checkout without an amount shows an empty one. Escaping the id, uid and amount keeps
  // characters such as '<' from being read as markup.
  std::string amount = c["amount"].is_null() ? "" : c["amount"].dump();
  r.body = "<!doctype html><title>Checkout</title><h1>Checkout " + platform::text::html_escape(id) +
           "</h1><p>User " + platform::text::html_escape(c["uid"].get<std::string>()) +
           "</p><p>Amount " + platform::text::html_escape(amount) +
           "</p><form method=\"post\" action=\"/__emulator/checkout/" +
           platform::text::html_escape(id) + "/complete\"><button>Pay</button></form>";
  return r;
}

// Pays checkout `id`: the user gets a customer and a new card, and the amount is credited.
net::ServerReply complete_checkout(Emulator::Impl& im, const std::string& id, Json& c) {
  // A checkout that was never paid may lack this field. It then reads as null, which is not true,
  // so the first payment goes on and a second one gets 409.
  if (c["completed"] == true) return json_reply(409, Json{{"error", "checkout already completed"}});
  std::string uid = c["uid"];
  c["completed"] = true;
  auto& docs = im.documents[im.project];
  Json fields = Json::object();
  // Starts from the fields already stored, so that email and balance are still there when the
  // document is written back with the new card.
  if (auto it = docs.find("billing/" + uid); it != docs.end()) fields = it->second.fields;
  fields["stripe_customer_id"] = {{"stringValue", "cus_emu_" + uid}};
  fields["stripe_payment_method_id"] = {
      {"stringValue", "pm_emu_" + std::to_string(++im.card_counter)}};
  write_document(im, im.project, "billing/" + uid, std::move(fields));
  double balance = balance_of(im, uid);
  // Without a numeric amount the checkout only registers the card: the balance stays and no
  // payment is listed. With a balance of 5 and an amount of 20, the new balance is 25 and one
  // payment is added.
  if (c["amount"].is_number()) {
    balance += c["amount"].get<double>();
    set_balance(im, uid, balance);
    im.payments.push_back(
        {{"uid", uid}, {"amount", c["amount"]}, {"time", rfc3339_now()}, {"checkout", id}});
  }
  return json_reply(200, Json{{"balance", balance}});
}

// checkout/<id> (GET: the payment page) and checkout/<id>/complete (POST: pay it).
std::optional<net::ServerReply> checkout_control(Emulator::Impl& im, const net::ServerRequest& req,
                                                 const std::string& path) {
  const std::string& m = req.method;
  auto parts = platform::text::split(path, "/");
  if (parts.size() < 2 || !im.checkouts.contains(parts[1]))
    return json_reply(404, Json{{"error", "no such checkout"}});
  // A reference into the stored checkouts, so the completed mark set further down is kept.
  Json& c = im.checkouts[parts[1]];
  if (parts.size() == 2 && m == "GET") return checkout_page(parts[1], c);
  if (parts.size() == 3 && parts[2] == "complete" && m == "POST")
    return complete_checkout(im, parts[1], c);
  return std::nullopt;
}

}  // namespace

// Serves the control endpoints, with `path` given without its "/__emulator/" prefix; the caller
// must hold `mu`. The branches run from top to bottom, and a helper that returns nullopt passes
// the request on, so a known path with the wrong method ends in the last 404. Exceptions are left
// to the caller: serve() answers them with 400, while the test methods below let them through.
net::ServerReply Emulator::Impl::control(const net::ServerRequest& req, const std::string& path,
                                         const net::Pairs& query) {
  const std::string& m = req.method;
  auto ok = [](Json j = Json::object()) { return json_reply(200, j); };
  if (path == "info" && m == "GET") {
    Json env = Json::object();
    for (const auto& [name, value] : client_env()) env[name] = value;
    return ok({{"port", port},
               {"base_url", base_url()},
               {"public_key_b64", keys.public_key_b64},
               {"env", env}});
  }
  if (path == "reset" && m == "POST") {
    clear_locked();
    if (server) server->release_stalled();
    return ok();
  }
  if (path == "users" && m == "POST") return ok(add_user_locked(body_object(req)));
  if (path == "users" && m == "GET") {
    // The accounts the offline sign-in page offers as buttons; never a password or a token.
    Json list = Json::array();
    for (const auto& [uid, u] : users) {
      if (!u.disabled) list.push_back({{"uid", uid}, {"email", u.email}});
    }
    return ok({{"users", list}});
  }
  if (path.starts_with("users/") && m == "POST") {
    if (auto reply = user_control(*this, req, path)) return *reply;
  }
  if (path.starts_with("documents/")) {
    // 10 is the length of "documents/"; the rest, slashes included, is the document's path.
    if (auto reply = document_control(*this, req, path.substr(10))) return *reply;
  }
  if (path == "credit-codes" && m == "POST") {
    add_credit_code_locked(*this, body_object(req));
    return ok();
  }
  if (path == "readme" && m == "PUT") {
    // The body is stored byte for byte, so a test can also serve text that is not valid Markdown
    // or UTF-8.
    readme = req.body;
    readme_type = req.header("Content-Type").value_or("text/markdown; charset=utf-8");
    return ok();
  }
  if (path == "package-index" && m == "PUT") {
    Json b = body_object(req);
    index_status = b.value("status", 200);
    // body_text wins over body and is sent as it stands, which allows a reply that is not JSON;
    // body is a JSON value and is dumped. With neither, any body set earlier is dropped.
    if (b.contains("body_text")) {
      index_body = b["body_text"].get<std::string>();
    } else if (b.contains("body")) {
      index_body = b["body"].dump();
    } else {
      index_body.reset();
    }
    return ok();
  }
  if (path == "script" && m == "POST") {
    rules.push_back(parse_rule(body_object(req), ++next_rule));
    return ok({{"id", rules.back().id}});
  }
  if (path == "script" && m == "DELETE") {
    rules.clear();
    return ok();
  }
  if (path == "model-scripts" && m == "POST") {
    // The number is used up only after parse_lane has accepted the lane. With next_lane at 2 the
    // name offered is "lane-3", and a refused lane leaves that name free for the next try.
    ModelLane lane = parse_lane(body_object(req), "lane-" + std::to_string(next_lane + 1));
    ++next_lane;
    model_lanes.push_back(std::move(lane));
    return ok({{"id", model_lanes.back().id}});
  }
  if (path == "model-scripts" && m == "GET") return ok(lanes_json(*this));
  if (path == "model-scripts" && m == "DELETE") {
    model_lanes.clear();
    return ok();
  }
  if (path == "model-settings" && m == "PUT") {
    set_model_settings_locked(*this, body_object(req));
    return ok();
  }
  if (path == "requests" && m == "GET") {
    std::string route;
    std::uint64_t since = 0;
    // If a parameter is repeated, the last one counts. A `since` that does not start with a number
    // makes stoull throw, and serve() answers 400.
    for (const auto& [k, v] : query) {
      if (k == "route") route = v;
      if (k == "since") since = std::stoull(v);
    }
    return ok(select_records(*this, route, since));
  }
  if (path == "requests" && m == "DELETE") {
    // Clears the records but not the sequence counter, so a `since` value noted earlier still
    // works.
    records.clear();
    return ok();
  }
  if (path == "state" && m == "GET") return ok(state_json(*this));
  if (path.starts_with("checkout/")) {
    if (auto reply = checkout_control(*this, req, path)) return *reply;
  }
  return json_reply(404, Json{{"error", "unknown control endpoint"}});
}

// ---- the same operations for test code ----

Json Emulator::info() const {
  // Goes through the same branch as the HTTP endpoint, so both give the same data. No server is
  // involved; the lock is taken here because control() expects it to be held.
  net::ServerRequest req;
  req.method = "GET";
  std::lock_guard lock(impl_->mu);
  return Json::parse(impl_->control(req, "info", {}).body);
}

void Emulator::reset() {
  // Does what the reset endpoint does, and also works before start(), when there is no server yet.
  std::lock_guard lock(impl_->mu);
  impl_->clear_locked();
  if (impl_->server) impl_->server->release_stalled();
}

Json Emulator::add_user(const Json& spec) {
  std::lock_guard lock(impl_->mu);
  return impl_->add_user_locked(spec);
}

Json Emulator::new_id_token(const std::string& uid, double expires_in) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->users.find(uid);
  // An unknown uid raises here, where the HTTP endpoint answers 404.
  if (it == impl_->users.end()) throw KeyError("'" + uid + "'");
  std::string id = issue_id_token(*impl_, it->second, expires_in);
  return Json{{"id_token", id}, {"expires_at", impl_->id_tokens[id].exp}};
}

void Emulator::revoke(const std::string& uid) {
  std::lock_guard lock(impl_->mu);
  // A uid that owns no refresh tokens matches nothing, and the call then has no effect and raises
  // no error.
  for (const auto& [token, owner] : impl_->refresh_tokens) {
    if (owner == uid) impl_->revoked_refresh.insert(token);
  }
}

void Emulator::put_document(const std::string& path, const Json& document) {
  Json fields = document.value("fields", Json::object());
  // Looks only at the argument, so it can run before the lock is taken; a refused document leaves
  // the state untouched.
  if (!valid_fields(fields)) throw ValueError("bad fields");
  std::lock_guard lock(impl_->mu);
  write_document(*impl_, impl_->project, path, std::move(fields));
}

std::optional<Json> Emulator::get_document(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  // Uses find instead of operator[], so asking for a document never adds an empty project to the
  // map. A missing project and a missing document both give nullopt.
  auto p = impl_->documents.find(impl_->project);
  if (p == impl_->documents.end()) return std::nullopt;
  auto it = p->second.find(path);
  if (it == p->second.end()) return std::nullopt;
  return document_json(impl_->project, path, it->second);
}

void Emulator::delete_document(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->documents[impl_->project].erase(path);
}

void Emulator::add_credit_code(const Json& spec) {
  std::lock_guard lock(impl_->mu);
  add_credit_code_locked(*impl_, spec);
}

void Emulator::set_readme(std::string bytes, std::string content_type) {
  std::lock_guard lock(impl_->mu);
  impl_->readme = std::move(bytes);
  impl_->readme_type = std::move(content_type);
}

void Emulator::set_package_index(int status, std::optional<Json> body,
                                 std::optional<std::string> body_text) {
  std::lock_guard lock(impl_->mu);
  impl_->index_status = status;
  // The same precedence as in the HTTP endpoint: raw text first, then JSON, and with neither the
  // earlier body is removed.
  if (body_text) {
    impl_->index_body = *body_text;
  } else if (body) {
    impl_->index_body = body->dump();
  } else {
    impl_->index_body.reset();
  }
}

int Emulator::add_rule(const Json& rule) {
  std::lock_guard lock(impl_->mu);
  // The rule goes to the end of the list, and its id is read back from there under the same lock,
  // so no other rule can get in between.
  impl_->rules.push_back(parse_rule(rule, ++impl_->next_rule));
  return impl_->rules.back().id;
}

std::string Emulator::add_model_lane(const Json& lane) {
  std::lock_guard lock(impl_->mu);
  auto& im = *impl_;
  // Takes its number in the same way as the model-scripts endpoint: a lane that fails to parse
  // does not use one up.
  ModelLane parsed = parse_lane(lane, "lane-" + std::to_string(im.next_lane + 1));
  ++im.next_lane;
  im.model_lanes.push_back(std::move(parsed));
  return im.model_lanes.back().id;
}

Json Emulator::model_lanes() const {
  std::lock_guard lock(impl_->mu);
  // Returns the bare list, while the HTTP endpoint sends it wrapped in an object under "lanes".
  return lanes_json(*impl_)["lanes"];
}

void Emulator::clear_model_lanes() {
  std::lock_guard lock(impl_->mu);
  impl_->model_lanes.clear();
}

void Emulator::set_model_settings(const Json& settings) {
  std::lock_guard lock(impl_->mu);
  set_model_settings_locked(*impl_, settings);
}

void Emulator::clear_rules() {
  std::lock_guard lock(impl_->mu);
  impl_->rules.clear();
}

Json Emulator::requests(const std::string& route, std::uint64_t since) const {
  std::lock_guard lock(impl_->mu);
  // As with the lanes, only the inner list is returned, without the object around it.
  return select_records(*impl_, route, since)["requests"];
}

void Emulator::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->records.clear();
}

Json Emulator::state() const {
  net::ServerRequest req;
  req.method = "GET";
  std::lock_guard lock(impl_->mu);
  return Json::parse(impl_->control(req, "state", {}).body);
}

void Emulator::complete_checkout(const std::string& id) {
  net::ServerRequest req;
  req.method = "POST";
  std::lock_guard lock(impl_->mu);
  // An unknown checkout (404) and one already paid (409) both end as a ValueError. An id
  // containing a slash would split into too many parts and fail as well.
  auto r = impl_->control(req, "checkout/" + id + "/complete", {});
  if (r.status != 200) throw ValueError("cannot complete checkout " + id);
}

void Emulator::apply_seed(const Json& seed) {
  // One lock covers the whole seed, so no request is served between two of its entries.
  std::lock_guard lock(impl_->mu);
  impl_->apply_seed_locked(seed);
}

}  // namespace velkor::tools::backend_emulator
