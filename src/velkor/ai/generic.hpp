#pragma once
// The generic family: chat-completions requests through the backend's generic proxy.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkor/ai/model_call.hpp"
#include "velkor/core/model_catalogue.hpp"

namespace velkor::ai::generic {

using Json = model_call::Json;

inline constexpr int MAX_TOOL_CALLS = 100;
inline constexpr double PROXY_TIMEOUT = 1800;

// The first choice's message content: a text, null when it is null, "" when absent.
Json output_text(const Json& completion);
// The first choice's message refusal, false when absent.
Json output_refused(const Json& completion);

// The family's entry: one request on the caller's conversation without tools, the tool loop
// with them. Returns the reply list and the usage record; raises on failure.
model_call::Async<model_call::FamilyResult> call_generic_llm(const enums::LlmModelMap& model,
                                                             std::string prompt,
                                                             model_call::ModelParams params = {});

namespace detail {

model_call::Async<std::optional<Json>> generic_proxy(enums::LlmFamily family, std::string call_type,
                                                     Json call_params);
// The members every request of a call starts from: model, temperature, reasoning_effort.
Json base_params(const enums::LlmModelMap& model, const std::optional<std::string>& effort);
// A call without tools on the caller's conversation (a new one when null): one request.
model_call::Async<model_call::FamilyResult> call_generic_once(
    const enums::LlmModelMap& model, std::string prompt,
    const platform::schema::RecordType* response_format,
    std::optional<std::string> reasoning_effort, std::shared_ptr<Json> messages,
    std::shared_ptr<model_call::UsageTotals> spent = {});
// The work of call_generic_llm: one request without tools, the tool loop with a list (also
// empty). The conversation is extended in place.
model_call::Async<model_call::FamilyResult> call_generic(
    const enums::LlmModelMap& model, std::string prompt,
    const platform::schema::RecordType* response_format,
    std::optional<std::string> reasoning_effort, std::optional<std::vector<std::string>> tools,
    std::shared_ptr<Json> messages, std::shared_ptr<model_call::UsageTotals> spent = {});
// One completion's tool calls: the messages to append (the assistant message first, when any
// call gave a result) and the final reply, if any.
struct ToolRound {
  Json messages = Json::array();
  std::optional<Json> final_reply;
  // What the round's refused final_response call got wrong, if it had one.
  std::optional<std::string> final_problem;
};
model_call::Async<ToolRound> invoke_tool_calls(Json completion,
                                               std::vector<std::string> enabled_tools,
                                               const platform::schema::RecordType* response_format);

}  // namespace detail

}  // namespace velkor::ai::generic
