// The request shapes of the three model proxies: exactly what the clients can send, checked
// member by member, and the match criteria a lane reads from a request. Both take any JSON.
#include <string_view>

#include "platform/text/text.hpp"
#include "tools/backend-emulator/internal.hpp"

namespace velkor::tools::backend_emulator {

namespace {

using Keys = std::initializer_list<std::string_view>;

// Returns a pointer into `o`, valid only while `o` lives unchanged. Null means that `o` is not an
// object or lacks the key; a member that is present with a JSON null still gives a non-null
// pointer. Because a non-object is accepted, lookups can be chained without checking the type in
// between.
const Json* member(const Json& o, std::string_view k) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(std::string(k));
  return it == o.end() ? nullptr : &*it;
}

// Missing, not a text and the empty text all come back as "", so this suits comparisons with a
// fixed value. Where the difference matters, the checks use Check::text, which reports the first
// two cases separately.
std::string text_of(const Json* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Builds the path of a list item for error messages: at("contents", 2) gives "contents[2]".
std::string at(const std::string& path, std::size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

// An empty path stands for the payload itself, so its members are named without a leading dot:
// dot("", "model") gives "model", dot("config", "tools") gives "config.tools".
std::string dot(const std::string& path, std::string_view k) {
  return path.empty() ? std::string(k) : path + "." + std::string(k);
}

bool is_number(const Json& v) {
  return v.is_number() && !v.is_boolean();
}

// Exact, case-sensitive comparison. The "" that text_of returns for a missing or non-text value
// matches none of the lists used here, so such a value fails like a wrong word.
bool one_of(const std::string& v, Keys options) {
  for (auto o : options) {
    if (v == o) return true;
  }
  return false;
}

// Collects errors instead of stopping at the first, so one request can report several problems.
// The bool results only tell the caller whether it may go on reading the value; the error is
// already recorded by then.
struct Check {
  std::vector<std::string> errors;
  // An entry reads "path: reason", and the root's empty path is shown as "payload".
  void fail(const std::string& path, const std::string& reason) {
    errors.push_back((path.empty() ? "payload" : path) + ": " + reason);
  }
  // Must pass before `ordered` or `exactly` is called on a value, since those walk its members
  // without checking the type themselves.
  bool object(const Json& v, const std::string& path) {
    if (v.is_object()) return true;
    fail(path, "must be an object");
    return false;
  }
  // True guarantees that `v` is non-null and holds a string, which is what lets callers call
  // get<std::string>() on it right afterwards.
  bool text(const Json* v, const std::string& path) {
    if (!v) {
      fail(path, "is missing");
      return false;
    }
    if (v->is_string()) return true;
    fail(path, "must be a text");
    return false;
  }
  // The members are among `order`, in that order; the `required` ones are present.
  void ordered(const Json& o, const std::string& path, Keys order, Keys required = {}) {
    // `last` is the position in `order` of the latest known member, and a new one must have a
    // larger position. With check_openai's list, "input" has position 6 and "tools" 4, so a
    // "tools" that follows "input" is reported because 4 <= 6.
    std::size_t last = 0;
    // Needed because `last` starts at 0: without it, a first member at position 0 would satisfy 0
    // <= 0 and be reported as out of order.
    bool first = true;
    for (const auto& [k, v] : o.items()) {
      std::size_t i = 0;
      bool found = false;
      for (auto name : order) {
        if (name == k) {
          found = true;
          break;
        }
        ++i;
      }
      if (!found) {
        fail(dot(path, k), "unexpected member");
        // An unknown member has no position in `order`, so it leaves `last` and `first` alone and
        // does not disturb the order check of the members after it.
        continue;
      }
      if (!first && i <= last) fail(dot(path, k), "out of order");
      last = i;
      first = false;
    }
    // Tests presence only: a required member holding null passes here, and its type is left to the
    // caller's own checks. Those checks can therefore skip a null pointer without losing the "is
    // missing" error.
    for (auto r : required) {
      if (!member(o, r)) fail(dot(path, r), "is missing");
    }
  }
  // Exactly these members, in this order.
  void exactly(const Json& o, const std::string& path, Keys keys) { ordered(o, path, keys, keys); }
};

// A missing temperature is accepted here; check_gemini has its own stricter test. The comparison
// is exact, which works because the JSON number 0.1 and the literal 0.1 parse to the same double,
// while 0.10001 is reported. The presence of `effort_key` alone, whatever its value, conflicts
// with a temperature.
void check_temperature(Check& c, const Json& params, const std::string& path, double want,
                       const char* effort_key) {
  const Json* t = member(params, "temperature");
  if (t && !(is_number(*t) && t->get<double>() == want))
    c.fail(dot(path, "temperature"), "must be " + platform::text::float_repr(want));
  const Json* e = member(params, effort_key);
  if (e && t) c.fail(dot(path, effort_key), "never comes with temperature");
}

// A null `e` passes. Where the effort is mandatory, as inside OpenAI's "reasoning", the caller's
// `exactly` reports its absence.
void check_effort(Check& c, const Json* e, const std::string& path) {
  if (e && !(e->is_string() && one_of(e->get<std::string>(), {"minimal", "low", "medium", "high"})))
    c.fail(path, "must be minimal, low, medium or high");
}

// parameters: a JSON Schema object of type "object".
void check_parameters(Check& c, const Json* p, const std::string& path) {
  if (!p) {
    c.fail(path, "is missing");
    return;
  }
  // For a value that is not an object, the first test ends the condition, so one error covers both
  // a wrong JSON type and a wrong "type" member.
  if (!p->is_object() || text_of(member(*p, "type")) != "object")
    c.fail(path, "must be an object schema");
}

// A function description: its members among `allowed`, a text name (collected), a text
// description, an object schema and `strict` true where allowed.
void check_function(Check& c, const Json& f, const std::string& path, Keys allowed, bool strict_ok,
                    std::vector<std::string>& names) {
  if (!c.object(f, path)) return;
  // Membership only: the order of a function's members is not looked at here. check_declarations
  // adds that rule for Gemini by calling `ordered` before this function.
  for (const auto& [k, v] : f.items()) {
    if (!one_of(k, allowed)) c.fail(dot(path, k), "unexpected member");
  }
  const Json* name = member(f, "name");
  // Only a name that is a text is collected, so check_names never has to deal with placeholders
  // for broken entries.
  if (c.text(name, dot(path, "name"))) names.push_back(name->get<std::string>());
  if (const Json* d = member(f, "description"); d && !d->is_string())
    c.fail(dot(path, "description"), "must be a text");
  check_parameters(c, member(f, "parameters"), dot(path, "parameters"));
  // With `strict_ok` false the value is not examined; the caller that passes false also leaves
  // "strict" out of `allowed`, so its presence is reported by the loop above.
  if (const Json* s = member(f, "strict"); s && strict_ok && *s != true)
    c.fail(dot(path, "strict"), "must be true");
}

// Both rules are tested independently for a name. For the list final_response, final_response the
// second entry gives two errors: it is repeated, and it stands at index 1 instead of 0.
void check_names(Check& c, const std::vector<std::string>& names, const std::string& path) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!seen.insert(names[i]).second) c.fail(path, "tool name '" + names[i] + "' repeated");
    if (names[i] == "final_response" && i != 0) c.fail(path, "final_response must come first");
  }
}

