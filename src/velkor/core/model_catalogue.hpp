/*
 * Builds a compile-time table of language models and exposes each row as a named constant of an
 * enumeration-like class. A row is written with base prices and passes through a pricing function,
 * so the stored costs already include the markups and callers must not apply them again. The named
 * constants are then looked up in the table by their own names, which ties three lists together:
 * the rows, the declarations in the class and the definitions below it. Adding a model means
 * adding to all three and raising the row count wherever it is written.
 */
#pragma once
// The priced model catalogue: one record per model, with the markups applied. It lives apart from
// the enumerations so that a price or model change rebuilds only the code that reads it.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "velkor/core/enums.hpp"

namespace velkor::enums {

// Price multipliers of the catalogue.
inline constexpr double VELKOR_MARKUP = 1.2;
inline constexpr double OPENROUTER_MARKUP = 1.05;

// One catalogue record. Its fields are const, so a record can be copied but never changed.
struct LlmModelMap {
  // A view, not a copy: the characters must outlive every copy of the record. The rows use string
  // literals, which last for the whole program. The const fields also rule out assignment, so a
  // record cannot be replaced in place, for example inside a container.
  const std::string_view id;
  const LlmFamily family;
  // A base price while a row is being written, but the marked-up price once priced() has built the
  // stored record; the type does not tell the two apart.
  const double input_cost;
  const double output_cost;
  // Defaults to true, so a row for a model without reasoning must say false explicitly, as the
  // GPT-4o, GPT-4.1 and Claude 3.5 Haiku rows do.
  const bool reasoning = true;
  // Holds the name of another row, such as "GPT_4o", not a model id such as "gpt-4o", so from_id()
  // cannot resolve it.
  const std::optional<std::string_view> replica_of = std::nullopt;
  // Empty means that the row states no effort, which is not the same as any of the enumeration's
  // values.
  const std::optional<OpenAIReasoningEffort> openai_reasoning_effort = std::nullopt;
  const std::optional<GeminiThinkingBudget> gemini_thinking_budget = std::nullopt;
  const std::optional<std::string_view> openrouter_provider = std::nullopt;

  // Compares every field, the costs as exact doubles, so two records with the same id but a
  // different effort or price are not equal.
  constexpr bool operator==(const LlmModelMap&) const = default;
};

namespace detail {
// A catalogue row: the record as written with base prices, stored with the markups applied.
// OpenRouter prices are rounded twice, (base x VELKOR_MARKUP) x OPENROUTER_MARKUP, as published.
constexpr Entry<LlmModelMap> priced(std::string_view name, const LlmModelMap& base) {
  // The family alone decides on the second markup; the "OR_" in a row's name has no effect.
  const bool openrouter = base.family == LlmFamily::OPENROUTER;
  // Worked example with base prices 2.5 and 10: GPT_4o is stored at about 3.00 and 12.00, and
  // OR_GPT_4o, after the second factor, at about 3.15 and 12.60.
  const double in = base.input_cost * VELKOR_MARKUP;
  const double out = base.output_cost * VELKOR_MARKUP;
  // Every field is copied by hand, in declaration order as designated initialisers require. A new
  // field with a default must be added here as well; otherwise the value written in a row is
  // silently replaced by that default.
  return {name, LlmModelMap{.id = base.id,
                            .family = base.family,
                            .input_cost = openrouter ? in * OPENROUTER_MARKUP : in,
                            .output_cost = openrouter ? out * OPENROUTER_MARKUP : out,
                            .reasoning = base.reasoning,
                            .replica_of = base.replica_of,
                            .openai_reasoning_effort = base.openai_reasoning_effort,
                            .gemini_thinking_budget = base.gemini_thinking_budget,
                            .openrouter_provider = base.openrouter_provider}};
}
}  // namespace detail

// The row count 50 is given to the base class, to the body macro and to TABLE, and the three must
// change together. A row beyond the count does not compile.
class LlmModel : public detail::Enumeration<LlmModel, LlmModelMap, 50> {
  VELKOR_ENUMERATION_BODY(LlmModel, LlmModelMap, 50);

