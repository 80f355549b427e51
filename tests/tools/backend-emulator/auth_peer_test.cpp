// The identity and token answers of our emulator against the real Authentication emulator of
// firebase-tools: one call sequence against both, comparing what the client reads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "platform/net/http.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/emulator/emulator_fixture.hpp"

namespace net = velkor::platform::net;
namespace rt = velkor::platform::runtime;
namespace proc = velkor::platform::process;
namespace fs = std::filesystem;
using Json = net::Json;

namespace {

// Where deps/install puts the npm tools; VELKOR_NPM_PREFIX overrides it, as for deps/install.
std::string npm_prefix() {
  const char* p = std::getenv("VELKOR_NPM_PREFIX");
  // An empty variable counts as unset; taken as it stands it would make firebase_program() look in
  // "/node_modules/.bin" at the file system's root.
  return p && *p ? p : VELKOR_NPM_PREFIX_DEFAULT;
}

// npm links the executables of the packages it installs into node_modules/.bin, so the path needs
// no package folder.
std::string firebase_program() {
  return npm_prefix() + "/node_modules/.bin/firebase";
}

// Free loopback ports, distinct from each other (all held until every one is chosen).
std::array<std::uint16_t, 3> free_ports() {
  std::array<int, 3> fds{};
  std::array<std::uint16_t, 3> ports{};
  for (std::size_t i = 0; i < fds.size(); ++i) {
    fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still 0 from the value-initialisation, which asks the kernel for an unused one;
    // getsockname then reads back which it gave.
    if (fds[i] < 0 || ::bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot choose a free port");
    }
    ports[i] = ntohs(a.sin_port);
  }
  // The sockets never listened or connected, so closing them leaves no lingering connection that
  // could keep the emulator from binding the ports.
  for (int fd : fds) ::close(fd);
  return ports;
}

// What one step showed of the members the client reads, as one comparable line.
struct Outcome {
  // Names the call in a failure report; the comparison itself uses shape.
  std::string step;
  // The line made by shape_of: status, member types, error message and token claims.
  std::string shape;
};

// Replies are compared by JSON type, because tokens and user ids differ between two servers even
// when both behave alike.
const char* type_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::discarded:
      return "discarded";
    // Signed, unsigned and floating numbers have type values of their own and all count as one
    // here.
    default:
      return "number";
  }
}

// Decodes the unpadded URL-safe base64 of a token part. Four characters give three bytes, so a
// buffer as long as the text is large enough, and the resize cuts it to the real length. With no
// end pointer passed, sodium refuses text it cannot read to the end; the result is then empty.
std::string b64url_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return {};
  }
  out.resize(len);
  return out;
}

// The exp and user_id claims of an ID token, against the reply's own user id.
std::string claims_shape(const Json& token, const Json& reply_uid) {
  // A reply without this token passes null here and adds nothing to its shape.
  if (!token.is_string()) return "";
  const std::string t = token;
  // In "aa.bb.cc" the dots stand at 2 and 5, so the middle part is substr(3, 2), "bb". Without a
  // first dot the second search starts at npos and finds nothing either.
  auto a = t.find('.');
  auto b = t.find('.', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos || b == std::string::npos) return " claims=unreadable";
  // With exceptions off, bad JSON gives a discarded value, which is no object, so a broken token
  // becomes a comparable text instead of ending the sequence.
  auto claims = Json::parse(b64url_decode(t.substr(a + 1, b - a - 1)), nullptr, false);
  if (!claims.is_object()) return " claims=unreadable";
  std::string s = " exp=" + std::string(type_of(claims.value("exp", Json())));
  // The two servers issue tokens at different moments, so the lifetime is compared and not the
  // time itself: iat 1000 and exp 4600 give "(iat+3600)".
  if (claims.value("exp", Json()).is_number() && claims.value("iat", Json()).is_number()) {
    s += "(iat+" +
         std::to_string(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>()) +
         ")";
  }
  const Json uid = claims.value("user_id", Json());
  s += " user_id=" + std::string(type_of(uid));
  if (uid.is_string()) {
    const std::string u = uid;
    // Starts false unless the length is 28, and one character that is neither letter nor digit
    // makes it false for good.
    bool alnum = u.size() == 28;
    for (char c : u) alnum = alnum && std::isalnum(static_cast<unsigned char>(c));
    s += alnum ? "(28 letters and digits)" : "(other form)";
    // The id's value is never put into the shape, just whether the token and the reply agree on
    // it.
    if (!reply_uid.is_null()) s += uid == reply_uid ? "(the reply's user)" : "(another user)";
  }
  return s;
}

