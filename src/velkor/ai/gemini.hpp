#pragma once
// The Gemini family: requests encoded from the Gen AI record types, sent through the backend's
// Gemini proxy, and the text and structured calls.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velkor/ai/gemini_types.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/core/model_catalogue.hpp"

namespace velkor::ai::gemini {

inline constexpr double MODEL_TEMPERATURE = 0.15;
inline constexpr double GOOGLE_SEARCH_COST = 0.1;
inline constexpr int MAX_TOOL_CALLS = 100;
inline constexpr double PROXY_TIMEOUT = 1800;

// The contents of a request: the prompt text, or the conversation as a list of Content.
using Contents = std::variant<std::string, std::vector<Json>>;
// The config of a request: the record (compact form) or a plain mapping sent key by key.
using Config = std::variant<GenerateContentConfig, Json>;

// The proxy payload of a request: {"model", "contents", "config"}.
Json params_to_dict(const std::string& model, const Contents& contents, const Config& config);

// Deep copies without the top-level "type" and "strict" and without parameters'
// "additionalProperties"; the given schemas are unchanged.
std::vector<Json> sanitize_function_schemas(const std::vector<Json>& schemas);

// Appends a Content of `role` and `parts` to `history` (a new list when null); returns it.
std::shared_ptr<Json> extend_message_history(std::shared_ptr<Json> history, const std::string& role,
                                             Json parts);

// The options of one call, built from the model-call parameters.
struct Options {
  // Absent only through detail calls ("response_format is not defined: 'response_format'").
  std::optional<const platform::schema::RecordType*> response_format;
  std::optional<std::optional<std::vector<std::string>>> tool_names;
  bool web_search = false;
  std::shared_ptr<Json> messages;
  std::optional<std::string> system_instruction;
  std::optional<int> thinking_budget = -1;  // none: null
  std::shared_ptr<model_call::UsageTotals> spent;
};

// The options a Gemini call reads, built from the model-call parameters.
Options make_options(const model_call::ModelParams& params);

// The family's entry: the tool loop when tools are allowed, else the structured call for a
// reply schema, else the plain-text call. Every failure is raised as "Problem using Gemini: ...".
model_call::Async<model_call::FamilyResult> call_gemini_llm(const enums::LlmModelMap& model,
                                                            std::string prompt,
                                                            model_call::ModelParams params = {});

namespace detail {

struct ProxyResult {
  Json response;  // the checked response record
  Json usage;     // velkor_billing as received, or null
};

// Sends one request; "Failed to call Gemini proxy: {e}" after one log line on failure.
model_call::Async<ProxyResult> gemini_proxy(const std::string& model, Contents contents,
                                            Config config,
                                            std::shared_ptr<model_call::UsageTotals> spent = {});
model_call::Async<model_call::FamilyResult> call_gemini_text_out(const enums::LlmModelMap& model,
                                                                 std::string prompt,
                                                                 Options options);
model_call::Async<model_call::FamilyResult> call_gemini_struct_out(const enums::LlmModelMap& model,
                                                                   std::string prompt,
                                                                   Options options);
// The tool loop: the allowed tools (and final_response for a reply schema) are offered, the
// model's function calls run and their responses go back, round after round.
model_call::Async<model_call::FamilyResult> call_gemini_tools(const enums::LlmModelMap& model,
                                                              std::string prompt, Options options);
// One reply's function calls: the model's parts as received, one function-response part per
// handled call, and the arguments of a valid final_response call, if any.
struct ToolRound {
  Json model_parts = Json::array();
  Json tool_responses = Json::array();
  std::optional<Json> final_response;
  // What the round's refused final_response call got wrong, if it had one.
  std::optional<std::string> final_problem;
};
model_call::Async<ToolRound> invoke_tool_calls(Json response,
                                               std::vector<std::string> enabled_tools,
                                               const platform::schema::RecordType* response_format);
// The grounding surcharge of a plain-text call, in place; failures are logged, never raised.
void add_search_cost(const Json& response, Json& usage);

}  // namespace detail

}  // namespace velkor::ai::gemini