 private:
  // Short names that keep each table row on one line. They must stand before TABLE, because the
  // initialiser of a static member sees only what the class has declared so far. For the same
  // reason priced() is a namespace function: a constexpr member function could not be called there
  // while the class is still incomplete.
  static constexpr LlmFamily OPENAI_ = LlmFamily::OPENAI;
  static constexpr LlmFamily OPENROUTER_ = LlmFamily::OPENROUTER;
  static constexpr LlmFamily GEMINI_ = LlmFamily::GEMINI;
  static constexpr LlmFamily ANTHROPIC_ = LlmFamily::ANTHROPIC;
  static constexpr LlmFamily XAI_ = LlmFamily::XAI;
  static constexpr OpenAIReasoningEffort HIGH_ = OpenAIReasoningEffort::HIGH;
  static constexpr OpenAIReasoningEffort LOW_ = OpenAIReasoningEffort::LOW;
  static constexpr OpenAIReasoningEffort MINIMAL_ = OpenAIReasoningEffort::MINIMAL;
  static constexpr GeminiThinkingBudget AUTOMATIC_ = GeminiThinkingBudget::AUTOMATIC;

 public:
  // Base prices in US dollars per 1,000,000 tokens, before the markups.
  // clang-format off
  static constexpr std::array<detail::Entry<LlmModelMap>, 50> TABLE{{
      detail::priced("GPT_4o_MINI", {.id = "gpt-4o-mini", .family = OPENAI_, .input_cost = 0.15, .output_cost = 0.6, .reasoning = false}),
      detail::priced("OR_GPT_4o_MINI", {.id = "openai/gpt-4o-mini", .family = OPENROUTER_, .input_cost = 0.15, .output_cost = 0.6, .reasoning = false, .replica_of = "GPT_4o_MINI"}),
      detail::priced("GPT_4o", {.id = "gpt-4o", .family = OPENAI_, .input_cost = 2.5, .output_cost = 10, .reasoning = false}),
      detail::priced("OR_GPT_4o", {.id = "openai/gpt-4o", .family = OPENROUTER_, .input_cost = 2.5, .output_cost = 10, .reasoning = false, .replica_of = "GPT_4o"}),
      detail::priced("GPT_4_1_MINI", {.id = "gpt-4.1-mini", .family = OPENAI_, .input_cost = 0.4, .output_cost = 1.6, .reasoning = false}),
      detail::priced("OR_GPT_4_1_MINI", {.id = "openai/gpt-4.1-mini", .family = OPENROUTER_, .input_cost = 0.4, .output_cost = 1.6, .reasoning = false, .replica_of = "GPT_4_1_MINI"}),
      detail::priced("GPT_4_1", {.id = "gpt-4.1", .family = OPENAI_, .input_cost = 2, .output_cost = 8, .reasoning = false}),
      detail::priced("OR_GPT_4_1", {.id = "openai/gpt-4.1", .family = OPENROUTER_, .input_cost = 2, .output_cost = 8, .reasoning = false, .replica_of = "GPT_4_1"}),
      detail::priced("o4_MINI", {.id = "o4-mini", .family = OPENAI_, .input_cost = 1.1, .output_cost = 4.4}),
      detail::priced("OR_o4_MINI", {.id = "openai/o4-mini", .family = OPENROUTER_, .input_cost = 1.1, .output_cost = 4.4, .replica_of = "o4_MINI"}),
      detail::priced("o4_MINI_HIGH", {.id = "o4-mini", .family = OPENAI_, .input_cost = 1.1, .output_cost = 4.4, .openai_reasoning_effort = HIGH_}),
      detail::priced("OR_o4_MINI_HIGH", {.id = "openai/o4-mini", .family = OPENROUTER_, .input_cost = 1.1, .output_cost = 4.4, .replica_of = "o4_MINI", .openai_reasoning_effort = HIGH_}),
      detail::priced("CODEX_MINI", {.id = "codex-mini-latest", .family = OPENAI_, .input_cost = 1.5, .output_cost = 6}),
      detail::priced("OR_CODEX_MINI", {.id = "openai/codex-mini", .family = OPENROUTER_, .input_cost = 1.5, .output_cost = 6, .replica_of = "CODEX_MINI"}),
      detail::priced("CODEX_MINI_HIGH", {.id = "codex-mini-latest", .family = OPENAI_, .input_cost = 1.5, .output_cost = 6, .openai_reasoning_effort = HIGH_}),
      detail::priced("OR_CODEX_MINI_HIGH", {.id = "openai/codex-mini", .family = OPENROUTER_, .input_cost = 1.5, .output_cost = 6, .replica_of = "CODEX_MINI", .openai_reasoning_effort = HIGH_}),
      detail::priced("o3", {.id = "o3", .family = OPENAI_, .input_cost = 2, .output_cost = 8}),
      detail::priced("o3_HIGH", {.id = "o3", .family = OPENAI_, .input_cost = 2, .output_cost = 8, .openai_reasoning_effort = HIGH_}),
      detail::priced("GPT_5", {.id = "gpt-5", .family = OPENAI_, .input_cost = 1.25, .output_cost = 10}),
      detail::priced("OR_GPT_5", {.id = "openai/gpt-5", .family = OPENROUTER_, .input_cost = 1.25, .output_cost = 10, .replica_of = "GPT_5"}),
      detail::priced("GPT_5_MINI", {.id = "gpt-5-mini", .family = OPENAI_, .input_cost = 0.25, .output_cost = 2}),
      detail::priced("OR_GPT_5_MINI", {.id = "openai/gpt-5-mini", .family = OPENROUTER_, .input_cost = 0.25, .output_cost = 2, .replica_of = "GPT_5_MINI"}),
      detail::priced("GPT_5_MINI_HIGH", {.id = "gpt-5-mini", .family = OPENAI_, .input_cost = 0.25, .output_cost = 2, .openai_reasoning_effort = HIGH_}),
      detail::priced("OR_GPT_5_MINI_HIGH", {.id = "openai/gpt-5-mini", .family = OPENROUTER_, .input_cost = 0.25, .output_cost = 2, .replica_of = "GPT_5_MINI_HIGH", .openai_reasoning_effort = HIGH_}),
      detail::priced("GPT_5_MINI_LOW", {.id = "gpt-5-mini", .family = OPENAI_, .input_cost = 0.25, .output_cost = 2, .openai_reasoning_effort = LOW_}),
      detail::priced("OR_GPT_5_MINI_LOW", {.id = "openai/gpt-5-mini", .family = OPENROUTER_, .input_cost = 0.25, .output_cost = 2, .replica_of = "GPT_5_MINI_LOW", .openai_reasoning_effort = LOW_}),
      detail::priced("GPT_5_MINI_MINIMAL", {.id = "gpt-5-mini", .family = OPENAI_, .input_cost = 0.25, .output_cost = 2, .openai_reasoning_effort = MINIMAL_}),
      detail::priced("OR_GPT_5_MINI_MINIMAL", {.id = "openai/gpt-5-mini", .family = OPENROUTER_, .input_cost = 0.25, .output_cost = 2, .replica_of = "GPT_5_MINI_MINIMAL", .openai_reasoning_effort = MINIMAL_}),
      detail::priced("GPT_5_NANO", {.id = "gpt-5-nano", .family = OPENAI_, .input_cost = 0.05, .output_cost = 0.4}),
      detail::priced("OR_GPT_5_NANO", {.id = "openai/gpt-5-nano", .family = OPENROUTER_, .input_cost = 0.05, .output_cost = 0.4, .replica_of = "GPT_5_NANO"}),
      detail::priced("GEMINI_2_5_FLASH_LITE", {.id = "gemini-2.5-flash-lite-preview-06-17", .family = GEMINI_, .input_cost = 0.1, .output_cost = 0.4}),
      detail::priced("OR_GEMINI_2_5_FLASH_LITE", {.id = "google/gemini-2.5-flash-lite-preview-06-17", .family = OPENROUTER_, .input_cost = 0.1, .output_cost = 0.4, .replica_of = "GEMINI_2_5_FLASH_LITE"}),
      detail::priced("GEMINI_2_5_FLASH_LITE_THINKING", {.id = "gemini-2.5-flash-lite-preview-06-17", .family = GEMINI_, .input_cost = 0.1, .output_cost = 0.4, .gemini_thinking_budget = AUTOMATIC_}),
      detail::priced("OR_GEMINI_2_5_FLASH_LITE_THINKING", {.id = "google/gemini-2.5-flash-lite-preview-06-17", .family = OPENROUTER_, .input_cost = 0.1, .output_cost = 0.4, .replica_of = "GEMINI_2_5_FLASH_LITE", .gemini_thinking_budget = AUTOMATIC_}),
      detail::priced("GEMINI_2_5_FLASH", {.id = "gemini-2.5-flash", .family = GEMINI_, .input_cost = 0.3, .output_cost = 2.5}),
      detail::priced("OR_GEMINI_2_5_FLASH", {.id = "google/gemini-2.5-flash", .family = OPENROUTER_, .input_cost = 0.3, .output_cost = 2.5, .replica_of = "GEMINI_2_5_FLASH"}),
      detail::priced("GEMINI_2_5_PRO", {.id = "gemini-2.5-pro", .family = GEMINI_, .input_cost = 2.5, .output_cost = 15}),
      detail::priced("OR_GEMINI_2_5_PRO", {.id = "google/gemini-2.5-pro", .family = OPENROUTER_, .input_cost = 2.5, .output_cost = 15, .replica_of = "GEMINI_2_5_PRO"}),
      detail::priced("CLAUDE_3_5_HAIKU", {.id = "claude-3-5-haiku-20241022", .family = ANTHROPIC_, .input_cost = 0.8, .output_cost = 4, .reasoning = false}),
      detail::priced("OR_CLAUDE_3_5_HAIKU", {.id = "anthropic/claude-3.5-haiku", .family = OPENROUTER_, .input_cost = 0.8, .output_cost = 4, .reasoning = false, .replica_of = "CLAUDE_3_5_HAIKU"}),
      detail::priced("CLAUDE_SONNET_4", {.id = "claude-sonnet-4-20250514", .family = ANTHROPIC_, .input_cost = 3, .output_cost = 15}),
      detail::priced("OR_CLAUDE_SONNET_4", {.id = "anthropic/claude-sonnet-4", .family = OPENROUTER_, .input_cost = 3, .output_cost = 15, .replica_of = "CLAUDE_SONNET_4"}),
      detail::priced("CLAUDE_OPUS_4", {.id = "claude-opus-4-20250514", .family = ANTHROPIC_, .input_cost = 15, .output_cost = 75}),
      detail::priced("OR_CLAUDE_OPUS_4", {.id = "anthropic/claude-opus-4", .family = OPENROUTER_, .input_cost = 15, .output_cost = 75, .replica_of = "CLAUDE_OPUS_4"}),
      detail::priced("GROK_CODE_FAST", {.id = "grok-code-fast", .family = XAI_, .input_cost = 0.2, .output_cost = 1.5}),
      detail::priced("OR_GROK_CODE_FAST", {.id = "x-ai/grok-code-fast-1", .family = OPENROUTER_, .input_cost = 0.2, .output_cost = 1.5, .replica_of = "GROK_CODE_FAST"}),
      detail::priced("GROK_3_MINI", {.id = "grok-3-mini", .family = XAI_, .input_cost = 0.3, .output_cost = 0.5}),
      detail::priced("OR_GROK_3_MINI", {.id = "x-ai/grok-3-mini", .family = OPENROUTER_, .input_cost = 0.3, .output_cost = 0.5, .replica_of = "GROK_3_MINI"}),
      detail::priced("GROK_4", {.id = "grok-4", .family = XAI_, .input_cost = 6, .output_cost = 30}),
      detail::priced("OR_GROK_4", {.id = "x-ai/grok-4", .family = OPENROUTER_, .input_cost = 6, .output_cost = 30, .replica_of = "GROK_4"}),
  }};
  // clang-format on

