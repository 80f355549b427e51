#include "velkor/ai/ask_model.hpp"

#include <exception>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "velkor/ai/gemini.hpp"
#include "velkor/ai/generic.hpp"
#include "velkor/ai/openai.hpp"
#include "velkor/checkpoints.hpp"
#include "velkor/firebase.hpp"

namespace velkor::ai::ask_model {

namespace rt = platform::runtime;
namespace logging = platform::runtime::logging;

namespace {

model_call::Async<model_call::FamilyResult> attempt(const enums::LlmModel& model,
                                                    const std::string& prompt, bool use_generic,
                                                    model_call::ModelParams params) {
  const auto family = model.family();
  if (use_generic || family == enums::LlmFamily::ANTHROPIC || family == enums::LlmFamily::XAI ||
      family == enums::LlmFamily::OPENROUTER)
    co_return co_await generic::call_generic_llm(
        model.value(), llm::sanitise_text_for_openai(prompt), std::move(params));
  if (family == enums::LlmFamily::OPENAI)
    co_return co_await openai::call_openai_llm(
        model.value(), llm::sanitise_text_for_openai(prompt, model.id()), std::move(params));
  if (family == enums::LlmFamily::GEMINI)
    co_return co_await gemini::call_gemini_llm(model.value(), llm::sanitise_text_for_gemini(prompt),
                                               std::move(params));
  throw rt::RuntimeError("Unsupported LLM family: " + std::string(family.name()));
}

}  // namespace

model_call::Async<std::vector<Json>> ask_model(const llm::ModelList& models, std::string prompt,
                                               model_call::ModelParams params) {
  if (models.empty()) throw rt::RuntimeError("No models to try.");
  co_await firebase::ensure_valid_token();
  const bool use_generic = params.use_generic.value_or(false);
  params.use_generic.reset();
  std::exception_ptr last;
  for (const auto& model : models) {
    model_call::ModelParams p = params;
    if (const auto& e = model.value().openai_reasoning_effort)
      p.reasoning_effort = std::string(e->value());
    if (const auto& b = model.value().gemini_thinking_budget)
      p.thinking_budget = std::optional<int>(b->value());
    try {
      model_call::FamilyResult r = co_await attempt(model, prompt, use_generic, std::move(p));
      if (r.usage.is_object() && !r.usage.empty())
        llm::update_session_usage(r.usage);
      else
        logging::warning("Call to {} succeeded but returned no usage info.", model.id());
      if (const auto* schema = params.schema(); schema && !r.replies.empty())
        schema->validate(r.replies.front());
      co_return std::move(r.replies);
    } catch (const std::exception& e) {
      logging::warning("LLM call with {} failed: {}", model.id(), e.what());
      last = std::current_exception();
    }
    checkpoints::revert_to_checkpoint();
  }
  checkpoints::revert_to_checkpoint();
  std::rethrow_exception(last);
}

}  // namespace velkor::ai::ask_model