// `tools` and `tool_choice`: a non-empty list of function tools, flat (OpenAI) or nested
// (generic), names unique and final_response first, with tool_choice "auto".
void check_tools(Check& c, const Json& params, const std::string& P, bool nested) {
  const Json* tools = member(params, "tools");
  const Json* choice = member(params, "tool_choice");
  // Without tools there is nothing more to check, but a tool_choice left behind on its own is an
  // error.
  if (!tools) {
    if (choice) c.fail(dot(P, "tool_choice"), "comes with tools only");
    return;
  }
  // A missing choice and a wrong one share this message. The check comes before the list is
  // validated, so it is reported even when `tools` itself is malformed.
  if (!choice || *choice != "auto") c.fail(dot(P, "tool_choice"), "must be auto with tools");
  if (!tools->is_array() || tools->empty()) {
    c.fail(dot(P, "tools"), "must be a non-empty list");
    return;
  }
  // Filled by check_function across the whole list and judged once at the end, since uniqueness
  // and position can't be decided from one tool.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < tools->size(); ++i) {
    std::string tp = at(dot(P, "tools"), i);
    const Json& t = (*tools)[i];
    if (!c.object(t, tp)) continue;
    if (text_of(member(t, "type")) != "function") c.fail(dot(tp, "type"), "must be function");
    // In the flat form the tool object is also the function description, so "type" has to be among
    // its allowed members. In the nested form "type" stays on the wrapper and is not allowed
    // inside "function".
    if (!nested) {
      check_function(c, t, tp, {"type", "name", "description", "parameters", "strict"}, true,
                     names);
      continue;
    }
    c.exactly(t, tp, {"type", "function"});
    if (const Json* f = member(t, "function"))
      check_function(c, *f, dot(tp, "function"), {"name", "description", "parameters", "strict"},
                     true, names);
  }
  check_names(c, names, dot(P, "tools"));
}

// ---- OpenAI ----

// The call_type member: create or parse ("" when missing).
std::string checked_call_type(Check& c, const Json& p) {
  const Json* ct = member(p, "call_type");
  std::string call_type = text_of(ct);
  // A call_type that is present but not a text arrives here as "" and fails too. A missing one is
  // skipped because the callers' `exactly` has already reported it. Callers compare the result
  // with "parse" only, so other values follow the rules for create.
  if (ct && !one_of(call_type, {"create", "parse"})) c.fail("call_type", "must be create or parse");
  return call_type;
}

