// The answers of the three model proxies, rendered from one script step in each provider's form.
#include "platform/text/text.hpp"
#include "tools/backend-emulator/internal.hpp"

namespace velkor::tools::backend_emulator {

namespace {

Json default_billing() {
  return Json{{"input_tokens", 100}, {"output_tokens", 20}, {"cost", 0.001}};
}

// The step's billing, else the lane's, else the default; none leaves velkor_billing out.
std::optional<Json> billing_of(const ModelLane& lane, const Json& step) {
  // A present null and an absent member differ: null on the step ends the search with no billing
  // even when the lane has some, while absence moves on to the lane.
  if (step.contains("billing")) {
    if (step["billing"].is_null()) return std::nullopt;
    return step["billing"];
  }
  if (lane.billing) {
    if (lane.billing->is_null()) return std::nullopt;
    return *lane.billing;
  }
  return default_billing();
}

std::string compact(const Json& v) {
  return platform::text::dumps_compact(v);
}

// The arguments member of a call, in the text form (OpenAI, generic) or as `args` (Gemini).
std::optional<Json> arguments_of(const Json& call, bool as_text) {
  // Only `arguments` is encoded to JSON text for the text forms. `arguments_text` and
  // `arguments_raw` go out as scripted in both forms, so a script can send arguments that don't
  // parse. With none of the three, the caller leaves the member out.
  if (call.contains("arguments"))
    return as_text ? Json(compact(call["arguments"])) : call["arguments"];
  if (call.contains("arguments_text")) return call["arguments_text"];
  if (call.contains("arguments_raw")) return call["arguments_raw"];
  return std::nullopt;
}

// The step's calls, with a `final_response` call for a structured answer inside a tool loop.
Json calls_of(const ModelRequest& req, const Json& step) {
  if (step.contains("tool_calls")) return step["tool_calls"];
  // The structured value travels under `arguments_raw_value`, a key check_call refuses in scripts,
  // so call_arguments can tell this built call from a scripted one.
  if (step.contains("structured") && req.kind == "tools")
    return Json::array({{{"name", "final_response"}, {"arguments_raw_value", step["structured"]}}});
  return Json::array();
}

std::optional<Json> call_arguments(const Json& call, bool as_text) {
  if (call.contains("arguments_raw_value")) {
    const Json& v = call["arguments_raw_value"];
    // Text forms get the value as encoded JSON, so a structured {"a": 1} arrives as a string; the
    // Gemini form keeps it as an object.
    return as_text ? Json(compact(v)) : v;
  }
  return arguments_of(call, as_text);
}

// Drops each underscore and raises the character after it: "finish_reason" becomes "finishReason".
// A leading underscore raises the first letter, and a trailing one just vanishes.
std::string camel(const std::string& k) {
  std::string out;
  bool up = false;
  for (char ch : k) {
    if (ch == '_') {
      up = true;
      continue;
    }
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
    up = false;
  }
  return out;
}

// Walks arrays and objects recursively and renames object keys only; strings, numbers and other
// scalars come back unchanged.
Json camel_case(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(camel_case(e));
    return out;
  }
  if (!v.is_object()) return v;
  Json out = Json::object();
  for (const auto& [k, e] : v.items()) {
    if (k == "velkor_billing" || k == "sdk_http_response") {
      out[k] = e;
    } else if (k == "args") {
      // What lies under `args` is keyed by the tool's own parameter names, so it is copied
      // untouched: renaming `user_id` to `userId` would hand the tool a parameter it doesn't know.
      out[k] = e;
    } else {
      out[camel(k)] = camel_case(e);
    }
  }
  return out;
}

Json openai_payload(Emulator::Impl& im, const ModelRequest& req, const ModelLane& lane,
                    const Json& step, std::uint64_t n, Json& model_record) {
  std::string ns = std::to_string(n);
  Json payload = Json::object();
  std::optional<std::string> id = "resp_emu_" + ns;
  // Without `id` the step gets a numbered one, such as "resp_emu_7" for reply 7. A text replaces
  // it, and null leaves the response without an id, in which case nothing is stored for follow-ups
  // either.
  if (step.contains("id"))
    id = step["id"].is_null() ? std::nullopt : std::optional(step["id"].get<std::string>());
  if (id) payload["id"] = *id;
  payload["object"] = "response";
  payload["model"] = req.model;
  payload["status"] = "completed";
  Json output = Json::array();
  if (step.contains("thought")) {
    output.push_back(
        {{"type", "reasoning"},
         {"id", "rs_emu_" + ns},
         {"summary", Json::array({{{"type", "summary_text"}, {"text", step["thought"]}}})}});
  }
  auto message = [&](const Json& content) {
    return Json{{"type", "message"},
                {"id", "msg_emu_" + ns},
                {"role", "assistant"},
                {"status", "completed"},
                {"content", content}};
  };
  auto text_part = [](const Json& t) {
    return Json{{"type", "output_text"}, {"text", t}, {"annotations", Json::array()}};
  };
  if (step.contains("text")) output.push_back(message(Json::array({text_part(step["text"])})));
  // In a tool loop the structured value is sent by calls_of as a `final_response` call, so it is
  // kept out of the messages here to avoid sending it twice.
  if (step.contains("structured") && req.kind != "tools")
    output.push_back(message(Json::array({text_part(compact(step["structured"]))})));
  if (step.contains("refusal"))
    output.push_back(message(Json::array({{{"type", "refusal"}, {"refusal", step["refusal"]}}})));
  std::vector<std::string> call_ids;
  Json calls = calls_of(req, step);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Json& call = calls[i];
    // Call numbers start at 1 within a reply: the second call of reply 7 has the item id
    // "fc_emu_7_2" and the call id "call_emu_7_2".
    std::string suffix = ns + "_" + std::to_string(i + 1);
    Json item = {{"type", "function_call"}, {"id", "fc_emu_" + suffix}};
    std::optional<std::string> cid = "call_emu_" + suffix;
    if (call.contains("id"))
      cid = call["id"].is_null() ? std::nullopt : std::optional(call["id"].get<std::string>());
    if (cid) item["call_id"] = *cid;
    item["name"] = call["name"];
    if (auto args = call_arguments(call, true)) item["arguments"] = *args;
    item["status"] = "completed";
    // A call scripted with a null id is still listed, as an empty text, so the list keeps one
    // entry for each call in order.
    call_ids.push_back(cid.value_or(""));
    output.push_back(std::move(item));
  }
  payload["output"] = output;
  // The parsed form goes only with a `structured` request, whereas the encoded text message above
  // is sent for any kind but `tools`.
  if (step.contains("structured") && req.kind == "structured")
    payload["output_parsed"] = step["structured"];
  if (step.contains("refusal")) payload["refusal"] = step["refusal"];
  if (id) {
    // This is the link model_proxy follows when a later request names this id as its previous
    // response. A scripted id used twice points to the lane that used it last.
    im.openai_responses[*id] = ModelResponse{lane.id, call_ids};
    model_record["response_id"] = *id;
  }
  return payload;
}

