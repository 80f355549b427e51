#include "velkor/ai/openai.hpp"

#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"

namespace velkor::ai::openai {

namespace rt = platform::runtime;

namespace {

const model_call::ReplyReader& reader() {
  static const model_call::ReplyReader r("OpenAI");
  return r;
}

}  // namespace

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
  if (response_format) params["text_format"] = std::string(response_format->name());
  params["input"] = Json::array({{{"role", "user"}, {"content", std::move(prompt)}}});
  std::optional<Json> reply =
      co_await openai_proxy(response_format ? "parse" : "create", std::move(params));
  if (reply) model_call::note_spent(spent, *reply);
  const Json& payload = r.payload(reply);
  model_call::FamilyResult result;
  if (!response_format) {
    result.replies.push_back(collate_text(payload));
    result.usage = r.single_usage(payload);
    co_return result;
  }
  if (const Json* refusal = r.member(payload, "refusal");
      refusal && platform::misc::truthy(*refusal))
    throw rt::RuntimeError("LLM refused to generate output.");
  result.replies.push_back(r.required(payload, "output_parsed"));
  result.usage = r.single_usage(payload);
  co_return result;
}

}  // namespace detail

model_call::Async<model_call::FamilyResult> call_openai_llm(const enums::LlmModelMap& model,
                                                            std::string prompt,
                                                            model_call::ModelParams params) {
  if (params.tools && !params.tools->empty())
    throw rt::RuntimeError("The OpenAI tool loop is not available yet.");
  co_return co_await detail::call_openai_once(model, std::move(prompt), params.schema(),
                                              params.reasoning_effort, params.spent);
}

}  // namespace velkor::ai::openai