// call_params.input: one user message first; after a response, exactly the reminder or one
// output for each of its calls (each answered once).
void check_openai_input(Check& c, const Json* input, const std::string& I, const Json* prev,
                        const ModelResponse* issued) {
  // A missing input was already reported as a required member by check_openai.
  if (!input) return;
  if (!input->is_array() || input->empty()) {
    c.fail(I, "must be a non-empty list");
    return;
  }
  // Returns false only when `m` is not an object. Wrong members are recorded but still give true,
  // so the caller can go on to compare the content.
  auto user_message = [&](const Json& m, const std::string& path) {
    if (!c.object(m, path)) return false;
    c.exactly(m, path, {"role", "content"});
    if (text_of(member(m, "role")) != "user") c.fail(dot(path, "role"), "must be user");
    c.text(member(m, "content"), dot(path, "content"));
    return true;
  };
  // The presence of previous_response_id, not its value, decides between an opening request and a
  // follow-up.
  if (!prev) {
    if (input->size() != 1) c.fail(I, "must hold exactly one user message");
    user_message((*input)[0], at(I, 0));
    return;
  }
  const Json& first = (*input)[0];
  // The first item picks the form of a follow-up: with a "role" it is taken as the reminder
  // message, otherwise the whole list is read as function call outputs.
  if (first.is_object() && member(first, "role")) {
    if (input->size() != 1) c.fail(I, "must hold exactly the reminder");
    if (user_message(first, at(I, 0)) && text_of(member(first, "content")) != MODEL_REMINDER)
      c.fail(dot(at(I, 0), "content"), "must be the reminder");
    return;
  }
  std::set<std::string> answered;
  for (std::size_t i = 0; i < input->size(); ++i) {
    std::string ip = at(I, i);
    const Json& item = (*input)[i];
    if (!c.object(item, ip)) continue;
    c.exactly(item, ip, {"type", "call_id", "output"});
    if (text_of(member(item, "type")) != "function_call_output")
      c.fail(dot(ip, "type"), "must be function_call_output");
    c.text(member(item, "output"), dot(ip, "output"));
    const Json* id = member(item, "call_id");
    if (!c.text(id, dot(ip, "call_id"))) continue;
    std::string cid = id->get<std::string>();
    // insert() returns false in `second` when the id is already in the set, so for the ids c1, c2,
    // c1 the third item is reported.
    if (!answered.insert(cid).second) c.fail(dot(ip, "call_id"), "answered twice");
    // `issued` is null when the previous id was empty, not a text or unknown. The call ids then
    // have nothing to be compared with, so one bad previous id does not add an error for each
    // output.
    if (issued) {
      bool known = false;
      for (const auto& k : issued->call_ids) known = known || k == cid;
      if (!known) c.fail(dot(ip, "call_id"), "is not a call of the previous response");
    }
  }
}

void check_openai(const Emulator::Impl& im, Check& c, const Json& p) {
  c.exactly(p, "", {"call_type", "call_params"});
  const std::string call_type = checked_call_type(c, p);
  const Json* cp = member(p, "call_params");
  if (!cp || !c.object(*cp, "call_params")) return;
  const std::string P = "call_params";
  // Only model and input are required at this level. Whether text_format must be there depends on
  // call_type and is decided further down.
  c.ordered(*cp, P,
            {"model", "temperature", "reasoning", "text_format", "tools", "tool_choice", "input",
             "previous_response_id"},
            {"model", "input"});
  if (const Json* m = member(*cp, "model")) c.text(m, dot(P, "model"));
  check_temperature(c, *cp, P, 0.1, "reasoning");
  if (const Json* r = member(*cp, "reasoning")) {
    if (c.object(*r, dot(P, "reasoning"))) {
      c.exactly(*r, dot(P, "reasoning"), {"effort"});
      check_effort(c, member(*r, "effort"), dot(P, "reasoning.effort"));
    }
  }
  const Json* tf = member(*cp, "text_format");
  const Json* tools = member(*cp, "tools");
  const Json* prev = member(*cp, "previous_response_id");
  // Parse needs text_format and excludes tools and a previous response. `tf` may be null here, in
  // which case Check::text reports it as missing.
  if (call_type == "parse") {
    c.text(tf, dot(P, "text_format"));
    if (tools) c.fail(dot(P, "tools"), "never comes with parse");
    if (prev) c.fail(dot(P, "previous_response_id"), "never comes with parse");
  } else if (tf) {
    c.fail(dot(P, "text_format"), "comes with parse only");
  }
  check_tools(c, *cp, P, false);
  if (prev && !prev->is_string()) c.fail(dot(P, "previous_response_id"), "must be a text");
  // Points into the emulator's stored responses rather than copying one, and is used only until
  // this function returns.
  const ModelResponse* issued = nullptr;
  // An empty id is not looked up and raises no error here. It still counts as a previous response
  // in check_openai_input, because `prev` itself is non-null.
  if (prev && prev->is_string() && !prev->get<std::string>().empty()) {
    auto it = im.openai_responses.find(prev->get<std::string>());
    if (it == im.openai_responses.end()) {
      c.fail(dot(P, "previous_response_id"), "was not issued here");
    } else {
      issued = &it->second;
    }
  }
  check_openai_input(c, member(*cp, "input"), dot(P, "input"), prev, issued);
}

