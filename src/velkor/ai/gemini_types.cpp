/*
 * Writes the JSON of Gemini requests and reads the JSON of the replies. The config encoders leave
 * unset fields out, while the parts built here carry all their fields, with null for the unset
 * ones. JSON objects keep insertion order, so the order of the assignments is the order sent. For
 * replies, make_response comes first and checks types; first_parts and response_text then walk the
 * record it returns.
 */
#include "velkor/ai/gemini_types.hpp"

#include <initializer_list>

#include "velkor/ai/model_call.hpp"

namespace velkor::ai::gemini {

namespace {

// Every field of a part we create, in the SDK's order; pinned once here.
constexpr std::initializer_list<std::string_view> PART_FIELDS = {
    "video_metadata",    "thought",
    "inline_data",       "file_data",
    "thought_signature", "code_execution_result",
    "executable_code",   "function_call",
    "function_response", "text"};

// Later assignments fill a key in place, so a part keeps the order of PART_FIELDS whichever field
// is set.
Json empty_part() {
  Json p = Json::object();
  for (auto f : PART_FIELDS) p[std::string(f)] = nullptr;
  return p;
}

const model_call::ReplyReader& reader() {
  static const model_call::ReplyReader r("Gemini");
  return r;
}

}  // namespace

Json to_json(const ThinkingConfig& thinking) {
  Json j = Json::object();
  if (thinking.thinking_budget) j["thinking_budget"] = *thinking.thinking_budget;
  return j;
}

Json to_json(const Tool& tool) {
  Json j = Json::object();
  if (tool.function_declarations) j["function_declarations"] = *tool.function_declarations;
  // The search tool carries no settings; the presence of the empty object is what asks for it.
  if (tool.google_search) j["google_search"] = Json::object();
  return j;
}

Json to_json(const GenerateContentConfig& c) {
  Json j = Json::object();
  if (c.system_instruction) j["system_instruction"] = *c.system_instruction;
  if (c.temperature) j["temperature"] = *c.temperature;
  // A list that is set but empty is still sent, as []; only an unset one leaves the key out.
  if (c.tools) {
    Json tools = Json::array();
    for (const auto& t : *c.tools) tools.push_back(to_json(t));
    j["tools"] = tools;
  }
  if (c.automatic_function_calling) {
    j["automatic_function_calling"] = {
        {"disable", c.automatic_function_calling->disable},
        {"maximum_remote_calls", c.automatic_function_calling->maximum_remote_calls}};
  }
  if (c.thinking_config) j["thinking_config"] = to_json(*c.thinking_config);
  return j;
}

Json text_part(const std::string& text) {
  Json p = empty_part();
  p["text"] = text;
  return p;
}

Json function_response_part(const Json& name, const Json& response) {
  Json p = empty_part();
  // `name` is JSON and not a string because a call that came without a name is answered with null.
  p["function_response"] = {{"id", nullptr}, {"name", name}, {"response", response}};
  return p;
}

Json make_content(const std::string& role, Json parts) {
  return Json{{"parts", std::move(parts)}, {"role", role}};
}

const Json* either(const Json& obj, std::string_view snake, std::string_view camel) {
  if (const Json* v = reader().member(obj, snake)) return v;
  return reader().member(obj, camel);
}

Json make_response(Json payload, Json& usage) {
  const auto& r = reader();
  // Has to come before the erase calls, which throw a library type error on a value that is not an
  // object. A null payload is handed to the reader as no payload.
  r.payload(payload.is_null() ? std::optional<Json>() : std::optional<Json>(payload));
  payload.erase("sdk_http_response");
  usage = nullptr;
  if (auto it = payload.find("velkor_billing"); it != payload.end()) {
    // Moved out before the erase, which destroys the member.
    usage = std::move(*it);
    payload.erase(it);
  }
  // Every member the module reads gets its type checked here, as the SDK's record would.
  if (const Json* cands = r.list_at(payload, "", "candidates")) {
    // All candidates are checked, though first_parts reads only the first.
    for (std::size_t i = 0; i < cands->size(); ++i) {
      std::string cp = model_call::index_path("candidates", i);
      const Json& cand = r.object((*cands)[i], cp);
      if (const Json* content = r.object_at(cand, cp, "content")) {
        std::string ccp = model_call::join_path(cp, "content");
        if (const Json* parts = r.list_at(*content, ccp, "parts")) {
          for (std::size_t j = 0; j < parts->size(); ++j) {
            std::string pp = model_call::index_path(model_call::join_path(ccp, "parts"), j);
            const Json& part = r.object((*parts)[j], pp);
            r.text_at(part, pp, "text");
            if (const Json* t = r.member(part, "thought"); t && !t->is_boolean())
              r.wrong_type(model_call::join_path(pp, "thought"), "a boolean");
            bool snake = r.member(part, "function_call") != nullptr;
            if (const Json* fc = either(part, "function_call", "functionCall")) {
              std::string fp = model_call::join_path(pp, snake ? "function_call" : "functionCall");
              // The args are left unchecked here: invoke_tool_calls turns bad ones into a failure
              // of that one call instead of refusing the whole reply.
              r.object(*fc, fp);
              r.text_at(*fc, fp, "name");
            }
          }
        }
      }
      bool snake = r.member(cand, "grounding_metadata") != nullptr;
      if (const Json* g = either(cand, "grounding_metadata", "groundingMetadata"))
        r.object(*g, model_call::join_path(cp, snake ? "grounding_metadata" : "groundingMetadata"));
    }
  }
  return payload;
}

// An empty parts list counts as none. The returned pointer leads into `response` and is valid only
// while that object lives unchanged.
const Json* first_parts(const Json& response) {
  const auto& r = reader();
  const Json* cands = r.member(response, "candidates");
  if (!cands || !cands->is_array() || cands->empty()) return nullptr;
  const Json* content = r.member((*cands)[0], "content");
  if (!content) return nullptr;
  const Json* parts = r.member(*content, "parts");
  if (!parts || !parts->is_array() || parts->empty()) return nullptr;
  return parts;
}

Json response_text(const Json& response) {
  const Json* parts = first_parts(response);
  if (!parts) return nullptr;
  bool any = false;
  std::string out;
  for (const auto& part : *parts) {
    const Json* t = reader().member(part, "thought");
    if (t && *t == true) continue;
    const Json* text = reader().member(part, "text");
    if (!text || !text->is_string()) continue;
    // Tells an empty text from no text: a thought "a" followed by texts "b" and "c" gives "bc", a
    // single "" gives "", and a lone function call gives null.
    any = true;
    out += text->get<std::string>();
  }
  return any ? Json(out) : Json(nullptr);
}

}  // namespace velkor::ai::gemini
