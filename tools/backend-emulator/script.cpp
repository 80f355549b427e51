// Script rules: the first live rule whose match fits a request acts once per request, `times`
// times (0: until cleared).
#include "platform/runtime/errors.hpp"
#include "tools/backend-emulator/internal.hpp"

namespace velkor::tools::backend_emulator {

using platform::runtime::ValueError;

// Turns JSON specs into rules, picks the rule for a call and shapes the reply from it. parse_rule
// checks a spec and keeps it whole as the rule's action. match_rule walks im.rules in order and
// spends one use of the rule it returns; scripted_reply then reads the action, sets timing and
// mode on the caller's shape, and returns a reply if the spec has one.
Rule parse_rule(const Json& spec, int id) {
  if (!spec.is_object() || !spec.contains("match") || !spec["match"].is_object()) {
    throw ValueError("a rule needs a match object");
  }
  const Json& m = spec["match"];
  Rule r;
  r.id = id;
  if (!m.contains("route") || !m["route"].is_string()) throw ValueError("match.route must be text");
  r.route = m["route"];
  if (m.contains("method")) r.method = m["method"].get<std::string>();
  if (m.contains("path")) r.path = m["path"].get<std::string>();
  r.times = spec.value("times", 1);
  if (r.times < 0) throw ValueError("times must be 0 or more");
  int actions = 0;
  // Each key present adds 1, even if its value is false. chunk_bytes is not in the list, so on its
  // own it is no action.
  for (const char* a : {"reply", "delay_ms", "stall", "drop", "chunk_ms", "truncate"})
    actions += spec.contains(a);
  if (actions == 0) throw ValueError("a rule needs an action");
  if (spec.contains("chunk_ms") && !spec.contains("chunk_bytes"))
    throw ValueError("chunk_ms needs chunk_bytes");
  r.action = spec;
  return r;
}

Rule* match_rule(Emulator::Impl& im, const Call& call) {
  for (auto& r : im.rules) {
    // Spent rules stay in the list and are passed over: with times 2, the third fitting call
    // reaches a later rule.
    if (r.times != 0 && r.used >= r.times) continue;
    bool route = r.route.ends_with("*")
                     ? call.route.starts_with(r.route.substr(0, r.route.size() - 1))
                     : call.route == r.route;
    if (!route) continue;
    if (r.method && *r.method != call.req.method) continue;
    if (r.path && !call.path.starts_with(*r.path)) continue;
    // Counted at the match, so the use is spent whatever the reply turns out to be.
    ++r.used;
    return &r;
  }
  return nullptr;
}

std::optional<net::ServerReply> scripted_reply(const Rule& rule, net::ServerReply& shape) {
  const Json& a = rule.action;
  shape.delay = a.value("delay_ms", 0.0) / 1000.0;
  // The last true flag wins: stall together with truncate ends as TRUNCATE.
  if (a.value("stall", false)) shape.mode = net::ServerReply::Mode::STALL;
  if (a.value("drop", false)) shape.mode = net::ServerReply::Mode::DROP;
  if (a.value("truncate", false)) shape.mode = net::ServerReply::Mode::TRUNCATE;
  if (a.contains("chunk_ms")) {
    // At least one byte per chunk, so a chunk_bytes of 0 still makes progress.
    shape.chunk_bytes = std::max<std::size_t>(1, a.value("chunk_bytes", std::size_t{1}));
    shape.chunk_interval = a.value("chunk_ms", 0.0) / 1000.0;
  }
  // Without a reply the caller still gets the delay, mode and chunking set on shape above.
  if (!a.contains("reply")) return std::nullopt;
  return reply_from_spec(a["reply"]);
}

net::ServerReply reply_from_spec(const Json& rep) {
  net::ServerReply r;
  r.status = rep.value("status", 200);
  if (rep.contains("headers")) {
    for (const auto& [k, v] : rep["headers"].items()) {
      net::check_header(k, v.get<std::string>());
      r.headers.emplace_back(k, v.get<std::string>());
    }
  }
  // body_text is sent as it stands and wins over body, which is dumped as JSON: a body of "hi"
  // goes out with its quotes.
  if (rep.contains("body_text")) {
    r.body = rep["body_text"].get<std::string>();
  } else if (rep.contains("body")) {
    r.body = rep["body"].dump();
  }
  if (!net::find_header(r.headers, "Content-Type"))
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  return r;
}

}  // namespace velkor::tools::backend_emulator