// A member by path ("users[0].email"); none when it is absent.
std::optional<Json> member(const Json& j, const std::string& path) {
  // Walks one dot-separated part at a time. For "users[0].email" the first part loses its "[0]",
  // leads to the list "users" and on to its first element; the second part then finds "email"
  // there.
  const Json* cur = &j;
  std::size_t start = 0;
  while (true) {
    auto dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? dot : dot - start);
    // Index 0 is the one index understood; another would be looked up as part of the member's
    // name.
    const bool first = part.ends_with("[0]");
    if (first) part.resize(part.size() - 3);
    if (!cur->is_object() || !cur->contains(part)) return std::nullopt;
    cur = &(*cur)[part];
    if (first) {
      // An empty list has no first element and counts as an absent member.
      if (!cur->is_array() || cur->empty()) return std::nullopt;
      cur = &(*cur)[0];
    }
    // Returns a copy, so the result does not depend on the reply staying alive.
    if (dot == std::string::npos) return *cur;
    start = dot + 1;
  }
}

// Makes an absent member and one that is null look the same, which suits callers that test for a
// string or for null.
Json member_or_null(const Json& j, const std::string& path) {
  return member(j, path).value_or(Json());
}

// message_prefix: compare only that much of error.message (the rest is the parser's wording).
std::string shape_of(const net::Response& r, const Json& j, const std::string& message_prefix) {
  std::string s = "status=" + std::to_string(r.status);
  // The fixed order keeps the lines comparable. The names cover both spellings, camel case from
  // the identity calls and snake case from the token call; a name the reply lacks is left out, so
  // a member that one server omits shows as a difference.
  static const char* const members[] = {"idToken",  "refreshToken",  "localId", "users[0].email",
                                        "id_token", "refresh_token", "user_id"};
  for (const char* m : members) {
    if (auto v = member(j, m)) s += std::string(" ") + m + "=" + type_of(*v);
  }
  if (auto m = member(j, "error.message")) {
    std::string text = m->is_string() ? m->get<std::string>() : type_of(*m);
    // A text that begins with the prefix is cut to the prefix and "..."; one that begins otherwise
    // stays whole, so a different error still shows.
    if (!message_prefix.empty() && text.starts_with(message_prefix)) text = message_prefix + "...";
    s += " error.message=\"" + text + "\"";
  }
  // Sign-up and sign-in name the user as localId, the token call as user_id; with neither, the
  // claims are described without comparing the user.
  const Json uid = member(j, "localId").value_or(member_or_null(j, "user_id"));
  s += claims_shape(member_or_null(j, "idToken"), uid);
  s += claims_shape(member_or_null(j, "id_token"), uid);
  return s;
}

// One call; records its outcome and returns the reply's JSON (null when it is not JSON).
rt::Async<Json> step(std::vector<Outcome>& out, std::string name, std::string url, net::Body body,
                     std::string message_prefix = "") {
  net::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  // Refusals are part of what is compared, so an error status must come back as a reply and not as
  // an exception.
  req.raise_for_status = false;
  req.timeout = 10;
  const net::Response r = co_await net::request(std::move(req));
  Json j = Json::parse(r.body, nullptr, false);
  // With null no member is found, so a reply that is not JSON is described by its status alone.
  if (j.is_discarded()) j = nullptr;
  out.push_back(Outcome{std::move(name), shape_of(r, j, message_prefix)});
  co_return j;
}