Json generic_payload(Emulator::Impl& im, const ModelRequest& req, const Json& step, std::uint64_t n,
                     Json& model_record) {
  std::string ns = std::to_string(n);
  // Content and refusal start as explicit nulls, so both members are present even when the step
  // sets neither, as with an answer made of tool calls alone.
  Json message = {{"role", "assistant"}, {"content", nullptr}, {"refusal", nullptr}};
  if (step.contains("text")) message["content"] = step["text"];
  if (step.contains("structured") && req.kind != "tools")
    message["content"] = compact(step["structured"]);
  if (step.contains("refusal")) message["refusal"] = step["refusal"];
  Json calls = calls_of(req, step);
  // An empty scripted `tool_calls` list counts as no calls: the member is left out, the message
  // isn't remembered and the finish reason is "stop".
  if (!calls.empty()) {
    Json list = Json::array();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Json& call = calls[i];
      Json item = Json::object();
      std::optional<std::string> cid = "call_emu_" + ns + "_" + std::to_string(i + 1);
      if (call.contains("id"))
        cid = call["id"].is_null() ? std::nullopt : std::optional(call["id"].get<std::string>());
      if (cid) item["id"] = *cid;
      item["type"] = "function";
      Json fn = {{"name", call["name"]}};
      if (auto args = call_arguments(call, true)) fn["arguments"] = *args;
      item["function"] = fn;
      list.push_back(std::move(item));
    }
    message["tool_calls"] = list;
    // The dump is a snapshot of the message, so it has to be taken after `tool_calls` is in place.
    // Messages without calls aren't kept.
    im.generic_messages.insert(message.dump());
  }
  std::string id = "chatcmpl-emu-" + ns;
  model_record["response_id"] = id;
  return Json{
      {"id", id},
      {"object", "chat.completion"},
      {"model", req.model},
      {"choices", Json::array({{{"index", 0},
                                {"message", message},
                                {"finish_reason", calls.empty() ? "stop" : "tool_calls"}}})}};
}