  static const LlmModel GPT_4o_MINI, OR_GPT_4o_MINI, GPT_4o, OR_GPT_4o, GPT_4_1_MINI,
      OR_GPT_4_1_MINI, GPT_4_1, OR_GPT_4_1, o4_MINI, OR_o4_MINI, o4_MINI_HIGH, OR_o4_MINI_HIGH,
      CODEX_MINI, OR_CODEX_MINI, CODEX_MINI_HIGH, OR_CODEX_MINI_HIGH, o3, o3_HIGH, GPT_5, OR_GPT_5,
      GPT_5_MINI, OR_GPT_5_MINI, GPT_5_MINI_HIGH, OR_GPT_5_MINI_HIGH, GPT_5_MINI_LOW,
      OR_GPT_5_MINI_LOW, GPT_5_MINI_MINIMAL, OR_GPT_5_MINI_MINIMAL, GPT_5_NANO, OR_GPT_5_NANO,
      GEMINI_2_5_FLASH_LITE, OR_GEMINI_2_5_FLASH_LITE, GEMINI_2_5_FLASH_LITE_THINKING,
      OR_GEMINI_2_5_FLASH_LITE_THINKING, GEMINI_2_5_FLASH, OR_GEMINI_2_5_FLASH, GEMINI_2_5_PRO,
      OR_GEMINI_2_5_PRO, CLAUDE_3_5_HAIKU, OR_CLAUDE_3_5_HAIKU, CLAUDE_SONNET_4, OR_CLAUDE_SONNET_4,
      CLAUDE_OPUS_4, OR_CLAUDE_OPUS_4, GROK_CODE_FAST, OR_GROK_CODE_FAST, GROK_3_MINI,
      OR_GROK_3_MINI, GROK_4, OR_GROK_4;