// ---- generic ----

// call_params.extra_body: OPENROUTER's provider pin, one provider and no fallbacks.
void check_extra_body(Check& c, const Json& eb, const std::string& P, const std::string& family) {
  const std::string E = dot(P, "extra_body");
  // Recorded without returning, so the shape of the body is checked for the other families as
  // well.
  if (family != "OPENROUTER") c.fail(E, "comes with OPENROUTER only");
  if (c.object(eb, E)) {
    c.exactly(eb, E, {"provider"});
    if (const Json* pr = member(eb, "provider"); pr && c.object(*pr, dot(E, "provider"))) {
      c.exactly(*pr, dot(E, "provider"), {"order", "allow_fallbacks"});
      const Json* order = member(*pr, "order");
      // Tests run from left to right, so the item at index 0 is read only once the list is known
      // to hold exactly one.
      if (order && !(order->is_array() && order->size() == 1 && (*order)[0].is_string()))
        c.fail(dot(E, "provider.order"), "must be a list of one text");
      const Json* af = member(*pr, "allow_fallbacks");
      if (af && *af != false) c.fail(dot(E, "provider.allow_fallbacks"), "must be false");
    }
  }
}

// call_params.messages: known roles, each tool message answering a call of the assistant
// message before it, assistant messages with calls as produced here, and a user or tool last.
void check_generic_messages(const Emulator::Impl& im, Check& c, const Json* msgs,
                            const std::string& M) {
  if (!msgs) return;
  if (!msgs->is_array() || msgs->empty()) {
    c.fail(M, "must be a non-empty list");
    return;
  }
  // Replaced only by an assistant message that carries tool_calls, so several tool messages in a
  // row can answer the same list. It points into `msgs` and stays null until such a message
  // appears.
  const Json* calls_of = nullptr;  // tool_calls of the nearest assistant message
  std::string last_role;
  for (std::size_t i = 0; i < msgs->size(); ++i) {
    std::string mp = at(M, i);
    const Json& m = (*msgs)[i];
    if (!c.object(m, mp)) continue;
    if (m.empty()) {
      // Clearing the role means that a list ending in an empty message fails the last-message test
      // below, while an empty message in the middle is accepted.
      last_role = "";  // a completion without message
      continue;
    }
    std::string role = text_of(member(m, "role"));
    last_role = role;
    if (!one_of(role, {"system", "user", "assistant", "tool"})) {
      c.fail(dot(mp, "role"), "must be system, user, assistant or tool");
      continue;
    }
    if (role == "user") {
      c.text(member(m, "content"), dot(mp, "content"));
    } else if (role == "tool") {
      c.exactly(m, mp, {"role", "tool_call_id", "content"});
      c.text(member(m, "content"), dot(mp, "content"));
      const Json* id = member(m, "tool_call_id");
      // The absence was reported by `exactly` just above, so there is no id left to match.
      if (!id) continue;
      if (!id->is_string() && !id->is_null()) {
        c.fail(dot(mp, "tool_call_id"), "must be a text or null");
        continue;
      }
      bool known = false;
      if (calls_of && calls_of->is_array()) {
        for (const auto& call : *calls_of) {
          const Json* cid = member(call, "id");
          // A null id matches a call whose id is missing or null; a text id needs a call with an
          // equal id. So null answers {"function": ...} but not {"id": "a"}, and "a" answers only
          // the latter.
          known = known || (id->is_null() ? !cid || cid->is_null() : cid && *cid == *id);
        }
      }
      if (!known) c.fail(dot(mp, "tool_call_id"), "answers no call of the assistant message");
    } else if (role == "assistant") {
      if (const Json* tc = member(m, "tool_calls")) {
        calls_of = tc;
        // The lookup key is the serialized text of the entire message, so a changed value or an
        // additional member makes it miss. Messages recorded in generic_messages must be
        // serialized the same way. An assistant message without tool_calls is not looked up.
        if (!im.generic_messages.count(m.dump()))
          c.fail(mp, "is not an assistant message produced here");
      }
    }
  }
  if (last_role != "user" && last_role != "tool")
    c.fail(at(M, msgs->size() - 1), "the last message must be a user or tool message");
}

