// The request record and the small helpers every service shares.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/text/text.hpp"
#include "tools/backend-emulator/internal.hpp"

namespace velkor::tools::backend_emulator {

// Keeps the emulator's list of received requests and supplies the helpers around it: JSON replies,
// random ids, clock readings, base64 and route names. make_record turns a Call into a JSON object
// whose outcome members start as null or false, store_record appends it to im.records and drops
// the oldest above the limit, and last_record hands out the newest for later changes.
// select_records copies out the records a reader asks for. None of these functions takes a lock
// itself.
net::ServerReply json_reply(int status, const Json& body) {
  net::ServerReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = body.dump();
  return r;
}

std::string random_id(std::size_t length) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // sizeof counts the terminating NUL, so 63 - 1 = 62 gives indices 0 to 61 and the NUL is never
  // drawn. randombytes_uniform also avoids the bias that a plain remainder would give the first
  // letters.
  for (std::size_t i = 0; i < length; ++i)
    out += alphabet[randombytes_uniform(sizeof alphabet - 1)];
  return out;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  // Seconds and fraction both come from this one reading, so they cannot fall on different sides
  // of a second boundary.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  // gmtime_r yields UTC, which the final Z promises, and fills the local tm instead of a buffer
  // shared between threads.
  gmtime_r(&secs, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. %06d keeps leading zeros: 42
  // microseconds print as .000042, where a plain %d would give .42.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(us % 1000000));
  return buf;
}

namespace {
std::string encode(std::string_view bytes, int variant) {
  // The encoded length includes a NUL that sodium_bin2base64 writes too, so the buffer must have
  // room for it: "abc" needs 5 bytes, cut to the 4 of "YWJj" below.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
}  // namespace

std::string b64(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}
// Differs from b64 in more than the alphabet: "a" becomes "YQ" here and "YQ==" there.
std::string b64url(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

namespace {
std::optional<std::string> decode(std::string_view text, int variant) {
  // Decoded bytes are never more than the characters they come from, so the text's size is room
  // enough; len then gives the real size.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Because end is passed, sodium reports success even when it stops early at a foreign character.
  // The comparison with the text's end turns that into a refusal: "YWJj" followed by a newline
  // gives nullopt, not "abc".
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, variant) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}
}  // namespace

// Padding is part of the form: "YQ==" decodes to "a" and "YQ" is refused. b64url_decode takes
// exactly the reverse.
std::optional<std::string> b64_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL);
}
std::optional<std::string> b64url_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

// Returns the first key outside the allowed list, or nullopt if there is none. The value should be
// an object, as check_object makes sure first: items() on an array yields the indices as keys.
std::optional<std::string> unknown_member(const Json& o,
                                          std::initializer_list<std::string_view> allowed) {
  for (const auto& [k, v] : o.items()) {
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) return k;
  }
  return std::nullopt;
}

std::optional<Json> parse_json(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, which becomes nullopt.
  // The text "null" is valid JSON and gives a filled optional holding null.
  auto j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Compares paths without a query: "/securetoken.googleapis.com/v1/token" has to match in full. The
// method matters just for document paths; elsewhere the path alone decides.
std::string route_of(const std::string& method, const std::string& path) {
  static const std::string identity = "/identitytoolkit.googleapis.com/v1/accounts:";
  if (path.starts_with(identity)) {
    std::string op = path.substr(identity.size());
    if (op == "signUp" || op == "signInWithPassword" || op == "signInWithCustomToken" ||
        op == "sendOobCode" || op == "lookup")
      return "identity." + op;
    return "unknown";
  }
  if (path == "/securetoken.googleapis.com/v1/token") return "token.refresh";
  if (path.starts_with("/v1/projects/")) {
    if (method == "GET") return "documents.get";
    if (method == "POST") return "documents.create";
    if (method == "PATCH") return "documents.patch";
    if (method == "DELETE") return "documents.delete";
    return "unknown";
  }
  if (path.starts_with("/functions/")) {
    std::string name = path.substr(11);
    // The name is cut after its first underscore, so "/functions/demo_get_user" gives
    // "functions.get_user". A name without one is kept whole. The 11 above is the length of
    // "/functions/".
    auto us = name.find('_');
    return "functions." + (us == std::string::npos ? name : name.substr(us + 1));
  }
  if (path == "/README.md") return "readme";
  if (path.starts_with("/pypi/")) return "package_index";
  return "unknown";
}

Json make_record(const Call& call, std::uint64_t seq) {
  const auto& req = call.req;
  Json r = Json::object();
  r["seq"] = seq;
  r["connection"] = req.connection;
  r["method"] = req.method;
  r["target"] = req.target;
  r["path"] = call.path;
  // A list of pairs keeps the order and repeated names; an object would hold one value per name.
  Json q = Json::array();
  // The JSON library throws when it dumps a string that is not valid UTF-8, so decoded query text
  // is repaired before it is stored.
  for (const auto& [k, v] : call.query)
    q.push_back(Json::array({platform::text::repair_utf8(k), platform::text::repair_utf8(v)}));
  r["query"] = q;
  Json h = Json::array();
  for (const auto& [k, v] : req.headers)
    h.push_back(Json::array({k, platform::text::repair_utf8(v)}));
  r["headers"] = h;
  auto ct = req.header("Content-Type");
  r["content_type"] = ct ? Json(*ct) : Json(nullptr);
  // A valid UTF-8 body is kept as text. Other bytes go to body_b64, a member that exists in that
  // case alone, with body set to null.
  if (platform::text::is_valid_utf8(req.body)) {
    r["body"] = req.body;
  } else {
    r["body"] = nullptr;
    r["body_b64"] = b64(req.body);
  }
  r["route"] = call.route;
  // These members start out empty so that a reader finds the same keys whether or not a later step
  // fills them.
  r["sealed"] = false;
  r["plaintext"] = nullptr;
  r["payload"] = nullptr;
  r["bearer_user"] = nullptr;
  r["has_authorization"] = req.header("Authorization").has_value();
  r["reply_status"] = nullptr;
  r["rule"] = nullptr;
  r["client_closed_early"] = false;
  r["model"] = nullptr;  // filled by a model-proxy request
  return r;
}

void store_record(Emulator::Impl& im, Json record) {
  im.records.push_back(std::move(record));
  // The oldest records go first and dropped counts them: with a limit of 3, the fourth record
  // pushes out the first. A limit of 0 removes the new record at once.
  while (im.records.size() > im.options.max_recorded) {
    im.records.pop_front();
    ++im.dropped;
  }
}

// Needs at least one stored record, since back() on an empty list is undefined. The reference ends
// with its record when store_record drops it.
Json& last_record(Emulator::Impl& im) {
  return im.records.back();
}

Json select_records(const Emulator::Impl& im, const std::string& route, std::uint64_t since) {
  Json list = Json::array();
  for (const auto& r : im.records) {
    // since is exclusive: 5 returns records from seq 6 on, so a reader can pass the last seq it
    // has seen.
    if (r["seq"].get<std::uint64_t>() <= since) continue;
    if (!route.empty()) {
      const std::string rr = r["route"];
      // A trailing star makes the route a prefix: "identity.*" matches "identity.lookup". Without
      // it the names must be equal, and an empty route skips the test.
      bool match =
          route.ends_with("*") ? rr.starts_with(route.substr(0, route.size() - 1)) : rr == route;
      if (!match) continue;
    }
    list.push_back(r);
  }
  // dropped is the emulator's total, not narrowed by route or since.
  return Json{{"requests", list}, {"dropped", im.dropped}};
}

}  // namespace velkor::tools::backend_emulator