  // The record's fields, read-only.
  constexpr std::string_view id() const noexcept { return value().id; }
  constexpr LlmFamily family() const noexcept { return value().family; }
  // US dollars per 1,000,000 input tokens with the markups included: at about 3.00 for GPT_4o,
  // 2,000 input tokens cost about 0.006 dollars.
  constexpr double input_cost() const noexcept { return value().input_cost; }
  constexpr double output_cost() const noexcept { return value().output_cost; }
  constexpr bool reasoning() const noexcept { return value().reasoning; }
  // Set on the OPENROUTER rows and empty on the rows of the direct providers, so test it before
  // use.
  constexpr std::optional<std::string_view> replica_of() const noexcept {
    return value().replica_of;
  }
  // Rows that share an id can differ only in this value, so a caller that passes on just id()
  // loses the chosen effort.
  constexpr std::optional<OpenAIReasoningEffort> openai_reasoning_effort() const noexcept {
    return value().openai_reasoning_effort;
  }
  // Set only on the two GEMINI_2_5_FLASH_LITE_THINKING rows, the direct one and its OpenRouter
  // counterpart; empty everywhere else.
  constexpr std::optional<GeminiThinkingBudget> gemini_thinking_budget() const noexcept {
    return value().gemini_thinking_budget;
  }
  constexpr std::optional<std::string_view> openrouter_provider() const noexcept {
    return value().openrouter_provider;
  }