void check_generic(const Emulator::Impl& im, Check& c, const Json& p) {
  c.exactly(p, "", {"llm_family", "call_type", "call_params"});
  const Json* fam = member(p, "llm_family");
  std::string family = text_of(fam);
  // `family` is "" for a value that is not a text, which fails here. It is also passed on to
  // check_extra_body, where anything but OPENROUTER is an error.
  if (fam && !one_of(family, {"OPENAI", "ANTHROPIC", "XAI", "GEMINI", "QWEN", "OPENROUTER"}))
    c.fail("llm_family", "must be a model family");
  const std::string call_type = checked_call_type(c, p);
  const Json* cp = member(p, "call_params");
  if (!cp || !c.object(*cp, "call_params")) return;
  const std::string P = "call_params";
  c.ordered(*cp, P,
            {"model", "temperature", "reasoning_effort", "response_format", "tools", "tool_choice",
             "extra_body", "messages"},
            {"model", "messages"});
  if (const Json* m = member(*cp, "model")) c.text(m, dot(P, "model"));
  check_temperature(c, *cp, P, 0.1, "reasoning_effort");
  check_effort(c, member(*cp, "reasoning_effort"), dot(P, "reasoning_effort"));
  const Json* rf = member(*cp, "response_format");
  const Json* tools = member(*cp, "tools");
  // Same rule as for OpenAI, with response_format in the place of text_format: mandatory with
  // parse, forbidden otherwise.
  if (call_type == "parse") {
    c.text(rf, dot(P, "response_format"));
    if (tools) c.fail(dot(P, "tools"), "never comes with parse");
  } else if (rf) {
    c.fail(dot(P, "response_format"), "comes with parse only");
  }
  // `true` selects the nested tool form, with the description under "function".
  check_tools(c, *cp, P, true);
  if (const Json* eb = member(*cp, "extra_body")) check_extra_body(c, *eb, P, family);
  check_generic_messages(im, c, member(*cp, "messages"), dot(P, "messages"));
}

// ---- Gemini ----

// The fields of a part we create, in their order; the same list as the client's.
constexpr Keys PART_FIELDS = {"video_metadata",    "thought",
                              "inline_data",       "file_data",
                              "thought_signature", "code_execution_result",
                              "executable_code",   "function_call",
                              "function_response", "text"};

// A part of ours: every field, only `only` not null.
bool our_part(Check& c, const Json& part, const std::string& path, std::string_view only) {
  if (!c.object(part, path)) return false;
  c.exactly(part, path, PART_FIELDS);
  for (const auto& [k, v] : part.items()) {
    if (k != only && !v.is_null()) c.fail(dot(path, k), "must be null");
  }
  return true;
}

// The snake_case spelling wins when both are present, and the test is presence: a snake_case
// member holding null is returned instead of trying the other.
const Json* either(const Json& o, std::string_view snake, std::string_view camel) {
  const Json* v = member(o, snake);
  return v ? v : member(o, camel);
}

void check_gemini_contents(const Emulator::Impl& im, Check& c, const Json& contents) {
  std::vector<std::string> calls;  // function calls of the preceding model turn
  for (std::size_t i = 0; i < contents.size(); ++i) {
    std::string cp = at("contents", i);
    const Json& content = contents[i];
    if (!c.object(content, cp)) continue;
    c.exactly(content, cp, {"parts", "role"});
    std::string role = text_of(member(content, "role"));
    const Json* parts = member(content, "parts");
    if (!one_of(role, {"user", "model", "tool"}))
      c.fail(dot(cp, "role"), "must be user, model or tool");
    if (!parts) continue;
    if (!parts->is_array()) {
      c.fail(dot(cp, "parts"), "must be a list");
      continue;
    }
    // Done before the roles are told apart, because the model branch compares its parts as a whole
    // and would not say which one is malformed.
    for (std::size_t j = 0; j < parts->size(); ++j) {
      if (!(*parts)[j].is_object()) c.fail(at(dot(cp, "parts"), j), "must be an object");
    }
    if (role == "user") {
      for (std::size_t j = 0; j < parts->size(); ++j) {
        std::string pp = at(dot(cp, "parts"), j);
        if (our_part(c, (*parts)[j], pp, "text"))
          c.text(member((*parts)[j], "text"), dot(pp, "text"));
      }
    } else if (role == "model") {
      // Starts a fresh list for this turn; otherwise the names of an earlier model turn would be
      // demanded again from the next tool turn.
      calls.clear();
      // As with the generic messages, the serialized text is the key, here of the whole parts
      // list, so parts can't be reordered or dropped. An empty list is accepted without a lookup.
      if (!parts->empty() && !im.gemini_parts.count(parts->dump()))
        c.fail(dot(cp, "parts"), "are not parts produced here");
      for (const auto& part : *parts) {
        const Json* fc = either(part, "function_call", "functionCall");
        if (fc) calls.push_back(text_of(member(*fc, "name")));
      }
    } else if (role == "tool") {
      std::vector<std::string> names;
      for (std::size_t j = 0; j < parts->size(); ++j) {
        std::string pp = at(dot(cp, "parts"), j);
        if (!our_part(c, (*parts)[j], pp, "function_response")) continue;
        const Json* fr = member((*parts)[j], "function_response");
        std::string fp = dot(pp, "function_response");
        if (!fr || !c.object(*fr, fp)) continue;
        c.exactly(*fr, fp, {"id", "name", "response"});
        if (const Json* id = member(*fr, "id"); id && !id->is_null())
          c.fail(dot(fp, "id"), "must be null");
        // The name is collected before the response is checked, so a malformed response does not
        // also cause a mismatch with the calls below.
        if (c.text(member(*fr, "name"), dot(fp, "name")))
          names.push_back(member(*fr, "name")->get<std::string>());
        const Json* resp = member(*fr, "response");
        std::string rp = dot(fp, "response");
        if (!resp || !c.object(*resp, rp)) continue;
        // One member that is either output or error. The size test is what makes begin() below
        // refer to that very member.
        if (resp->size() != 1 || !(member(*resp, "output") || member(*resp, "error"))) {
          c.fail(rp, "must hold exactly output or error");
        } else {
          c.text(&resp->begin().value(), dot(rp, resp->begin().key()));
        }
      }
      // Compares length and order as well as names: calls a, b answered as b, a fail, and so does
      // a answered alone. A part rejected above adds no name and therefore shows up here too.
      if (names != calls) c.fail(dot(cp, "parts"), "do not answer the calls of the model turn");
    }
  }
}

