/*
 * Looks up a catalogue member by its model id and hashes a whole catalogue record, folding the
 * fields one by one into a running seed.
 */
#include "velkor/core/model_catalogue.hpp"

#include <string>

#include "platform/runtime/errors.hpp"

namespace velkor::enums {

namespace runtime = platform::runtime;

LlmModel LlmModel::from_id(std::string_view model_id) {
  for (const LlmModel& m : members()) {
    // Several rows can share an id, and the earliest wins: "o4-mini" gives o4_MINI, never
    // o4_MINI_HIGH.
    if (m.id() == model_id) return m;
  }
  throw runtime::ValueError("Unknown LLM model: " + std::string(model_id));
}

}  // namespace velkor::enums

namespace {
void combine(std::size_t& seed, std::size_t h) {
  // Mixing in the shifted seed makes the result depend on order, so swapping the input and output
  // costs normally changes the hash.
  seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
}  // namespace

std::size_t std::hash<velkor::enums::LlmModelMap>::operator()(
    const velkor::enums::LlmModelMap& m) const noexcept {
  std::size_t seed = 0;
  combine(seed, std::hash<std::string_view>{}(m.id));
  combine(seed, std::hash<velkor::enums::LlmFamily>{}(m.family));
  combine(seed, std::hash<double>{}(m.input_cost));
  combine(seed, std::hash<double>{}(m.output_cost));
  combine(seed, std::hash<bool>{}(m.reasoning));
  combine(seed, std::hash<std::optional<std::string_view>>{}(m.replica_of));
  combine(seed, std::hash<std::optional<velkor::enums::OpenAIReasoningEffort>>{}(
                    m.openai_reasoning_effort));
  combine(seed, std::hash<std::optional<velkor::enums::GeminiThinkingBudget>>{}(
                    m.gemini_thinking_budget));
  combine(seed, std::hash<std::optional<std::string_view>>{}(m.openrouter_provider));
  return seed;
}