// A text member of a reply; "" when it is missing (the step's outcome already shows that).
std::string text_of(const Json& j, const char* key) {
  auto v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The sequence: sign-up twice, sign-in right and wrong, lookup, refresh, both e-mail codes, no
// key; then the error cases of each call.
rt::Async<std::vector<Outcome>> run_sequence(std::string base) {
  // The steps build on each other: the first creates the account, the sign-in yields the tokens
  // for lookup, refresh and verification. The server must not know the address beforehand, or the
  // first step would already be a duplicate.
  std::vector<Outcome> out;
  const std::string id = base + "/identitytoolkit.googleapis.com/v1/accounts:";
  const std::string key = "?key=test-key";
  const std::string token = base + "/securetoken.googleapis.com/v1/token" + key;
  const std::string email = "peer@example.test";
  const std::string password = "throwaway-1";
  const Json account = {{"email", email}, {"password", password}, {"returnSecureToken", true}};

  co_await step(out, "sign-up", id + "signUp" + key, net::Body::of_json(account));
  co_await step(out, "the same sign-up again", id + "signUp" + key, net::Body::of_json(account));
  // This reply is kept because the later steps need its tokens.
  const Json in =
      co_await step(out, "sign-in", id + "signInWithPassword" + key, net::Body::of_json(account));
  Json wrong = account;
  wrong["password"] = "not-the-password";
  co_await step(out, "sign-in with a wrong password", id + "signInWithPassword" + key,
                net::Body::of_json(wrong));
  // If the sign-in failed these are empty, yet the later steps still run, so both servers record
  // the same number of outcomes.
  const std::string id_token = text_of(in, "idToken");
  const std::string refresh_token = text_of(in, "refreshToken");
  const Json lookup = {{"idToken", id_token}};
  co_await step(out, "lookup", id + "lookup" + key, net::Body::of_json(lookup));
  const Json garbage_lookup = {{"idToken", "garbage"}};
  co_await step(out, "lookup with garbage", id + "lookup" + key,
                net::Body::of_json(garbage_lookup));
  const net::Pairs refresh = {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
  co_await step(out, "refresh", token, net::Body::of_form(refresh));
  const net::Pairs garbage_refresh = {{"grant_type", "refresh_token"},
                                      {"refresh_token", "garbage"}};
  co_await step(out, "refresh with garbage", token, net::Body::of_form(garbage_refresh));
  const Json verify = {{"requestType", "VERIFY_EMAIL"}, {"idToken", id_token}};
  co_await step(out, "verification e-mail", id + "sendOobCode" + key, net::Body::of_json(verify));
  const Json reset = {{"requestType", "PASSWORD_RESET"}, {"email", email}};
  co_await step(out, "password-reset e-mail", id + "sendOobCode" + key, net::Body::of_json(reset));
  co_await step(out, "a call without key", id + "signUp", net::Body::of_json(account));

  struct Case {
    const char* name;
    const char* op;
    Json body;
  };
  const Case cases[] = {
      {"sign-up, e-mail in other case",
       "signUp",
       {{"email", "Peer@Example.TEST"}, {"password", password}}},
      {"sign-up, invalid e-mail", "signUp", {{"email", "no-at-sign"}, {"password", password}}},
      {"sign-up, no e-mail", "signUp", {{"password", password}}},
      {"sign-up, no password", "signUp", {{"email", "new@example.test"}}},
      {"sign-up, weak password", "signUp", {{"email", "new@example.test"}, {"password", "abc"}}},
      {"sign-in, unknown e-mail",
       "signInWithPassword",
       {{"email", "nobody@example.test"}, {"password", password}}},
      {"sign-in, e-mail in other case",
       "signInWithPassword",
       {{"email", "PEER@example.test"}, {"password", password}}},
      {"sign-in, no password", "signInWithPassword", {{"email", email}}},
      {"sign-in, no e-mail", "signInWithPassword", {{"password", password}}},
      {"lookup, no token", "lookup", Json::object()},
      {"e-mail code, no type", "sendOobCode", {{"email", email}}},
      {"e-mail code, unknown type", "sendOobCode", {{"requestType", "BOGUS"}, {"email", email}}},
      {"password reset, unknown e-mail",
       "sendOobCode",
       {{"requestType", "PASSWORD_RESET"}, {"email", "nobody@example.test"}}},
      {"password reset, no e-mail", "sendOobCode", {{"requestType", "PASSWORD_RESET"}}},
      {"verification, garbage token",
       "sendOobCode",
       {{"requestType", "VERIFY_EMAIL"}, {"idToken", "garbage"}}},
  };
  for (const auto& c : cases) {
    co_await step(out, c.name, id + c.op + key, net::Body::of_json(c.body));
  }
  // "[1]" is valid JSON of the wrong kind, so its message is compared in full; the next body
  // cannot be parsed at all, so just the start of its message is.
  co_await step(out, "sign-up, body not an object", id + "signUp" + key,
                net::Body::of_raw("[1]", "application/json"));
  co_await step(out, "sign-up, body not JSON", id + "signUp" + key,
                net::Body::of_raw("{not json", "application/json"),
                "Invalid JSON payload received.");
  struct FormCase {
    const char* name;
    std::string grant_type;  // "": not sent
    std::string refresh;
  };
  // The first two rows carry the real refresh token, so the grant type is the one thing wrong with
  // them.
  const FormCase forms[] = {{"refresh, wrong grant type", "password", refresh_token},
                            {"refresh, no grant type", "", refresh_token},
                            {"refresh, no refresh token", "refresh_token", ""}};
  for (const auto& f : forms) {
    net::Pairs form;
    // Leaving the pair out tests a missing field, which a server may answer differently from one
    // sent blank.
    if (!f.grant_type.empty()) form.emplace_back("grant_type", f.grant_type);
    if (!f.refresh.empty()) form.emplace_back("refresh_token", f.refresh);
    co_await step(out, f.name, token, net::Body::of_form(form));
  }
  co_return out;
}

// Entry i of one list belongs to the same call as entry i of the other.
struct Sequences {
  std::vector<Outcome> theirs;
  std::vector<Outcome> ours;
};

// Waits until the real emulator answers (at most 30 s); fails at once when it has ended.
rt::Async<void> wait_ready(proc::RunResult* ended, rt::Task<proc::RunResult>& peer,
                           std::string base) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    // Looked at before each probe, so a tool that fails to start is reported with its output
    // instead of as a time-out.
    if (peer.done()) {
      *ended = co_await peer.join();
      // The run merges stderr into stdout, so this text holds the tool's error messages too.
      throw std::runtime_error("the Authentication emulator ended before it answered:\n" +
                               ended->stdout_text);
    }
    bool up = false;
    try {
      net::Request probe;
      probe.url = base + "/";
      // A reply with an error status also proves that the server is listening.
      probe.raise_for_status = false;
      probe.timeout = 1;
      co_await net::request(std::move(probe));
      up = true;
    } catch (const rt::RequestError&) {
      // Not listening yet.
    }
    if (up) co_return;
    // Checked after a failed probe, so a server that answers on the last attempt is still
    // accepted.
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the Authentication emulator did not answer within 30 s");
    }
    co_await rt::sleep(0.2);
  }
}

