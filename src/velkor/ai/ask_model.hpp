#pragma once
// The one entry for model requests: each model of the list is tried in order until one answers.

#include <string>
#include <vector>

#include "velkor/ai/llm.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/core/enums.hpp"

namespace velkor::ai::ask_model {

using Json = model_call::Json;

// Makes sure the login token is fresh, then tries `models` in order and returns the reply list of
// the first attempt that succeeds: the answer text, or with a reply schema the structured answer
// (checked against the schema, kept as a mapping). A tool loop that ends without a valid final
// answer fails its attempt, naming its limit and its last problem. A failed attempt undoes the
// file changes of its own tools and falls back to the next model; when every model failed the
// last failure is raised unchanged, and an empty list of models raises RuntimeError. Cancellation
// passes through at once. Every answer the backend charged is added to the session's counters.
//
// `params` is the caller's own object (null: none): its `use_generic` is read and removed.
model_call::Async<std::vector<Json>> ask_model(llm::ModelList models, std::string prompt,
                                               model_call::ModelParams* params);
// The same with parameters of the call's own: a removed `use_generic` is not seen by the caller.
model_call::Async<std::vector<Json>> ask_model(llm::ModelList models, std::string prompt,
                                               model_call::ModelParams params = {});

namespace detail {

enum class Route { GENERIC, OPENAI, GEMINI, UNSUPPORTED };

// The family module that serves a model of `family`; `use_generic` sends every family to generic.
Route choose_route(enums::LlmFamily family, bool use_generic) noexcept;
// "Unsupported LLM family: LlmFamily.QWEN".
std::string unsupported_family_message(enums::LlmFamily family);
// Whether the parameters offer a tool that changes files, so that the attempt needs its own
// checkpoint layer.
bool offers_file_changing_tool(const model_call::ModelParams& params) noexcept;

}  // namespace detail

}  // namespace velkor::ai::ask_model