  // The first member, in table order, whose id is exactly `model_id`;
  // ValueError "Unknown LLM model: <model_id>" otherwise.
  static LlmModel from_id(std::string_view model_id);
};

// The constants are only declared inside the class, since an object of a class cannot be defined
// while that class is incomplete; here it is complete. #Name turns the identifier into the string
// that member() receives, so GPT_4o asks for "GPT_4o" and the spelling must match the row's name
// exactly, including case. Being constexpr, each lookup runs at compile time, and inline lets
// every source file that includes this header share one definition.
#define VELKOR_LLM_MODEL(Name) inline constexpr LlmModel LlmModel::Name = member(#Name)
VELKOR_LLM_MODEL(GPT_4o_MINI);
// Base prices 0.15 and 0.6 become about 0.18 and 0.72 after the first markup, then about 0.189 and
// 0.756 after the second.
VELKOR_LLM_MODEL(OR_GPT_4o_MINI);
VELKOR_LLM_MODEL(GPT_4o);
VELKOR_LLM_MODEL(OR_GPT_4o);
VELKOR_LLM_MODEL(GPT_4_1_MINI);
VELKOR_LLM_MODEL(OR_GPT_4_1_MINI);
VELKOR_LLM_MODEL(GPT_4_1);
VELKOR_LLM_MODEL(OR_GPT_4_1);
VELKOR_LLM_MODEL(o4_MINI);
VELKOR_LLM_MODEL(OR_o4_MINI);
// Shares the id "o4-mini" and the prices with o4_MINI and differs only in the HIGH effort. An id
// therefore does not identify a member; to keep the variant, store the member or its name.
VELKOR_LLM_MODEL(o4_MINI_HIGH);
VELKOR_LLM_MODEL(OR_o4_MINI_HIGH);
// The direct id is "codex-mini-latest" but the OpenRouter one is "openai/codex-mini", so one
// cannot be formed from the other by adding a prefix.
VELKOR_LLM_MODEL(CODEX_MINI);
VELKOR_LLM_MODEL(OR_CODEX_MINI);
VELKOR_LLM_MODEL(CODEX_MINI_HIGH);
VELKOR_LLM_MODEL(OR_CODEX_MINI_HIGH);
// Neither o3 nor o3_HIGH has an OpenRouter counterpart, so code must not assume that an "OR_"
// member exists for each direct one.
VELKOR_LLM_MODEL(o3);
VELKOR_LLM_MODEL(o3_HIGH);
VELKOR_LLM_MODEL(GPT_5);
VELKOR_LLM_MODEL(OR_GPT_5);
// The first of four direct rows with the id "gpt-5-mini". It sets no effort, while the others set
// HIGH, LOW and MINIMAL. It must stay ahead of them in TABLE, or from_id("gpt-5-mini") would
// return a variant with a fixed effort.
VELKOR_LLM_MODEL(GPT_5_MINI);
VELKOR_LLM_MODEL(OR_GPT_5_MINI);
VELKOR_LLM_MODEL(GPT_5_MINI_HIGH);
VELKOR_LLM_MODEL(OR_GPT_5_MINI_HIGH);
VELKOR_LLM_MODEL(GPT_5_MINI_LOW);
VELKOR_LLM_MODEL(OR_GPT_5_MINI_LOW);
VELKOR_LLM_MODEL(GPT_5_MINI_MINIMAL);
VELKOR_LLM_MODEL(OR_GPT_5_MINI_MINIMAL);
VELKOR_LLM_MODEL(GPT_5_NANO);
VELKOR_LLM_MODEL(OR_GPT_5_NANO);
VELKOR_LLM_MODEL(GEMINI_2_5_FLASH_LITE);
VELKOR_LLM_MODEL(OR_GEMINI_2_5_FLASH_LITE);
// Same id and prices as GEMINI_2_5_FLASH_LITE; only the AUTOMATIC thinking budget sets it apart,
// so from_id() returns the plain member for both.
VELKOR_LLM_MODEL(GEMINI_2_5_FLASH_LITE_THINKING);
VELKOR_LLM_MODEL(OR_GEMINI_2_5_FLASH_LITE_THINKING);
VELKOR_LLM_MODEL(GEMINI_2_5_FLASH);
VELKOR_LLM_MODEL(OR_GEMINI_2_5_FLASH);
VELKOR_LLM_MODEL(GEMINI_2_5_PRO);
VELKOR_LLM_MODEL(OR_GEMINI_2_5_PRO);
// The only Claude rows with reasoning switched off are this one and its OpenRouter counterpart;
// the Sonnet and Opus rows rely on the default of true.
VELKOR_LLM_MODEL(CLAUDE_3_5_HAIKU);
VELKOR_LLM_MODEL(OR_CLAUDE_3_5_HAIKU);
VELKOR_LLM_MODEL(CLAUDE_SONNET_4);
VELKOR_LLM_MODEL(OR_CLAUDE_SONNET_4);
VELKOR_LLM_MODEL(CLAUDE_OPUS_4);
// The dearest member: base prices 15 and 75 become about 18.90 and 94.50, against about 18 and 90
// for CLAUDE_OPUS_4.
VELKOR_LLM_MODEL(OR_CLAUDE_OPUS_4);
VELKOR_LLM_MODEL(GROK_CODE_FAST);
// The OpenRouter id ends in "-1", which the direct id "grok-code-fast" lacks, so both ids have to
// be kept in the table.
VELKOR_LLM_MODEL(OR_GROK_CODE_FAST);
VELKOR_LLM_MODEL(GROK_3_MINI);
VELKOR_LLM_MODEL(OR_GROK_3_MINI);
VELKOR_LLM_MODEL(GROK_4);
VELKOR_LLM_MODEL(OR_GROK_4);
#undef VELKOR_LLM_MODEL

}  // namespace velkor::enums

// Models key hash tables too, like the other members.
template <>
struct std::hash<velkor::enums::LlmModel>
    : velkor::enums::detail::EnumHash<velkor::enums::LlmModel> {};

// Covers every field, so equal records hash alike.
template <>
struct std::hash<velkor::enums::LlmModelMap> {
  // Must stay consistent with the record's operator==: a field compared there but not hashed only
  // causes more collisions, while hashing something that equality ignores would break lookups.
  // std::hash values are only stable within one run of the program, so the result must not be
  // stored.
  std::size_t operator()(const velkor::enums::LlmModelMap& m) const noexcept;
};