rt::Async<Sequences> against_both(std::string firebase, std::string dir) {
  const auto ports = free_ports();
  const std::string base = "http://127.0.0.1:" + std::to_string(ports[0]);
  // The hub and the logging service get chosen ports as well, so that a second emulator on this
  // machine holding the usual ones does not stop the start.
  const Json config = {{"emulators",
                        {{"auth", {{"host", "127.0.0.1"}, {"port", ports[0]}}},
                         {"hub", {{"host", "127.0.0.1"}, {"port", ports[1]}}},
                         {"logging", {{"host", "127.0.0.1"}, {"port", ports[2]}}},
                         {"ui", {{"enabled", false}}}}}};
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // tool starts.
  std::ofstream(dir + "/firebase.json") << config.dump(2);
  fs::create_directories(dir + "/home");

  proc::RunOptions options;
  options.cwd = dir;
  options.merge_stderr = true;
  // CI and NO_UPDATE_NOTIFIER keep the tool from fetching its news and update notices: the test
  // talks to loopback only.
  options.env_extra = {{"HOME", dir + "/home"}, {"CI", "1"}, {"NO_UPDATE_NOTIFIER", "1"}};
  // Firebase treats project ids beginning with "demo-" as having no live resources, so no account
  // or login is needed.
  std::vector<std::string> argv = {firebase,   "emulators:start",     "--only",
                                   "auth",     "--project",           "demo-velkor",
                                   "--config", dir + "/firebase.json"};
  // The tool runs in a process group of its own; cancelling the run stops the whole group
  // (SIGTERM, then SIGKILL) and returns once it is reaped.
  auto peer = rt::spawn(proc::run(std::move(argv), std::move(options)), "firebase emulator");
  Sequences seqs;
  proc::RunResult ended;
  // A handler cannot contain co_await, so the exception is kept here, the tool is stopped outside
  // the handler, and the exception is thrown again afterwards.
  std::exception_ptr failure;
  try {
    co_await wait_ready(&ended, peer, base);
    seqs.theirs = co_await run_sequence(base);
    seqs.ours = co_await run_sequence(velkor::testing::emulator().base_url());
  } catch (...) {
    failure = std::current_exception();
  }
  // When wait_ready found the tool ended it has already joined it, so there is nothing to cancel.
  if (!peer.done()) {
    peer.cancel();
    try {
      // Waits for the stop to finish, so the tool does not outlive the sequences or still hold its
      // ports.
      co_await peer.join();
    } catch (const rt::Cancelled&) {
      // The stop we asked for.
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return seqs;
}

TEST(AuthEmulatorPeer, OurIdentityAnswersMatchTheRealEmulator) {
  const std::string firebase = firebase_program();
  ASSERT_TRUE(fs::exists(firebase))
      << "firebase-tools is missing: " << firebase << " does not exist. deps/install installs it "
      << "(pinned in deps/npm/package-lock.json) into " << npm_prefix()
      << "; set VELKOR_NPM_PREFIX when it lives elsewhere.";
  // sodium_init gives 0 the first time, 1 when it was already set up and -1 on failure, so just a
  // negative value counts against it.
  ASSERT_EQ(sodium_init() < 0, false);
  // Our side must start without the account too, or its first sign-up would answer as a duplicate.
  velkor::testing::reset_emulator();
  const std::string dir = std::string(std::getenv("HOME")) + "/auth-peer";
  fs::create_directories(dir);

  const Sequences s = rt::run_until_complete(against_both(firebase, dir));
  // Must stop here on a mismatch, as the loop reads both lists with one index.
  ASSERT_EQ(s.theirs.size(), s.ours.size());
  for (std::size_t i = 0; i < s.theirs.size(); ++i) {
    EXPECT_EQ(s.ours[i].shape, s.theirs[i].shape) << "step: " << s.theirs[i].step;
  }
  // The sequence did reach both: tokens on the first step.
  EXPECT_NE(s.theirs[0].shape.find("idToken=string"), std::string::npos) << s.theirs[0].shape;
}

}  // namespace