void check_declarations(Check& c, const Json& tools, const std::string& path) {
  if (!tools.is_array()) {
    c.fail(path, "must be a list");
    return;
  }
  // An empty list is a valid way of sending no tools.
  if (tools.empty()) return;
  // Does not return: with two entries the count is reported and the first is still checked, while
  // the second is not looked at.
  if (tools.size() != 1) c.fail(path, "must hold one function_declarations entry");
  const Json& t = tools[0];
  if (!c.object(t, at(path, 0))) return;
  c.exactly(t, at(path, 0), {"function_declarations"});
  const Json* decls = member(t, "function_declarations");
  std::string dp = dot(at(path, 0), "function_declarations");
  if (!decls) return;
  if (!decls->is_array() || decls->empty()) {
    c.fail(dp, "must be a non-empty list");
    return;
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < decls->size(); ++i) {
    std::string p = at(dp, i);
    const Json& d = (*decls)[i];
    if (!c.object(d, p)) continue;
    c.ordered(d, p, {"name", "description", "parameters"}, {"name", "description", "parameters"});
    // `strict` is neither allowed nor examined for Gemini, hence the false.
    check_function(c, d, p, {"name", "description", "parameters"}, false, names);
    // Looks at the outermost schema object only, not at nested schemas.
    if (const Json* params = member(d, "parameters");
        params && member(*params, "additionalProperties"))
      c.fail(dot(p, "parameters.additionalProperties"), "unexpected member");
  }
  check_names(c, names, dp);
}

// A null `tc` is accepted, so thinking_config is optional in the three Gemini forms.
// `budget_required` only decides whether an empty object passes: {} is fine when it is false, and
// lacks its budget when it is true. A budget of 0 passes, 1.5 does not.
void check_thinking(Check& c, const Json* tc, const std::string& path, bool budget_required) {
  if (!tc || !c.object(*tc, path)) return;
  if (tc->empty() && !budget_required) return;
  c.exactly(*tc, path, {"thinking_budget"});
  const Json* b = member(*tc, "thinking_budget");
  if (b && !b->is_number_integer()) c.fail(dot(path, "thinking_budget"), "must be a whole number");
}

