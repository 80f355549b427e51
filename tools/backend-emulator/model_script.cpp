// Lanes of scripted model answers: their format, their listing and which lane a request fits.
#include <string_view>

#include "platform/runtime/errors.hpp"
#include "tools/backend-emulator/internal.hpp"

namespace velkor::tools::backend_emulator {

using platform::runtime::ValueError;

namespace {

// Does not return, so code after a failed check can rely on what was checked. `where` is the path
// inside the script, such as "steps[2].tool_calls[0]", and ends up in the message.
[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw ValueError("model script: " + where + ": " + what);
}

bool is_one_of(const std::string& v, std::initializer_list<std::string_view> options) {
  for (auto o : options) {
    if (v == o) return true;
  }
  return false;
}

void need_text(const Json& v, const std::string& where) {
  if (!v.is_string()) bad(where, "must be a text");
}

void check_members(const Json& o, const std::string& where,
                   std::initializer_list<std::string_view> allowed) {
  if (auto unknown = unknown_member(o, allowed)) bad(where, "unknown member '" + *unknown + "'");
}

void check_call(const Json& call, const std::string& where) {
  if (!call.is_object()) bad(where, "must be an object");
  check_members(call, where, {"name", "arguments", "arguments_text", "arguments_raw", "id"});
  // Any JSON name, so a script can send a name that is not text.
  if (!call.contains("name")) bad(where, "needs a name");
  // Each `contains` adds 0 or 1. A sum of 0 is allowed and sends a call without arguments;
  // `arguments_raw` gets no type check, so it may hold any JSON value.
  int forms = 0;
  for (const char* k : {"arguments", "arguments_text", "arguments_raw"}) forms += call.contains(k);
  if (forms > 1) bad(where, "takes at most one of arguments, arguments_text, arguments_raw");
  if (call.contains("arguments") && !call["arguments"].is_object())
    bad(where + ".arguments", "must be an object");
  if (call.contains("arguments_text")) need_text(call["arguments_text"], where + ".arguments_text");
  if (call.contains("id") && !call["id"].is_string() && !call["id"].is_null())
    bad(where + ".id", "must be a text or null");
}

// Checks one step by itself and throws at the first problem. The renderer reads members without
// testing their types again, so a member it starts to use needs its check here.
void check_step(const Json& step, const std::string& where) {
  if (!step.is_object()) bad(where, "must be an object");
  static const std::initializer_list<std::string_view> contents = {
      "text",          "tool_calls", "structured", "refusal",   "nothing",
      "no_candidates", "payload",    "body",       "body_text", "error"};
  check_members(step, where,
                {"text", "tool_calls", "structured", "refusal", "nothing", "no_candidates",
                 "payload", "body", "body_text", "error", "billing", "times", "delay_ms", "id",
                 "thought", "grounded", "case", "status"});
  // Counts content members, of which exactly one must remain. Text with tool calls counts 2 and is
  // lowered to 1, but adding a refusal makes 3 - 1 = 2 and fails. `thought`, `billing` and the
  // like don't count, so a step with only a thought is refused.
  int count = 0;
  for (auto c : contents) count += step.contains(std::string(c));
  // Text may come with the tool calls of the same answer.
  if (step.contains("text") && step.contains("tool_calls")) --count;
  if (count == 0) bad(where, "needs one content member");
  if (count > 1) bad(where, "has more than one content member");
  if (step.contains("text")) need_text(step["text"], where + ".text");
  if (step.contains("tool_calls")) {
    const Json& calls = step["tool_calls"];
    if (!calls.is_array()) bad(where + ".tool_calls", "must be a list");
    for (std::size_t i = 0; i < calls.size(); ++i)
      check_call(calls[i], where + ".tool_calls[" + std::to_string(i) + "]");
  }
  if (step.contains("refusal")) need_text(step["refusal"], where + ".refusal");
  // Only true is accepted because the renderer looks at the presence of `no_candidates`, not its
  // value: a false there would still act as set.
  for (const char* flag : {"nothing", "no_candidates"}) {
    if (step.contains(flag) && step[flag] != true) bad(where + "." + flag, "must be true");
  }
  if (step.contains("body_text")) need_text(step["body_text"], where + ".body_text");
  if (step.contains("error")) need_text(step["error"], where + ".error");
  // Zero is allowed and means the step never gives way to the next. The type is tested before the
  // comparison, and a fraction such as 1.5 is refused.
  if (step.contains("times") && (!step["times"].is_number_integer() || step["times"] < 0))
    bad(where + ".times", "must be a whole number, 0 or more");
  if (step.contains("delay_ms") &&
      (!step["delay_ms"].is_number() || step["delay_ms"].is_boolean() || step["delay_ms"] < 0))
    bad(where + ".delay_ms", "must be a number, 0 or more");
  if (step.contains("id") && !step["id"].is_string() && !step["id"].is_null())
    bad(where + ".id", "must be a text or null");
  if (step.contains("thought")) need_text(step["thought"], where + ".thought");
  if (step.contains("grounded") && step["grounded"] != true && step["grounded"] != "no_entry_point")
    bad(where + ".grounded", "must be true or \"no_entry_point\"");
  if (step.contains("case") && step["case"] != "camel") bad(where + ".case", "must be \"camel\"");
  if (step.contains("status")) {
    const Json& s = step["status"];
    if (!s.is_number_integer() || s < 100 || s > 599)
      bad(where + ".status", "must be an HTTP status");
    // Only those three forms read `status` when rendered; the others answer with 200, so a status
    // there would be ignored without notice.
    if (!step.contains("body") && !step.contains("body_text") && !step.contains("error"))
      bad(where + ".status", "comes only with body, body_text or error");
  }
}

}  // namespace

// Builds a lane from its script or throws, without touching the emulator, so a bad script leaves
// no half-made lane behind. The id comes from the caller; an `id` member in the script is refused
// as unknown.
ModelLane parse_lane(const Json& spec, std::string id) {
  if (!spec.is_object()) bad("lane", "must be an object");
  check_members(spec, "lane", {"proxy", "match", "billing", "steps", "then"});
  ModelLane lane;
  lane.id = std::move(id);
  if (spec.contains("proxy")) {
    const Json& p = spec["proxy"];
    // The string test must come first, since `get<std::string>()` throws a JSON type error on
    // other values and the script's author would miss the message below.
    if (!p.is_string() ||
        !is_one_of(p.get<std::string>(), {"openai_proxy", "generic_proxy", "gemini_proxy"}))
      bad("proxy", "must be openai_proxy, generic_proxy or gemini_proxy");
    lane.proxy = p.get<std::string>();
  }
  if (spec.contains("match")) {
    const Json& m = spec["match"];
    if (!m.is_object()) bad("match", "must be an object");
    check_members(m, "match", {"model", "llm_family", "kind", "format", "prompt_contains"});
    // After this loop every match value is known to be text. The `kind` check below and
    // lane_matches both read them as strings without testing again.
    for (const auto& [k, v] : m.items()) need_text(v, "match." + k);
    if (m.contains("kind") &&
        !is_one_of(m["kind"].get<std::string>(), {"text", "tools", "structured"}))
      bad("match.kind", "must be text, tools or structured");
    lane.match = m;
  }
  // Stored even when null: a null here means answers without billing, while a lane with no
  // `billing` member falls back to the default in billing_of.
  if (spec.contains("billing")) lane.billing = spec["billing"];
  if (!spec.contains("steps") || !spec["steps"].is_array()) bad("steps", "must be a list");
  // model_proxy picks a step by index, and "repeat_last" needs a last step to repeat, so a lane
  // must have at least one.
  if (spec["steps"].empty()) bad("steps", "must not be empty");
  for (std::size_t i = 0; i < spec["steps"].size(); ++i) {
    check_step(spec["steps"][i], "steps[" + std::to_string(i) + "]");
    lane.steps.push_back(spec["steps"][i]);
  }
  if (spec.contains("then")) {
    const Json& t = spec["then"];
    if (t != "exhausted" && t != "repeat_last") bad("then", "must be exhausted or repeat_last");
    lane.repeat_last = t == "repeat_last";
  }
  return lane;
}

// Reports each lane's progress without changing it. `steps` is the number of steps, not their
// content, and a null `proxy` marks a lane open to all three proxies.
Json lanes_json(const Emulator::Impl& im) {
  Json list = Json::array();
  for (const auto& l : im.model_lanes) {
    Json j = {{"id", l.id},
              {"proxy", l.proxy ? Json(*l.proxy) : Json(nullptr)},
              {"match", l.match},
              {"steps", l.steps.size()},
              {"then", l.repeat_last ? "repeat_last" : "exhausted"},
              {"position", l.position},
              {"served", l.served},
              {"exhausted", !l.has_step()}};
    list.push_back(std::move(j));
  }
  return Json{{"lanes", list}};
}

void set_model_settings_locked(Emulator::Impl& im, const Json& settings) {
  if (!settings.is_object()) throw ValueError("model settings: must be an object");
  // All members are checked before the setting is changed below, so a refused request leaves the
  // earlier mode in force. An empty object passes and changes nothing.
  for (const auto& [k, v] : settings.items()) {
    if (k != "shape_check") throw ValueError("model settings: unknown member '" + k + "'");
    if (v != "reject" && v != "record")
      throw ValueError("model settings: shape_check must be reject or record");
  }
  // With "record" the flag becomes false: model_proxy still writes the shape errors to the call
  // record but lets a lane answer.
  if (settings.contains("shape_check")) im.shape_reject = settings["shape_check"] == "reject";
}

// Each condition the lane states must hold, and one it leaves out isn't tested, so a lane with
// neither `proxy` nor `match` takes any model request. Whether it still has a step is for the
// caller to ask.
bool lane_matches(const ModelLane& lane, const ModelRequest& req) {
  if (lane.proxy && *lane.proxy != req.proxy) return false;
  const Json& m = lane.match;
  auto text = [&](const char* k) { return m[k].get<std::string>(); };
  if (m.contains("model") && text("model") != req.model) return false;
  // A lane that names a family can match only generic requests; for the other two proxies it is
  // passed over whatever the family text says.
  if (m.contains("llm_family") &&
      (req.proxy != "generic_proxy" || text("llm_family") != req.llm_family))
    return false;
  if (m.contains("kind") && text("kind") != req.kind) return false;
  if (m.contains("format") && text("format") != req.format) return false;
  // A plain, case-sensitive substring search: "Weather" doesn't match a prompt that has only
  // "weather". An empty text is found in any prompt.
  if (m.contains("prompt_contains") &&
      req.prompt.find(text("prompt_contains")) == std::string::npos)
    return false;
  return true;
}

}  // namespace velkor::tools::backend_emulator
