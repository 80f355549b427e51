/*
 * Sends chat-completions requests through the backend proxy and turns the replies into a
 * FamilyResult. call_generic_llm passes its parameters to call_generic, which makes one request
 * through call_generic_once when no tool list is given, and otherwise loops: send the
 * conversation, read the first choice, run its tool calls, append the results, ask again. The
 * conversation is a single JSON array shared with the caller and extended in place, while each
 * request carries a copy of it. Spending is noted as soon as a reply arrives, before the reply is
 * checked, so a call that throws later has still been counted.
 */
#include "velkor/ai/generic.hpp"

#include <algorithm>

#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/tools.hpp"

namespace velkor::ai::generic {

namespace rt = platform::runtime;
namespace logging = platform::runtime::logging;

namespace {

const model_call::ReplyReader& reader() {
  static const model_call::ReplyReader r("generic");
  return r;
}

// The first choice's message: choices absent counts as [{}], message absent as {}.
const Json& first_message(const Json& completion) {
  // Static because the function returns a reference, which a local would leave dangling. In the
  // other case the result points into `completion`, so that object has to outlive every use of the
  // message.
  static const Json empty = Json::object();
  const auto& r = reader();
  r.object(completion, "payload");
  const Json* choices = r.list_at(completion, "", "choices");
  if (!choices) return empty;
  // Absent and empty differ: {} yields an empty message, while {"choices": []} is reported as
  // malformed.
  if (choices->empty()) r.malformed("'choices' is empty");
  const Json& first = r.object((*choices)[0], "choices[0]");
  const Json* message = r.object_at(first, "choices[0]", "message");
  return message ? *message : empty;
}

const model_call::detail::ToolTexts& tool_texts() {
  // The values are matched to the fields by position, so their order must follow the struct. The
  // {name}, {list} and {e} placeholders stay literal here.
  static const model_call::detail::ToolTexts t{
      std::nullopt,
      "LLM attempted to call disabled tool: '{name}'. Enabled tools: {list}",
      "ERROR: Tool '{name}' is disabled. Available tools: {list}",
      "No tool registered for '{name}'",
      "ERROR - no tool for {name}",
      "Error invoking tool '{name}': {e}",
      "ERROR executing {name}: {e}",
      "Error decoding JSON arguments for {name}: {e}",
      "ERROR decoding arguments for {name}: {e}"};
  return t;
}

// The message's tool calls; none when absent or null.
const Json* tool_calls_of(const Json& message) {
  return reader().list_at(message, "choices[0].message", "tool_calls");
}

}  // namespace

// The result is JSON, not a string, so callers can tell null from "". In call_generic_once an
// absent content passes the string check as "" and goes on to the JSON parser, while a null one is
// rejected with an error of its own.
Json output_text(const Json& completion) {
  const Json& message = first_message(completion);
  auto it = message.find("content");
  if (it == message.end()) return "";
  if (it->is_null()) return nullptr;  // a present null stays null
  return reader().text(*it, "choices[0].message.content");
}

// The value is returned as it stands, so {"refusal": null} gives null and not false. Callers
// therefore test it for truthiness instead of comparing it with false.
Json output_refused(const Json& completion) {
  const Json& message = first_message(completion);
  auto it = message.find("refusal");
  return it == message.end() ? Json(false) : *it;
}

namespace detail {

// The arguments are taken by value so that the coroutine frame owns them, and the spec is static,
// so nothing here depends on the caller's locals while the request is pending.
model_call::Async<std::optional<Json>> generic_proxy(enums::LlmFamily family, std::string call_type,
                                                     Json call_params) {
  static const model_call::ProxySpec spec{"generic_proxy", "generic", true, PROXY_TIMEOUT};
  Json envelope = Json::object();
  envelope["llm_family"] = std::string(family.value());
  envelope["call_type"] = std::move(call_type);
  envelope["call_params"] = std::move(call_params);
  co_return co_await model_call::call_proxy(spec, std::move(envelope));
}

// Temperature and effort exclude each other. A model without reasoning gets temperature 0.1 and a
// given effort is silently dropped; a reasoning model gets the effort when there is one, and
// otherwise neither member.
Json base_params(const enums::LlmModelMap& model, const std::optional<std::string>& effort) {
  Json p = Json::object();
  p["model"] = std::string(model.id);
  if (!model.reasoning) p["temperature"] = 0.1;
  if (effort && model.reasoning) p["reasoning_effort"] = *effort;
  return p;
}

model_call::Async<model_call::FamilyResult> call_generic_once(
    const enums::LlmModelMap& model, std::string prompt,
    const platform::schema::RecordType* response_format,
    std::optional<std::string> reasoning_effort, std::shared_ptr<Json> messages,
    std::shared_ptr<model_call::UsageTotals> spent) {
  const auto& r = reader();
  if (!messages) messages = std::make_shared<Json>(Json::array());
  // Tested before the append because push_back would turn a JSON null into an array, so a
  // conversation holding null would be accepted unnoticed.
  if (!messages->is_array()) throw rt::ValueError("messages is not a list");
  // The nested braces become an object, since each inner pair starts with a string. The prompt
  // stays in the caller's conversation even when the request then fails; the reply is not added to
  // it.
  messages->push_back({{"role", "user"}, {"content", std::move(prompt)}});
  Json params = base_params(model, reasoning_effort);
  // Just the type's name travels in the request, and the call type switches from "create" to
  // "parse" along with it.
  if (response_format) params["response_format"] = std::string(response_format->name());
  params["messages"] = *messages;
  std::optional<Json> reply =
      co_await generic_proxy(model.family, response_format ? "parse" : "create", std::move(params));
  if (reply) model_call::note_spent(spent, *reply);
  const Json& payload = r.payload(reply);
  model_call::FamilyResult result;
  if (response_format) {
    // The refusal is looked at before the content, so a refused request reports the refusal text
    // and not a missing or unparsable answer.
    Json refusal = output_refused(payload);
    if (platform::misc::truthy(refusal)) {
      std::string text = "LLM refused to generate output: " + platform::text::py_str(refusal);
      logging::error("{}", text);
      throw rt::RuntimeError(text);
    }
    Json answer = output_text(payload);
    if (!answer.is_string())
      throw rt::ValueError("the JSON object must be str, bytes or bytearray, not NoneType");
    result.replies.push_back(platform::text::loads(answer.get<std::string>()));
  } else {
    result.replies.push_back(output_text(payload));
  }
  result.usage = r.single_usage(payload);
  co_return result;
}

// `completion` is taken by value on purpose: `message` refers into it and is read again after the
// co_await, so it must live in this coroutine's frame.
model_call::Async<ToolRound> invoke_tool_calls(
    Json completion, std::vector<std::string> enabled_tools,
    const platform::schema::RecordType* response_format) {
  const auto& r = reader();
  const Json& message = first_message(completion);
  // The two vectors grow in step, one entry per tool call, because an outcome's index is later
  // used to find its id. Skipping an entry in just one of them would attach results to the wrong
  // calls.
  std::vector<model_call::detail::ToolCall> calls;
  std::vector<Json> call_ids;
  if (const Json* list = tool_calls_of(message)) {
    const std::string lp = "choices[0].message.tool_calls";
    for (std::size_t i = 0; i < list->size(); ++i) {
      std::string cp = model_call::index_path(lp, i);
      const Json& tc = r.object((*list)[i], cp);
      const Json* function = r.object_at(tc, cp, "function");
      model_call::detail::ToolCall call;
      const Json* name = function ? r.member(*function, "name") : nullptr;
      // A missing function or name does not fail here; the call goes on with a null name.
      call.name = name ? *name : Json(nullptr);
      model_call::detail::decode_arguments(call,
                                           function ? r.member(*function, "arguments") : nullptr);
      auto id = tc.find("id");
      call_ids.push_back(id == tc.end() ? Json(nullptr) : *id);
      calls.push_back(std::move(call));
    }
  }
  model_call::detail::ToolRound done = co_await model_call::detail::invoke_tool_calls(
      tool_texts(), std::move(calls), std::move(enabled_tools), response_format);
  ToolRound round;
  for (auto& o : done.outcomes) {
    // The assistant message goes in once, ahead of the first result: two outcomes give three
    // entries (assistant, tool, tool), no outcome gives an empty list.
    if (round.messages.empty()) round.messages.push_back(message);
    Json tool = Json::object();
    tool["role"] = "tool";
    tool["tool_call_id"] = call_ids[o.index];
    tool["content"] = std::move(o.text);
    round.messages.push_back(std::move(tool));
  }
  round.final_reply = std::move(done.final_reply);
  round.final_problem = std::move(done.final_problem);
  co_return round;
}

model_call::Async<model_call::FamilyResult> call_generic(
    const enums::LlmModelMap& model, std::string prompt,
    const platform::schema::RecordType* response_format,
    std::optional<std::string> reasoning_effort, std::optional<std::vector<std::string>> tools,
    std::shared_ptr<Json> messages, std::shared_ptr<model_call::UsageTotals> spent) {
  // An absent list and an empty one differ: the empty list still enters the loop below, where the
  // final-response schema may be the one tool on offer.
  if (!tools)
    co_return co_await call_generic_once(model, std::move(prompt), response_format,
                                         std::move(reasoning_effort), std::move(messages),
                                         std::move(spent));
  const auto& r = reader();
  if (!messages) messages = std::make_shared<Json>(Json::array());
  if (!messages->is_array()) throw rt::ValueError("messages is not a list");
  messages->push_back({{"role", "user"}, {"content", std::move(prompt)}});
  Json base = base_params(model, reasoning_effort);
  Json offered = Json::array();
  if (response_format) offered.push_back(ai::tools::create_final_response_schema(*response_format));
  // Tools are offered in the catalogue's order, not in the order of `tools`, and a requested name
  // without a matching schema is left out silently.
  for (const auto& schema : ai::tools::GENERIC_TOOL_SCHEMAS()) {
    auto function = schema.find("function");
    if (function == schema.end() || !function->is_object()) continue;
    auto name = function->find("name");
    if (name != function->end() && name->is_string() &&
        std::find(tools->begin(), tools->end(), name->get<std::string>()) != tools->end())
      offered.push_back(schema);
  }
  if (!offered.empty()) {
    base["tools"] = std::move(offered);
    base["tool_choice"] = "auto";
  }
  if (model.family == enums::LlmFamily::OPENROUTER && model.openrouter_provider &&
      !model.openrouter_provider->empty()) {
    // Pins the request to the one named provider: the order has a single entry and fallbacks are
    // off.
    base["extra_body"] = {{"provider",
                           {{"order", Json::array({std::string(*model.openrouter_provider)})},
                            {"allow_fallbacks", false}}}};
  }
  model_call::UsageTotals totals;
  model_call::FamilyResult result;
  bool ended = false;
  std::optional<std::string> last_problem;
  // The limit counts rounds, not single calls, as one round may run several tools. `model` is read
  // in each round, so the caller must keep it alive until the coroutine ends.
  for (int round = 0; round < MAX_TOOL_CALLS; ++round) {
    Json params = base;
    params["messages"] = *messages;
    std::optional<Json> reply = co_await generic_proxy(model.family, "create", std::move(params));
    if (reply) model_call::note_spent(spent, *reply);
    const Json& completion = r.payload(reply);
    totals.add_record(r.billing(completion));
    const Json& message = first_message(completion);
    const Json* calls = tool_calls_of(message);
    // An empty tool_calls list counts as no calls and takes one of the branches below.
    if (calls && platform::misc::truthy(*calls)) {
      ToolRound done = co_await invoke_tool_calls(completion, *tools, response_format);
      // A final reply that is present but falsy does not end the loop; its round's messages are
      // appended and the model is asked again. On a truthy one the loop stops without appending
      // that round's messages.
      if (done.final_reply && platform::misc::truthy(*done.final_reply)) {
        result.replies.push_back(std::move(*done.final_reply));
        ended = true;
        break;
      }
      if (done.final_problem) last_problem = std::move(done.final_problem);
      for (auto& m : done.messages) messages->push_back(std::move(m));
    } else if (response_format) {
      // The model answered in plain text although a structured reply is required. Its answer is
      // kept, so that the reminder follows it as the next user turn, and the round is used up.
      messages->push_back(message);
      messages->push_back({{"role", "user"}, {"content", model_call::REMINDER}});
      last_problem = std::string(model_call::NO_FINAL_CALL);
    } else {
      result.replies.push_back(output_text(completion));
      ended = true;
      break;
    }
  }
  // Reached with `ended` false when all 100 rounds ran without a break. `last_problem` holds the
  // latest problem recorded, even if later rounds had none.
  if (!ended)
    model_call::give_up("Reached maximum tool calls (" + std::to_string(MAX_TOOL_CALLS) +
                            ") without final response.",
                        MAX_TOOL_CALLS, last_problem);
  // The sum over all rounds, where call_generic_once reports its single payload.
  result.usage = totals.sums();
  co_return result;
}

}  // namespace detail

model_call::Async<model_call::FamilyResult> call_generic_llm(const enums::LlmModelMap& model,
                                                             std::string prompt,
                                                             model_call::ModelParams params) {
  co_return co_await detail::call_generic(model, std::move(prompt), params.schema(),
                                          params.reasoning_effort, params.tools, params.messages,
                                          params.spent);
}

}  // namespace velkor::ai::generic
