/*
 * Sends a prompt through the OpenAI proxy and turns what comes back into replies and a usage
 * record. Without a tool list it is one request. With a list, the function calls in each response
 * are run and their outputs become the input of the next request, which names the previous
 * response by id, until a final reply or plain text ends the loop or the round limit raises. What
 * a reply cost goes into the shared `spent` before its payload is read, so a failure later in the
 * call does not lose it.
 */
#include "velkor/ai/openai.hpp"

#include <algorithm>

#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/tools.hpp"

namespace velkor::ai::openai {

namespace rt = platform::runtime;
namespace logging = platform::runtime::logging;

namespace {

const model_call::ReplyReader& reader() {
  static const model_call::ReplyReader r("OpenAI");
  return r;
}

// The sentences are matched to the fields of ToolTexts by position, so their order matters. They
// come in pairs, one pair per case: disabled tool, unregistered tool, tool that failed, arguments
// that could not be decoded. The names in braces are placeholders and must keep their spelling.
const model_call::detail::ToolTexts& tool_texts() {
  static const model_call::detail::ToolTexts t{
      enums::LlmFamily::OPENAI,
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

}  // namespace

// Parts are joined in order with nothing between them: two output_text parts "Hel" and "lo" give
// "Hello". Items and parts of other types are skipped, and a response without an output list gives
// an empty string, which the tool loop reads as "no answer yet".
std::string collate_text(const Json& response) {
  const auto& r = reader();
  r.object(response, "payload");
  std::string out;
  const Json* output = r.list_at(response, "", "output");
  if (!output) return out;
  for (std::size_t i = 0; i < output->size(); ++i) {
    std::string ip = model_call::index_path("output", i);
    const Json& item = r.object((*output)[i], ip);
    if (r.text_or(item, ip, "type", "") != "message") continue;
    const Json* content = r.list_at(item, ip, "content");
    if (!content) continue;
    std::string cp = model_call::join_path(ip, "content");
    for (std::size_t j = 0; j < content->size(); ++j) {
      std::string pp = model_call::index_path(cp, j);
      const Json& part = r.object((*content)[j], pp);
      if (r.text_or(part, pp, "type", "") != "output_text") continue;
      out += r.text(r.required(part, "text"), model_call::join_path(pp, "text")).get<std::string>();
    }
  }
  return out;
}

namespace detail {

model_call::Async<std::optional<Json>> openai_proxy(std::string call_type, Json call_params) {
  static const model_call::ProxySpec spec{"openai_proxy", "OpenAI", true, PROXY_TIMEOUT};
  Json envelope = Json::object();
  envelope["call_type"] = std::move(call_type);
  envelope["call_params"] = std::move(call_params);
  co_return co_await model_call::call_proxy(spec, std::move(envelope));
}

// Temperature goes only to models that do not reason, effort only to those that do. An effort
// given for a model that does not reason is dropped without an error, and a reasoning model
// without an effort gets neither key.
Json base_params(const enums::LlmModelMap& model, const std::optional<std::string>& effort) {
  Json p = Json::object();
  p["model"] = std::string(model.id);
  if (!model.reasoning) p["temperature"] = 0.1;
  if (effort && model.reasoning) p["reasoning"] = {{"effort", *effort}};
  return p;
}

model_call::Async<model_call::FamilyResult> call_openai_once(
    const enums::LlmModelMap& model, std::string prompt,
    const platform::schema::RecordType* response_format,
    std::optional<std::string> reasoning_effort, std::shared_ptr<model_call::UsageTotals> spent) {
  const auto& r = reader();
  Json params = base_params(model, reasoning_effort);
  // Only the schema's name is sent; the choice of "parse" below rests on the same pointer, so the
  // two agree.
  if (response_format) params["text_format"] = std::string(response_format->name());
  params["input"] = Json::array({{{"role", "user"}, {"content", std::move(prompt)}}});
  std::optional<Json> reply =
      co_await openai_proxy(response_format ? "parse" : "create", std::move(params));
  if (reply) model_call::note_spent(spent, *reply);
  // A reference, so `reply` has to stay alive and unchanged until the result is built.
  const Json& payload = r.payload(reply);
  model_call::FamilyResult result;
  if (!response_format) {
    result.replies.push_back(collate_text(payload));
    result.usage = r.single_usage(payload);
    co_return result;
  }
  // Looked at before output_parsed, so that a refusal is reported as one and not as a missing
  // field. A refusal key with an empty value does not count.
  if (const Json* refusal = r.member(payload, "refusal");
      refusal && platform::misc::truthy(*refusal))
    throw rt::RuntimeError("LLM refused to generate output.");
  result.replies.push_back(r.required(payload, "output_parsed"));
  result.usage = r.single_usage(payload);
  co_return result;
}

// Works in three steps: gather the function_call items, have model_call run them, then turn each
// outcome into a function_call_output item. A response without function calls gives a round with
// no items, which tells call_openai to look for plain text instead.
model_call::Async<ToolRound> invoke_tool_calls(
    Json response, std::vector<std::string> enabled_tools,
    const platform::schema::RecordType* response_format) {
  const auto& r = reader();
  r.object(response, "payload");
  std::vector<model_call::detail::ToolCall> calls;
  std::vector<Json> call_ids;
  if (const Json* output = r.list_at(response, "", "output")) {
    for (std::size_t i = 0; i < output->size(); ++i) {
      std::string ip = model_call::index_path("output", i);
      const Json& item = r.object((*output)[i], ip);
      if (r.text_or(item, ip, "type", "") != "function_call") continue;
      model_call::detail::ToolCall call;
      const Json* name = r.member(item, "name");
      // A call without a name is kept with an empty one, not skipped, so it still goes through the
      // shared tool code.
      call.name = name ? *name : Json("");
      model_call::detail::decode_arguments(call, r.member(item, "arguments"));
      const Json* call_id = r.member(item, "call_id");
      // Pushed once for each call, so both vectors share one index. It counts calls, not output
      // items: if the output is a message and then two function calls, their indexes are 0 and 1.
      call_ids.push_back(call_id ? *call_id : Json(""));
      calls.push_back(std::move(call));
    }
  }
  model_call::detail::ToolRound done = co_await model_call::detail::invoke_tool_calls(
      tool_texts(), std::move(calls), std::move(enabled_tools), response_format);
  ToolRound round;
  for (auto& o : done.outcomes) {
    Json item = Json::object();
    item["type"] = "function_call_output";
    // The outcome carries the index of its call, so the pairing does not depend on the order of
    // the outcomes. The ids are kept apart from `calls` because that vector has been moved away by
    // now.
    item["call_id"] = call_ids[o.index];
    item["output"] = std::move(o.text);
    round.items.push_back(std::move(item));
  }
  round.final_reply = std::move(done.final_reply);
  round.final_problem = std::move(done.final_problem);
  co_return round;
}

model_call::Async<model_call::FamilyResult> call_openai(
    const enums::LlmModelMap& model, std::string prompt,
    const platform::schema::RecordType* response_format,
    std::optional<std::string> reasoning_effort, std::optional<std::vector<std::string>> tools,
    std::shared_ptr<model_call::UsageTotals> spent) {
  if (!tools)
    co_return co_await call_openai_once(model, std::move(prompt), response_format,
                                        std::move(reasoning_effort), std::move(spent));
  const auto& r = reader();
  // With a reply schema, final_response is offered as a tool ahead of the others: in the tool loop
  // the structured answer arrives as a call to it, and no text_format is sent.
  Json offered = Json::array();
  if (response_format)
    offered.push_back(
        ai::tools::create_final_response_schema(*response_format, enums::LlmFamily::OPENAI));
  for (const auto& schema : ai::tools::OPENAI_TOOL_SCHEMAS()) {
    // A schema is offered only if its name is in the caller's list. A listed name without a schema
    // adds nothing here.
    auto name = schema.find("name");
    if (name != schema.end() && name->is_string() &&
        std::find(tools->begin(), tools->end(), name->get<std::string>()) != tools->end())
      offered.push_back(schema);
  }
  Json base = base_params(model, reasoning_effort);
  // An empty tool list and no reply schema leave nothing to offer; both keys are then left out.
  if (!offered.empty()) {
    base["tools"] = std::move(offered);
    base["tool_choice"] = "auto";
  }
  // `base` itself never gets an input, so later rounds can copy it and repeat the model, its
  // settings and the tools.
  Json first = base;
  first["input"] = Json::array({{{"role", "user"}, {"content", std::move(prompt)}}});
  std::optional<Json> reply = co_await openai_proxy("create", std::move(first));
  if (reply) model_call::note_spent(spent, *reply);
  // Kept as a value of its own, since `reply` is overwritten in each round.
  Json response = r.payload(reply);
  model_call::UsageTotals totals;
  totals.add_record(r.billing(response));
  model_call::FamilyResult result;
  bool ended = false;
  std::optional<std::string> last_problem;
  // The limit counts rounds, not single calls: a response with three function calls uses up one of
  // the 100.
  for (int round = 0; round < MAX_TOOL_CALLS; ++round) {
    // `response` is passed as a copy, because its text and its id are still needed further down.
    ToolRound done = co_await invoke_tool_calls(response, *tools, response_format);
    if (done.final_reply && platform::misc::truthy(*done.final_reply)) {
      result.replies.push_back(std::move(*done.final_reply));
      ended = true;
      break;
    }
    // A later round without a problem leaves the earlier one standing, so giving up can report the
    // latest known.
    if (done.final_problem) last_problem = std::move(done.final_problem);
    Json items = std::move(done.items);
    // No function was called. Plain text is the answer only when no schema was asked for; with a
    // schema, or with no text at all, the model gets a reminder as a user message and the loop
    // goes on.
    if (items.empty()) {
      std::string text = collate_text(response);
      if (!text.empty() && !response_format) {
        result.replies.push_back(std::move(text));
        ended = true;
        break;
      }
      if (response_format) last_problem = std::string(model_call::NO_FINAL_CALL);
      items = Json::array({{{"role", "user"}, {"content", model_call::REMINDER}}});
    }
    Json next = base;
    // Only the new items are sent; the previous response's id stands for the conversation so far.
    // The id must be read before `response` is replaced below.
    next["input"] = std::move(items);
    next["previous_response_id"] = r.text_or(response, "", "id", "");
    reply = co_await openai_proxy("create", std::move(next));
    if (reply) model_call::note_spent(spent, *reply);
    response = r.payload(reply);
    totals.add_record(r.billing(response));
  }
  if (!ended)
    model_call::give_up("Reached maximum tool calls (" + std::to_string(MAX_TOOL_CALLS) +
                            ") without final response.",
                        MAX_TOOL_CALLS, last_problem);
  // Sums the first response and those of the later rounds, not just the last one.
  result.usage = totals.sums();
  co_return result;
}

}  // namespace detail

model_call::Async<model_call::FamilyResult> call_openai_llm(const enums::LlmModelMap& model,
                                                            std::string prompt,
                                                            model_call::ModelParams params) {
  co_return co_await detail::call_openai(model, std::move(prompt), params.schema(),
                                         params.reasoning_effort, params.tools, params.spent);
}

}  // namespace velkor::ai::openai
