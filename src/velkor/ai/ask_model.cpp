#include "velkor/ai/ask_model.hpp"

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/runtime/async.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/schema/schema.hpp"
#include "velkor/ai/gemini.hpp"
#include "velkor/ai/generic.hpp"
#include "velkor/ai/openai.hpp"
#include "velkor/ai/tools/verbose_message.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/model_catalogue.hpp"

namespace velkor::ai::ask_model {

namespace rt = platform::runtime;
namespace logging = platform::runtime::logging;
namespace schema = platform::schema;
using enums::LlmFamily;
using model_call::FamilyResult;
using model_call::ModelParams;
using model_call::UsageTotals;

namespace detail {

Route choose_route(LlmFamily family, bool use_generic) noexcept {
  if (use_generic || family == LlmFamily::ANTHROPIC || family == LlmFamily::XAI ||
      family == LlmFamily::OPENROUTER)
    return Route::GENERIC;
  if (family == LlmFamily::OPENAI) return Route::OPENAI;
  if (family == LlmFamily::GEMINI) return Route::GEMINI;
  return Route::UNSUPPORTED;
}

std::string unsupported_family_message(LlmFamily family) {
  return "Unsupported LLM family: " + family.qualified_name();
}

bool offers_file_changing_tool(const ModelParams& params) noexcept {
  static constexpr std::array<std::string_view, 4> CHANGING = {"save_file", "patch_file",
                                                               "pattern_replace", "remove_file"};
  if (!params.tools) return false;
  for (const auto& name : *params.tools) {
    for (auto changing : CHANGING) {
      if (name == changing) return true;
    }
  }
  return false;
}

}  // namespace detail

namespace {

// The usage of the requests a family call had answered before it ended without a result.
void count_spent(env::App& app, const UsageTotals& spent) {
  if (spent.any()) llm::update_session_usage(app, spent.as_usage());
}

// The structured reply against the caller's schema; the reply itself is kept as it is.
void check_reply(const std::optional<const schema::RecordType*>& response_format,
                 const Json& reply) {
  const schema::RecordType* record = *response_format;
  if (record == nullptr) throw rt::ValueError("response_format holds no reply schema.");
  try {
    record->validate(reply);
  } catch (const schema::ValidationError& e) {
    logging::error("{} validation failed for LLM response: {}", schema::LIBRARY_NAME, e.what());
    throw;
  }
}

// Undoes what the failed attempt's own tools changed; without an attempt of its own the call
// restores nothing, so that another call's open attempt is left alone.
void revert_own(const env::App& app, std::optional<checkpoints::AttemptScope>& attempt) {
  if (attempt)
    (void)attempt->revert();
  else
    (void)checkpoints::revert_without_attempt(app);
}

// The model's own reasoning effort or thinking budget on top of the caller's parameters.
void add_model_settings(const llm::LlmModel& model, ModelParams& params) {
  if (const auto effort = model.openai_reasoning_effort())
    params.reasoning_effort = std::string(effort->value());
  if (const auto budget = model.gemini_thinking_budget())
    params.thinking_budget = std::optional<int>(budget->value());
}

// The family call that serves `model`; a family with none is a ValueError.
detail::Route route_for(const llm::LlmModel& model, bool use_generic) {
  const detail::Route route = detail::choose_route(model.family(), use_generic);
  if (route == detail::Route::UNSUPPORTED) {
    std::string message = detail::unsupported_family_message(model.family());
    logging::error("{}", message);
    throw rt::ValueError(message);
  }
  return route;
}

// One call of the family behind `route`, the prompt cleaned as that family needs. A call that
// ends without a result still counts what it was charged (`spent`).
model_call::Async<FamilyResult> call_family(env::App& app, detail::Route route,
                                            const llm::LlmModel& model, const std::string& prompt,
                                            ModelParams params, const UsageTotals& spent) {
  try {
    switch (route) {
      case detail::Route::GENERIC:
        co_return co_await generic::call_generic_llm(
            model.value(), llm::sanitise_text_for_openai(prompt), std::move(params));
      case detail::Route::OPENAI:
        co_return co_await openai::call_openai_llm(
            model.value(), llm::sanitise_text_for_openai(prompt, model.id()), std::move(params));
      default:
        co_return co_await gemini::call_gemini_llm(
            model.value(), llm::sanitise_text_for_gemini(prompt), std::move(params));
    }
  } catch (const rt::Cancelled&) {
    try {
      count_spent(app, spent);
    } catch (const std::exception& e) {
      // The cancellation must reach the caller whatever happens here.
      logging::error("Could not count the usage of a cancelled model call: {}", e.what());
    }
    throw;
  } catch (const std::exception&) {
    count_spent(app, spent);
    throw;
  }
}

// Counts a finished call's usage and checks its first reply against the asked schema. A call
// without a reply fails like any other, so no caller ever reads a reply that is not there.
void accept_result(env::App& app, const FamilyResult& result, const llm::LlmModel& model,
                   const ModelParams& asked) {
  if (!result.usage.is_null())
    llm::update_session_usage(app, result.usage);
  else
    logging::warning("Call to {} succeeded but returned no usage info.", model.id());
  if (result.replies.empty()) throw rt::RuntimeError("the model gave no answer.");
  if (asked.response_format.has_value()) check_reply(asked.response_format, result.replies.front());
}

// The busy line's tool action belongs to the call whose tools set it: cleared when the call ends,
// however it ends.
class ActivityScope {
 public:
  ActivityScope(env::App& app, bool tools) : app_(app), tools_(tools) {}
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;
  ~ActivityScope() {
    if (!tools_) return;
    try {
      app_.show_activity(std::nullopt);
    } catch (const std::exception& e) {
      logging::debug("The busy line's tool action was not cleared: {}", e.what());
    }
  }

