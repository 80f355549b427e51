/*
 * Runs one Gemini request for the model-call layer, from parameters to a list of replies with a
 * usage record. call_gemini_llm turns the parameters into Options and hands them to the tool loop,
 * the structured call or the plain-text call. All three send through gemini_proxy, which encodes
 * the payload, notes the reply's cost in the shared `spent` totals and returns a checked response
 * with its billing record split off. The tool loop keeps one conversation list that grows in place
 * from round to round.
 */
#include "velkor/ai/gemini.hpp"

#include <algorithm>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/tools.hpp"

namespace velkor::ai::gemini {

namespace rt = platform::runtime;
namespace logging = platform::runtime::logging;

namespace {

const model_call::ReplyReader& reader() {
  static const model_call::ReplyReader r("Gemini");
  return r;
}

const model_call::detail::ToolTexts& tool_texts() {
  static const model_call::detail::ToolTexts t{enums::LlmFamily::GEMINI,
                                               "LLM attempted to call disabled tool: '{name}'.",
                                               "Tool '{name}' is disabled. Available tools: {list}",
                                               "Tool '{name}' not found in tool_mapping.",
                                               "Tool {name} not found.",
                                               "Error executing tool '{name}': {e}",
                                               "Error executing tool {name}: {e}",
                                               "",
                                               ""};
  return t;
}

// A missing option: its text logged with the trace, raised with the key error as its cause.
[[noreturn]] void fail_with_key(const std::string& text, const std::string& key) {
  // Thrown and caught at once because std::current_exception() gives a pointer only while an
  // exception is being handled, so set_cause has to stay inside the handler.
  try {
    throw rt::KeyError("'" + key + "'");
  } catch (const std::exception&) {
    logging::exception("{}", text);
    rt::RuntimeError error(text);
    error.set_cause(std::current_exception());
    throw error;
  }
}

}  // namespace

Json params_to_dict(const std::string& model, const Contents& contents, const Config& config) {
  Json payload = Json::object();
  payload["model"] = model;
  if (const auto* text = std::get_if<std::string>(&contents)) {
    payload["contents"] = *text;
  } else {
    // Our Content items are already in the full form; the caller's are sent as they are.
    payload["contents"] = Json(std::get<std::vector<Json>>(contents));
  }
  if (const auto* record = std::get_if<GenerateContentConfig>(&config)) {
    payload["config"] = to_json(*record);
  } else {
    payload["config"] = std::get<Json>(config);
  }
  return payload;
}

std::vector<Json> sanitize_function_schemas(const std::vector<Json>& schemas) {
  std::vector<Json> out;
  out.reserve(schemas.size());
  for (const auto& s : schemas) {
    Json copy = s;
    // Entries that are not objects pass through unchanged. Only the outermost parameters object
    // loses its key; nested schemas keep theirs.
    if (copy.is_object()) {
      copy.erase("type");
      copy.erase("strict");
      if (auto it = copy.find("parameters"); it != copy.end() && it->is_object())
        it->erase("additionalProperties");
    }
    out.push_back(std::move(copy));
  }
  return out;
}

std::shared_ptr<Json> extend_message_history(std::shared_ptr<Json> history, const std::string& role,
                                             Json parts) {
  Json content = make_content(role, std::move(parts));
  if (!history) return std::make_shared<Json>(Json::array({std::move(content)}));
  // push_back would quietly turn a JSON null into a list, so anything but a list is refused first.
  // The append is seen by every holder of the pointer.
  if (!history->is_array()) throw rt::ValueError("the conversation is not a list");
  history->push_back(std::move(content));
  return history;
}

Options make_options(const model_call::ModelParams& params) {
  Options o;
  o.response_format = params.schema();
  o.tool_names = params.tools;
  o.web_search = params.web_search.value_or(false);
  o.messages = params.messages;
  o.system_instruction = params.system_prompt;
  // Two levels of optional: no budget given becomes -1, a budget of 1024 stays 1024, and one given
  // as none stays none, so no number is sent.
  o.thinking_budget = params.thinking_budget ? *params.thinking_budget : std::optional<int>(-1);
  o.spent = params.spent;
  return o;
}

namespace detail {

// `model` is a reference held across suspension, so the string must outlive the call; callers here
// pass a temporary and await in the same expression, which keeps it alive until the result is
// back.
model_call::Async<ProxyResult> gemini_proxy(const std::string& model, Contents contents,
                                            Config config,
                                            std::shared_ptr<model_call::UsageTotals> spent) {
  static const model_call::ProxySpec spec{"gemini_proxy", "Gemini", false, PROXY_TIMEOUT};
  Json payload = params_to_dict(model, contents, config);
  std::optional<Json> reply = co_await model_call::call_proxy(spec, std::move(payload));
  // Noted before make_response checks the reply, so a reply that is charged and then refused as
  // malformed still counts.
  if (reply) model_call::note_spent(spent, *reply);
  ProxyResult result;
  result.response = make_response(reply ? std::move(*reply) : Json(), result.usage);
  co_return result;
}

void add_search_cost(const Json& response, Json& usage) {
  try {
    const auto& r = reader();
    const Json* cands = r.member(response, "candidates");
    if (!cands || cands->empty()) r.malformed("no candidates");
    const Json* g = either((*cands)[0], "grounding_metadata", "groundingMetadata");
    // The surcharge applies only when the reply shows a search entry point; grounding metadata
    // without one leaves the cost as it is.
    if (!g || !either(*g, "search_entry_point", "searchEntryPoint")) return;
    if (!usage.is_object()) r.malformed("no usage record");
    const Json& cost = r.number(r.required(usage, "cost"), "velkor_billing.cost");
    // Stored as a double even when the cost came as an integer: 2 becomes 2.1. As the last step,
    // it leaves the record untouched if anything before it fails.
    usage["cost"] = cost.is_number_integer()
                        ? Json(static_cast<double>(cost.get<std::int64_t>()) + GOOGLE_SEARCH_COST)
                        : Json(cost.get<double>() + GOOGLE_SEARCH_COST);
  } catch (const std::exception& e) {
    logging::exception("No grounding metadata: {}", e.what());
  }
}

// Gives one reply, which is JSON null when the response had no text outside thought parts. Without
// web search the tools still go out, as an empty list.
model_call::Async<model_call::FamilyResult> call_gemini_text_out(const enums::LlmModelMap& model,
                                                                 std::string prompt,
                                                                 Options options) {
  std::vector<Tool> tools;
  if (options.web_search) tools.push_back(Tool{GoogleSearch{}, std::nullopt});
  GenerateContentConfig config;
  config.tools = std::move(tools);
  config.system_instruction = options.system_instruction;
  config.thinking_config = ThinkingConfig{options.thinking_budget};
  config.temperature = MODEL_TEMPERATURE;
  ProxyResult r = co_await gemini_proxy(std::string(model.id), std::move(prompt), std::move(config),
                                        options.spent);
  if (options.web_search) add_search_cost(r.response, r.usage);
  co_return model_call::FamilyResult{{response_text(r.response)}, std::move(r.usage)};
}

model_call::Async<model_call::FamilyResult> call_gemini_struct_out(const enums::LlmModelMap& model,
                                                                   std::string prompt,
                                                                   Options options) {
  if (!options.response_format || !*options.response_format)
    fail_with_key("response_format is not defined: 'response_format'", "response_format");
  Json config = Json::object();
  config["response_mime_type"] = "application/json";
  config["response_schema"] = std::string((*options.response_format)->name());
  config["temperature"] = MODEL_TEMPERATURE;
  if (options.system_instruction && !options.system_instruction->empty())
    config["system_instruction"] = *options.system_instruction;
  if (options.thinking_budget)
    config["thinking_config"] = {{"thinking_budget", *options.thinking_budget}};
  ProxyResult r = co_await gemini_proxy(std::string(model.id), std::move(prompt), std::move(config),
                                        options.spent);
  Json text = response_text(r.response);
  // response_text gives null when no part outside the thoughts had text, for example a reply made
  // of thoughts alone; that has to fail here because get<std::string>() needs a string.
  if (!text.is_string())
    throw rt::ValueError("the JSON object must be str, bytes or bytearray, not NoneType");
  Json decoded = platform::text::loads(text.get<std::string>());
  co_return model_call::FamilyResult{{std::move(decoded)}, std::move(r.usage)};
}

// Collects the function calls of the first candidate, has the shared runner carry them out and
// wraps each outcome as a function-response part. `response` is taken by value because `parts`
// points into it.
model_call::Async<ToolRound> invoke_tool_calls(
    Json response, std::vector<std::string> enabled_tools,
    const platform::schema::RecordType* response_format) {
  const auto& r = reader();
  ToolRound round;
  const Json* parts = first_parts(response);
  if (!parts) co_return round;
  round.model_parts = *parts;
  std::vector<model_call::detail::ToolCall> calls;
  std::vector<Json> names;
  const std::string pp = "candidates[0].content.parts";
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const Json& part = (*parts)[i];
    const Json* fc = either(part, "function_call", "functionCall");
    if (!fc) continue;
    const bool snake = r.member(part, "function_call") != nullptr;
    model_call::detail::ToolCall call;
    const Json* name = r.member(*fc, "name");
    call.name = name ? *name : Json(nullptr);
    const Json* args = r.member(*fc, "args");
    if (args && args->is_object()) {
      call.args = *args;
    } else {
      std::string path = model_call::join_path(model_call::index_path(pp, i),
                                               snake ? "function_call" : "functionCall");
      // Absent arguments fail as well as ones of a wrong type. The error is stored with the call
      // instead of thrown, so the remaining parts are still read.
      call.args_failure = std::make_exception_ptr(
          rt::ValueError("Malformed Gemini proxy reply: '" + model_call::join_path(path, "args") +
                         "' is not an object"));
    }
    // `names` runs parallel to `calls`, which is moved into the runner, and skips parts without a
    // call: for a text part, call a, call b it holds a, b, and the outcome with index 1 is
    // answered under b.
    names.push_back(call.name);
    calls.push_back(std::move(call));
  }
  model_call::detail::ToolRound done = co_await model_call::detail::invoke_tool_calls(
      tool_texts(), std::move(calls), std::move(enabled_tools), response_format);
  for (auto& o : done.outcomes) {
    Json answer = Json::object();
    answer[o.error ? "error" : "output"] = std::move(o.text);
    round.tool_responses.push_back(function_response_part(names[o.index], answer));
  }
  round.final_response = std::move(done.final_reply);
  round.final_problem = std::move(done.final_problem);
  co_return round;
}

namespace {

// The declarations the model is offered: the final-response tool for a reply schema, then the
// catalogue's tools that `tool_names` asks for, in the catalogue's order.
std::vector<Json> tool_declarations(const platform::schema::RecordType* schema,
                                    const std::vector<std::string>& tool_names) {
  std::vector<Json> declarations;
  if (schema)
    declarations.push_back(
        ai::tools::create_final_response_schema(*schema, enums::LlmFamily::GEMINI));
  // Walking the catalogue rather than `tool_names` means a name listed twice is offered once and a
  // name the catalogue lacks adds nothing.
  for (const auto& entry : ai::tools::TOOL_SCHEMAS()) {
    auto name = entry.find("name");
    if (name != entry.end() && name->is_string() &&
        std::find(tool_names.begin(), tool_names.end(), name->get<std::string>()) !=
            tool_names.end())
      declarations.push_back(entry);
  }
  return declarations;
}

GenerateContentConfig tool_loop_config(const Options& options,
                                       const std::vector<Json>& declarations) {
  std::vector<Tool> tools;
  if (!declarations.empty())
    tools.push_back(Tool{std::nullopt, sanitize_function_schemas(declarations)});
  GenerateContentConfig config;
  config.tools = std::move(tools);
  config.system_instruction = options.system_instruction;
  config.temperature = MODEL_TEMPERATURE;
  // The default has `disable` set to true, because call_gemini_tools runs the calls itself, round
  // by round.
  config.automatic_function_calling = AutomaticFunctionCallingConfig{};
  config.thinking_config = ThinkingConfig{options.thinking_budget};
  return config;
}

// One round trip of the tool loop; a failed one is a RuntimeError caused by the proxy's error.
model_call::Async<ProxyResult> tool_loop_reply(const enums::LlmModelMap& model,
                                               const std::shared_ptr<Json>& messages,
                                               const GenerateContentConfig& config,
                                               const Options& options) {
  std::exception_ptr failure;
  std::string what;
  try {
    // The history is copied into the request, so the shared list stays available for the next
    // round. Awaiting inside the try block is what lets the handler see the proxy's failure.
    co_return co_await gemini_proxy(std::string(model.id),
                                    std::vector<Json>(messages->begin(), messages->end()), config,
                                    options.spent);
  } catch (const std::exception& e) {
    what = "Gemini API call failed during tool loop: " + std::string(e.what());
    logging::error("{}", what);
    failure = std::current_exception();
  }
  rt::RuntimeError error(what);
  error.set_cause(failure);
  throw error;
}

}  // namespace

model_call::Async<model_call::FamilyResult> call_gemini_tools(const enums::LlmModelMap& model,
                                                              std::string prompt, Options options) {
  if (!options.tool_names)
    fail_with_key("tool_names not provided for gemini call with tools: 'tool_names'", "tool_names");
  // A list given as none counts as no tools; then only the final-response tool can be offered, if
  // there is a schema.
  const std::vector<std::string> tool_names =
      *options.tool_names ? **options.tool_names : std::vector<std::string>{};
  const platform::schema::RecordType* schema =
      options.response_format ? *options.response_format : nullptr;
  const GenerateContentConfig config =
      tool_loop_config(options, tool_declarations(schema, tool_names));
  model_call::UsageTotals totals(0, 0, 0.0);
  model_call::FamilyResult result;
  // Appends to the caller's conversation when there is one, so the caller's list also receives the
  // rounds below. From here on `messages` is not null, and the return value of
  // extend_message_history can be dropped.
  std::shared_ptr<Json> messages =
      extend_message_history(options.messages, "user", Json::array({text_part(prompt)}));
  const auto& r = reader();
  bool ended = false;
  std::optional<std::string> last_problem;
  for (int call_count = 0; call_count < MAX_TOOL_CALLS; ++call_count) {
    logging::debug("Gemini tool call iteration: {}", call_count + 1);
    ProxyResult reply = co_await tool_loop_reply(model, messages, config, options);
    totals.add_record(r.billing_record(reply.usage));
    ToolRound done = co_await invoke_tool_calls(reply.response, tool_names, schema);
    // A valid final answer ends the loop at once; this round's model turn and tool responses are
    // not put into the history.
    if (done.final_response) {
      result.replies.push_back(std::move(*done.final_response));
      ended = true;
      break;
    }
    if (done.final_problem) last_problem = std::move(done.final_problem);
    // The model's turn goes in before the tool responses, since those answer the calls it
    // contains.
    extend_message_history(messages, "model", std::move(done.model_parts));
    if (!done.tool_responses.empty()) {
      extend_message_history(messages, "tool", std::move(done.tool_responses));
    } else if (schema) {
      // No call was made although a schema demands a final one: the model is reminded and gets
      // another round, which counts towards the limit.
      extend_message_history(messages, "user",
                             Json::array({text_part(std::string(model_call::REMINDER))}));
      last_problem = std::string(model_call::NO_FINAL_CALL);
    } else {
      // Without a schema, a reply with no calls is the answer. It may be null, and its turn is
      // already in the history.
      result.replies.push_back(response_text(reply.response));
      ended = true;
      break;
    }
  }
  // True only when the rounds ran out. `last_problem` holds the latest reason, be it a refused
  // final_response call or a missing one.
  if (!ended)
    model_call::give_up("Reached maximum tool calls (" + std::to_string(MAX_TOOL_CALLS) +
                            ") without final response for Gemini.",
                        MAX_TOOL_CALLS, last_problem);
  result.usage = totals.sums();
  co_return result;
}

}  // namespace detail

model_call::Async<model_call::FamilyResult> call_gemini_llm(const enums::LlmModelMap& model,
                                                            std::string prompt,
                                                            model_call::ModelParams params) {
  std::exception_ptr failure;
  std::string what;
  try {
    Options options = make_options(params);
    // Tools win over a schema, since the loop serves both. An empty tool list counts as none: with
    // tools [] and a schema, the structured call is made.
    if (options.tool_names && *options.tool_names && !(*options.tool_names)->empty())
      co_return co_await detail::call_gemini_tools(model, std::move(prompt), std::move(options));
    if (options.response_format && *options.response_format)
      co_return co_await detail::call_gemini_struct_out(model, std::move(prompt),
                                                        std::move(options));
    co_return co_await detail::call_gemini_text_out(model, std::move(prompt), std::move(options));
  } catch (const std::exception& e) {
    // Only what derives from std::exception is caught and wrapped; anything else passes through
    // unchanged.
    what = e.what();
    logging::exception("Problem using Gemini: {}", what);
    failure = std::current_exception();
  }
  throw rt::with_cause(rt::RuntimeError("Problem using Gemini: " + what), failure);
}

}  // namespace velkor::ai::gemini
