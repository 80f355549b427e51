#include "velkor/ai/generic.hpp"

#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"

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
  static const Json empty = Json::object();
  const auto& r = reader();
  r.object(completion, "payload");
  const Json* choices = r.list_at(completion, "", "choices");
  if (!choices) return empty;
  if (choices->empty()) r.malformed("'choices' is empty");
  const Json& first = r.object((*choices)[0], "choices[0]");
  const Json* message = r.object_at(first, "choices[0]", "message");
  return message ? *message : empty;
}

}  // namespace

Json output_text(const Json& completion) {
  const Json& message = first_message(completion);
  auto it = message.find("content");
  if (it == message.end()) return "";
  if (it->is_null()) return nullptr;  // a present null stays null
  return reader().text(*it, "choices[0].message.content");
}

Json output_refused(const Json& completion) {
  const Json& message = first_message(completion);
  auto it = message.find("refusal");
  return it == message.end() ? Json(false) : *it;
}

namespace detail {

model_call::Async<std::optional<Json>> generic_proxy(enums::LlmFamily family, std::string call_type,
                                                     Json call_params) {
  static const model_call::ProxySpec spec{"generic_proxy", "generic", true, PROXY_TIMEOUT};
  Json envelope = Json::object();
  envelope["llm_family"] = std::string(family.value());
  envelope["call_type"] = std::move(call_type);
  envelope["call_params"] = std::move(call_params);
  co_return co_await model_call::call_proxy(spec, std::move(envelope));
}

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
  if (!messages->is_array()) throw rt::ValueError("messages is not a list");
  messages->push_back({{"role", "user"}, {"content", std::move(prompt)}});
  Json params = base_params(model, reasoning_effort);
  if (response_format) params["response_format"] = std::string(response_format->name());
  params["messages"] = *messages;
  std::optional<Json> reply =
      co_await generic_proxy(model.family, response_format ? "parse" : "create", std::move(params));
  if (reply) model_call::note_spent(spent, *reply);
  const Json& payload = r.payload(reply);
  model_call::FamilyResult result;
  if (response_format) {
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

}  // namespace detail

model_call::Async<model_call::FamilyResult> call_generic_llm(const enums::LlmModelMap& model,
                                                             std::string prompt,
                                                             model_call::ModelParams params) {
  if (params.tools && !params.tools->empty())
    throw rt::RuntimeError("The generic tool loop is not available yet.");
  co_return co_await detail::call_generic_once(model, std::move(prompt), params.schema(),
                                               params.reasoning_effort, params.messages,
                                               params.spent);
}

}  // namespace velkor::ai::generic