// Thought, text, structured answer and calls become parts of one candidate, in that order.
// Everything is built in snake case and converted at the end if the step asks for camel case.
// Billing is used here only for the token counts.
Json gemini_payload(Emulator::Impl& im, const ModelRequest& req, const Json& step,
                    const std::optional<Json>& billing) {
  Json parts = Json::array();
  if (step.contains("thought"))
    parts.push_back(
        {{"text", step["thought"]}, {"thought", true}, {"thought_signature", "ZW11LXNpZw=="}});
  if (step.contains("text")) parts.push_back({{"text", step["text"]}});
  if (step.contains("structured") && req.kind != "tools")
    parts.push_back({{"text", compact(step["structured"])}});
  Json calls = calls_of(req, step);
  for (const auto& call : calls) {
    Json fc = Json::object();
    // Unlike the other two forms, no id is made up: the call carries one only when the script
    // gives a text, so null and absence look the same.
    if (call.contains("id") && call["id"].is_string()) fc["id"] = call["id"];
    fc["name"] = call["name"];
    if (auto args = call_arguments(call, false)) fc["args"] = *args;
    parts.push_back({{"function_call", fc}});
  }
  bool camel_form = step.value("case", "") == "camel";
  Json candidates = Json::array();
  // With `no_candidates` the list goes out empty and no parts are remembered, but the model
  // version and usage are still sent.
  if (!step.contains("no_candidates")) {
    Json candidate = {{"content", {{"parts", parts}, {"role", "model"}}},
                      {"finish_reason", step.contains("refusal") ? "SAFETY" : "STOP"},
                      {"index", 0}};
    if (step.contains("grounded")) {
      Json g = Json::object();
      // `grounded` true adds the search entry point beside the queries; "no_entry_point", the
      // other value check_step allows, leaves just the queries.
      if (step["grounded"] == true)
        g["search_entry_point"] = {{"rendered_content", "<div>emu</div>"}};
      g["web_search_queries"] = Json::array({"emu"});
      candidate["grounding_metadata"] = g;
    }
    candidates.push_back(std::move(candidate));
    // Parts are remembered in the same key case the client receives, because the dumped text
    // differs between `function_call` and `functionCall`.
    im.gemini_parts.insert((camel_form ? camel_case(parts) : parts).dump());
  }
  // Counts fall back to 0 when billing is absent, isn't an object, or holds a missing or
  // non-integer member. The default billing gives 100 and 20, so the total is 120.
  auto count = [&](const char* k) -> std::int64_t {
    if (billing && billing->is_object() && billing->contains(k) &&
        (*billing)[k].is_number_integer())
      return (*billing)[k].get<std::int64_t>();
    return 0;
  };
  std::int64_t in = count("input_tokens"), out = count("output_tokens");
  Json payload = {
      {"candidates", candidates},
      {"model_version", req.model},
      {"usage_metadata",
       {{"prompt_token_count", in},
        {"candidates_token_count", out},
        {"total_token_count", in + out}}},
      {"sdk_http_response", {{"headers", {{"content-type", "application/json; charset=UTF-8"}}}}}};
  return camel_form ? camel_case(payload) : payload;
}

}  // namespace

// Tries the step's forms in a fixed order: raw body, error, ready payload, then an answer in the
// provider's form. Only the last raises the reply counter and fills `billed`, so the first three
// cost the caller nothing in model_proxy.
net::ServerReply render_model_step(Emulator::Impl& im, const ModelRequest& req,
                                   const ModelLane& lane, const Json& step, Json& model_record,
                                   std::optional<Json>& billed) {
  net::ServerReply reply;
  if (step.contains("body") || step.contains("body_text")) {
    Json spec = {{"status", step.value("status", 200)}};
    if (step.contains("body_text"))
      spec["body_text"] = step["body_text"];
    else
      spec["body"] = step["body"];
    reply = reply_from_spec(spec);
  } else if (step.contains("error")) {
    // A scripted error has status 500 unless the step names another, while a raw body above
    // defaults to 200.
    reply =
        json_reply(step.value("status", 500), Json{{"success", false}, {"payload", step["error"]}});
  } else if (step.contains("payload")) {
    reply = json_reply(200, Json{{"success", true}, {"payload", step["payload"]}});
  } else {
    // One counter serves all three proxies, and it is raised before use, so the numbers in
    // generated ids differ from reply to reply. A Gemini answer takes a number too, though it
    // shows none.
    std::uint64_t n = ++im.model_replies;
    auto billing = billing_of(lane, step);
    Json payload;
    if (req.proxy == "openai_proxy")
      payload = openai_payload(im, req, lane, step, n, model_record);
    else if (req.proxy == "generic_proxy")
      payload = generic_payload(im, req, step, n, model_record);
    else
      payload = gemini_payload(im, req, step, billing);
    // Billing is attached after the payload was rendered, so its key and members keep their snake
    // case even in a camel-case Gemini answer. The same value goes to `billed`, so the charge
    // agrees with what the client reads.
    if (billing) payload["velkor_billing"] = *billing;
    billed = billing;
    reply = json_reply(200, Json{{"success", true}, {"payload", payload}});
  }
  // The script gives milliseconds and the reply takes seconds: 250 becomes 0.25. This sits after
  // the branches so that errors and raw bodies can be delayed too.
  if (step.contains("delay_ms")) reply.delay = step["delay_ms"].get<double>() / 1000.0;
  return reply;
}

}  // namespace velkor::tools::backend_emulator
