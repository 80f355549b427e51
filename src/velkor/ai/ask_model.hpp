#pragma once
// One model request with fallback: each model of the list is tried in order until one answers.

#include <string>
#include <vector>

#include "velkor/ai/llm.hpp"
#include "velkor/ai/model_call.hpp"

namespace velkor::ai::ask_model {

using Json = model_call::Json;

// The reply list of the first model whose attempt succeeded: the answer text, or with a reply
// schema the structured answer (checked against the schema, kept as a mapping); empty when a
// tool loop ended without a final answer. A failed attempt restores the current checkpoint;
// when every model failed the last failure is raised.
model_call::Async<std::vector<Json>> ask_model(const llm::ModelList& models, std::string prompt,
                                               model_call::ModelParams params = {});

}  // namespace velkor::ai::ask_model