 private:
  env::App& app_;
  bool tools_;
};

}  // namespace

model_call::Async<std::vector<Json>> ask_model(llm::ModelList models, std::string prompt,
                                               ModelParams* params) {
  // The model calls run on the loop, which holds the application; the token check needs it too.
  env::App& app = env::get_app();
  co_await firebase::ensure_valid_token();
  ModelParams none;
  ModelParams& mapping = params ? *params : none;
  const bool use_generic = mapping.use_generic.value_or(false);
  mapping.use_generic.reset();
  // Each attempt starts from the history as the caller gave it, so a turn that took a fallback
  // holds the user's message once; the last attempt's additions stay.
  const std::size_t history_size =
      mapping.messages && mapping.messages->is_array() ? mapping.messages->size() : 0;
  const ActivityScope activity(app, mapping.tools.has_value());
  std::exception_ptr last_failure;
  for (const auto& model : models) {
    if (mapping.messages && mapping.messages->is_array() && mapping.messages->size() > history_size)
      mapping.messages->erase(mapping.messages->begin() + static_cast<std::ptrdiff_t>(history_size),
                              mapping.messages->end());
    ModelParams attempt_params = mapping;
    // The family adds every charged answer here, so a call that fails part-way is still counted.
    auto spent = std::make_shared<UsageTotals>();
    attempt_params.spent = spent;
    // Lives through the failure handling below, so that the restore finds this attempt's layer.
    std::optional<checkpoints::AttemptScope> attempt;
    if (detail::offers_file_changing_tool(attempt_params))
      attempt.emplace(checkpoints::begin_attempt(app));
    try {
      logging::info("Attempting LLM call with model: {} ({})", model.id(), model.family().value());
      add_model_settings(model, attempt_params);
      const detail::Route route = route_for(model, use_generic);
      FamilyResult result =
          co_await call_family(app, route, model, prompt, std::move(attempt_params), *spent);
      accept_result(app, result, model, mapping);
      co_return std::move(result.replies);
    } catch (const rt::Cancelled&) {
      // Stopped by the user: the attempt's edits stay, and the goal says which they are.
      if (attempt) attempt->interrupted();
      throw;
    } catch (const std::exception& e) {
      logging::warning("LLM call with {} failed: {}", model.id(), e.what());
      last_failure = std::current_exception();
      revert_own(app, attempt);
      ai::tools::verbose_message::verbose_message(
          app, "LLM call failed, falling back to an alternative model.");
    }
  }
  if (last_failure) {
    logging::error("All configured LLM models failed. Re-raising the last exception.");
    // This restore belongs to no attempt: every attempt has already undone its own changes.
    (void)checkpoints::revert_without_attempt(app);
    std::rethrow_exception(last_failure);
  }
  throw rt::RuntimeError(
      "No LLM models were provided or all models failed without an explicit exception.");
}

model_call::Async<std::vector<Json>> ask_model(llm::ModelList models, std::string prompt,
                                               ModelParams params) {
  co_return co_await ask_model(std::move(models), std::move(prompt), &params);
}

}  // namespace velkor::ai::ask_model