void check_gemini(const Emulator::Impl& im, Check& c, const Json& p) {
  c.exactly(p, "", {"model", "contents", "config"});
  if (const Json* m = member(p, "model")) c.text(m, "model");
  const Json* contents = member(p, "contents");
  const Json* config = member(p, "config");
  // Missing members were reported by `exactly`. Both are needed to go on, since the type of
  // contents and the members of config together select the rules that apply.
  if (!contents || !config || !c.object(*config, "config")) return;
  const std::string C = "config";
  // Unlike check_temperature, this makes the temperature mandatory in the three forms. The config
  // lists that leave it out of their required members rely on this call to report its absence.
  auto temperature = [&] {
    const Json* t = member(*config, "temperature");
    if (!t)
      c.fail(dot(C, "temperature"), "is missing");
    else if (!(is_number(*t) && t->get<double>() == 0.15))
      c.fail(dot(C, "temperature"), "must be 0.15");
  };
  // Text contents mean a single prompt: structured when config has a response_schema, plain text
  // otherwise. A list of contents is a conversation with function tools and is handled at the end.
  if (contents->is_string()) {
    if (member(*config, "response_schema")) {
      c.ordered(*config, C,
                {"response_mime_type", "response_schema", "temperature", "system_instruction",
                 "thinking_config"},
                {"response_mime_type", "response_schema", "temperature"});
      if (text_of(member(*config, "response_mime_type")) != "application/json")
        c.fail(dot(C, "response_mime_type"), "must be application/json");
      c.text(member(*config, "response_schema"), dot(C, "response_schema"));
      temperature();
      // Optional here, but an empty text is refused, whereas the other two forms accept one.
      if (const Json* si = member(*config, "system_instruction");
          si && !(si->is_string() && !si->get<std::string>().empty()))
        c.fail(dot(C, "system_instruction"), "must be a non-empty text");
      check_thinking(c, member(*config, "thinking_config"), dot(C, "thinking_config"), true);
      return;
    }
    c.ordered(*config, C, {"system_instruction", "temperature", "tools", "thinking_config"});
    temperature();
    if (const Json* si = member(*config, "system_instruction"))
      c.text(si, dot(C, "system_instruction"));
    if (const Json* tools = member(*config, "tools")) {
      // Compares the whole value, so options inside google_search or a second tool are refused.
      bool ok = tools->is_array() &&
                (tools->empty() ||
                 (tools->size() == 1 && *tools == Json::parse(R"([{"google_search":{}}])")));
      if (!ok) c.fail(dot(C, "tools"), "must be [] or [{\"google_search\": {}}]");
    }
    check_thinking(c, member(*config, "thinking_config"), dot(C, "thinking_config"), false);
    return;
  }
  if (!contents->is_array()) {
    c.fail("contents", "must be a text or a list of contents");
    return;
  }
  c.ordered(*config, C,
            {"system_instruction", "temperature", "tools", "automatic_function_calling",
             "thinking_config"});
  temperature();
  if (const Json* si = member(*config, "system_instruction"))
    c.text(si, dot(C, "system_instruction"));
  if (const Json* tools = member(*config, "tools")) check_declarations(c, *tools, dot(C, "tools"));
  if (const Json* afc = member(*config, "automatic_function_calling")) {
    std::string ap = dot(C, "automatic_function_calling");
    if (c.object(*afc, ap)) {
      // Only `disable` is mandatory; maximum_remote_calls may be absent, but must follow `disable`
      // when it is sent.
      c.ordered(*afc, ap, {"disable", "maximum_remote_calls"}, {"disable"});
      if (const Json* d = member(*afc, "disable"); d && *d != true)
        c.fail(dot(ap, "disable"), "must be true");
      if (const Json* m = member(*afc, "maximum_remote_calls"); m && *m != 10)
        c.fail(dot(ap, "maximum_remote_calls"), "must be 10");
    }
  }
  check_thinking(c, member(*config, "thinking_config"), dot(C, "thinking_config"), false);
  check_gemini_contents(im, c, *contents);
}

// The title of the final_response tool's parameter schema serves as the request's format. It is ""
// when the schema or its title is missing.
std::string final_title(const Json* parameters) {
  if (!parameters) return "";
  return text_of(member(*parameters, "title"));
}

bool is_reminder(const Json& m) {
  return text_of(member(m, "content")) == MODEL_REMINDER;
}

// Joins the text parts without a separator: "ab", a part whose text is null, and "c" give "abc".
std::string content_text(const Json& content) {
  std::string out;
  const Json* parts = member(content, "parts");
  if (!parts || !parts->is_array()) return out;
  for (const auto& part : *parts) out += text_of(member(part, "text"));
  return out;
}

}  // namespace

// An empty result means that no rule was broken. The object test comes first because the three
// checkers walk the payload's members directly. With another proxy name, that is the only test
// made.
std::vector<std::string> check_model_request(const Emulator::Impl& im, const std::string& proxy,
                                             const Json& payload) {
  Check c;
  if (!payload.is_object()) {
    c.fail("", "must be an object");
    return c.errors;
  }
  if (proxy == "openai_proxy") check_openai(im, c, payload);
  if (proxy == "generic_proxy") check_generic(im, c, payload);
  if (proxy == "gemini_proxy") check_gemini(im, c, payload);
  return c.errors;
}

