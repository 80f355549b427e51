#pragma once
// The OpenAI family: requests in the Responses shape through the backend's OpenAI proxy.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkor/ai/model_call.hpp"
#include "velkor/core/model_catalogue.hpp"

namespace velkor::ai::openai {

using Json = model_call::Json;

inline constexpr int MAX_TOOL_CALLS = 100;
inline constexpr double PROXY_TIMEOUT = 1800;

// The answer text of a response: the output_text parts of its message items, joined.
std::string collate_text(const Json& response);

// The family's entry: one request without tools, the tool loop with them. Returns the reply
// list and the usage record of everything sent; raises on failure.
model_call::Async<model_call::FamilyResult> call_openai_llm(const enums::LlmModelMap& model,
                                                            std::string prompt,
                                                            model_call::ModelParams params = {});

namespace detail {

// One request; the reply's payload, or none when it has none.
model_call::Async<std::optional<Json>> openai_proxy(std::string call_type, Json call_params);
// The request parameters every request of a call starts from.
Json base_params(const enums::LlmModelMap& model, const std::optional<std::string>& effort);
// A call without tools: one "create" request, or a "parse" request for a reply schema.
model_call::Async<model_call::FamilyResult> call_openai_once(
    const enums::LlmModelMap& model, std::string prompt,
    const platform::schema::RecordType* response_format,
    std::optional<std::string> reasoning_effort,
    std::shared_ptr<model_call::UsageTotals> spent = {});
// The work of call_openai_llm: one request without tools, the tool loop with a list (also empty).
model_call::Async<model_call::FamilyResult> call_openai(
    const enums::LlmModelMap& model, std::string prompt,
    const platform::schema::RecordType* response_format,
    std::optional<std::string> reasoning_effort, std::optional<std::vector<std::string>> tools,
    std::shared_ptr<model_call::UsageTotals> spent = {});
// One round's function calls: the output items to send back and the final reply, if any.
struct ToolRound {
  Json items = Json::array();
  std::optional<Json> final_reply;
  // What the round's refused final_response call got wrong, if it had one.
  std::optional<std::string> final_problem;
};
model_call::Async<ToolRound> invoke_tool_calls(Json response,
                                               std::vector<std::string> enabled_tools,
                                               const platform::schema::RecordType* response_format);

}  // namespace detail

}  // namespace velkor::ai::openai