namespace {

// Gemini: the kind from the config, the final response's schema title, the last user text.
void describe_gemini(ModelRequest& r, const Json& payload) {
  r.model = text_of(member(payload, "model"));
  const Json* config = member(payload, "config");
  const Json* contents = member(payload, "contents");
  if (config && member(*config, "response_schema")) {
    r.kind = "structured";
    r.format = text_of(member(*config, "response_schema"));
  } else if (config && member(*config, "automatic_function_calling")) {
    r.kind = "tools";
  } else {
    r.kind = "text";
  }
  if (r.kind == "tools" && config) {
    const Json* tools = member(*config, "tools");
    if (tools && tools->is_array()) {
      for (const auto& t : *tools) {
        const Json* decls = member(t, "function_declarations");
        if (!decls || !decls->is_array()) continue;
        for (const auto& d : *decls) {
          if (text_of(member(d, "name")) == "final_response")
            r.format = final_title(member(d, "parameters"));
        }
      }
    }
  }
  if (contents && contents->is_string()) {
    r.prompt = contents->get<std::string>();
  } else if (contents && contents->is_array()) {
    // Walks from the newest turn back, so the latest real user text wins. For user "hi", a model
    // turn, then the reminder, the prompt is "hi". A user turn without text parts gives "" and
    // also ends the search.
    for (auto it = contents->rbegin(); it != contents->rend(); ++it) {
      if (text_of(member(*it, "role")) != "user") continue;
      std::string text = content_text(*it);
      if (text == MODEL_REMINDER) continue;
      r.prompt = text;
      break;
    }
  }
}

// The content of the last user message that is not the reminder ("" when there is none).
std::string last_user_content(const Json* messages) {
  if (!messages || !messages->is_array()) return "";
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    // Items without a role, such as OpenAI function call outputs, are passed over here, so a
    // follow-up that holds only outputs has an empty prompt.
    if (text_of(member(*it, "role")) != "user" || is_reminder(*it)) continue;
    return text_of(member(*it, "content"));
  }
  return "";
}

// A parse call is structured, its schema's name under `format_key`; any other is a tool turn or
// plain text.
void set_kind(ModelRequest& r, const Json& payload, const Json& params, const char* format_key,
              bool tool_turn) {
  // Only the parse branch writes r.format. The callers look for a final_response tool after this
  // call, and a match there replaces the format.
  if (text_of(member(payload, "call_type")) == "parse") {
    r.kind = "structured";
    r.format = text_of(member(params, format_key));
  } else {
    r.kind = tool_turn ? "tools" : "text";
  }
}

// OpenAI: parse is structured, calls or a previous response make a tool turn.
void describe_openai(ModelRequest& r, const Json& payload, const Json& params) {
  const Json* tools = member(params, "tools");
  const Json* prev = member(params, "previous_response_id");
  r.previous_response_id = text_of(prev);
  // A follow-up may come without tools, so the previous response alone is enough to make it a tool
  // turn.
  set_kind(r, payload, params, "text_format", tools || prev);
  if (tools && tools->is_array()) {
    for (const auto& t : *tools) {
      // Reads the name directly on the tool, as OpenAI's form is flat; describe_generic has to
      // step into "function" first.
      if (text_of(member(t, "name")) == "final_response")
        r.format = final_title(member(t, "parameters"));
    }
  }
  r.prompt = last_user_content(member(params, "input"));
}

// Generic: parse is structured, tools or a tool message make a tool turn.
void describe_generic(ModelRequest& r, const Json& payload, const Json& params) {
  const Json* tools = member(params, "tools");
  r.llm_family = text_of(member(payload, "llm_family"));
  const Json* msgs = member(params, "messages");
  // A conversation that already holds tool results stays a tool turn even when the request no
  // longer lists tools.
  bool tool_message = false;
  if (msgs && msgs->is_array()) {
    for (const auto& m : *msgs) tool_message = tool_message || text_of(member(m, "role")) == "tool";
  }
  r.prompt = last_user_content(msgs);
  set_kind(r, payload, params, "response_format", tools || tool_message);
  if (tools && tools->is_array()) {
    for (const auto& t : *tools) {
      const Json* f = member(t, "function");
      if (f && text_of(member(*f, "name")) == "final_response")
        r.format = final_title(member(*f, "parameters"));
    }
  }
}

}  // namespace

ModelRequest describe_model_request(const std::string& proxy, const Json& payload) {
  ModelRequest r;
  r.proxy = proxy;
  // Gemini's payload has no call_params wrapper; its members are read from the top level, so it
  // branches off before the lookup below.
  if (proxy == "gemini_proxy") {
    describe_gemini(r, payload);
    return r;
  }
  const Json* cp = member(payload, "call_params");
  // A named local, so that the reference `params` can bind to it and stay valid until the return.
  // With call_params missing or not an object, the lookups then simply find nothing.
  const Json empty = Json::object();
  const Json& params = cp && cp->is_object() ? *cp : empty;
  r.model = text_of(member(params, "model"));
  // A proxy name other than the OpenAI and Gemini ones is described by the generic rules.
  if (proxy == "openai_proxy")
    describe_openai(r, payload, params);
  else
    describe_generic(r, payload, params);
  return r;
}

}  // namespace velkor::tools::backend_emulator
