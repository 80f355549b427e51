#pragma once
// Which models a request tries and in which order, token counting for OpenAI encodings, prompt
// sanitising per provider, prices and the session's usage counters.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velkor/core/model_catalogue.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::env {
class UsageCounters;
}

namespace velkor::ai::llm {

using enums::LlmModel;
using ModelList = std::vector<LlmModel>;
using ModelArray = std::array<LlmModel, 8>;

inline constexpr ModelArray DEFAULT_MODELS = {
    LlmModel::GPT_5_MINI_HIGH,     LlmModel::OR_GPT_5_MINI_HIGH, LlmModel::OR_GEMINI_2_5_FLASH,
    LlmModel::GEMINI_2_5_FLASH,    LlmModel::OR_GROK_3_MINI,     LlmModel::GROK_3_MINI,
    LlmModel::OR_CLAUDE_3_5_HAIKU, LlmModel::CLAUDE_3_5_HAIKU};
inline constexpr ModelArray CODING_DEFAULT = {
    LlmModel::GPT_5_MINI_HIGH,    LlmModel::OR_GPT_5_MINI_HIGH, LlmModel::OR_GEMINI_2_5_FLASH,
    LlmModel::GEMINI_2_5_FLASH,   LlmModel::OR_GROK_CODE_FAST,  LlmModel::GROK_CODE_FAST,
    LlmModel::OR_CLAUDE_SONNET_4, LlmModel::CLAUDE_SONNET_4};
inline constexpr ModelArray CODING_FAST = {LlmModel::GPT_5_MINI,
                                           LlmModel::OR_GPT_5_MINI,
                                           LlmModel::OR_GROK_3_MINI,
                                           LlmModel::GROK_3_MINI,
                                           LlmModel::OR_CLAUDE_3_5_HAIKU,
                                           LlmModel::CLAUDE_3_5_HAIKU,
                                           LlmModel::OR_GEMINI_2_5_FLASH_LITE_THINKING,
                                           LlmModel::GEMINI_2_5_FLASH_LITE_THINKING};
inline constexpr ModelArray CODING_MORE = {
    LlmModel::GPT_5,     LlmModel::OR_GPT_5, LlmModel::OR_GEMINI_2_5_PRO, LlmModel::GEMINI_2_5_PRO,
    LlmModel::OR_GROK_4, LlmModel::GROK_4,   LlmModel::OR_CLAUDE_OPUS_4,  LlmModel::CLAUDE_OPUS_4};

// One purpose's entry: the list per thinking level, absent where the purpose has none.
class PurposeEntry {
 public:
  PurposeEntry(std::vector<std::pair<enums::ThinkingLevel, const ModelArray*>> levels)
      : levels_(std::move(levels)) {}
  const ModelArray* find(enums::ThinkingLevel level) const {
    for (const auto& [l, list] : levels_)
      if (l == level) return list;
    return nullptr;
  }
  const std::vector<std::pair<enums::ThinkingLevel, const ModelArray*>>& levels() const {
    return levels_;
  }

 private:
  std::vector<std::pair<enums::ThinkingLevel, const ModelArray*>> levels_;
};

class PurposeMap {
 public:
  PurposeMap(std::vector<std::pair<enums::LlmPurpose, PurposeEntry>> entries)
      : entries_(std::move(entries)) {}
  const PurposeEntry* find(enums::LlmPurpose purpose) const {
    for (const auto& [p, entry] : entries_)
      if (p == purpose) return &entry;
    return nullptr;
  }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<enums::LlmPurpose, PurposeEntry>> entries_;
};

// Built on first use, immutable afterwards; safe to read from any thread.
const PurposeMap& PURPOSE_THINKING_MODEL_MAP();

// A preferred family: none, a member, or its name as text in any case.
class FamilyArg {
 public:
  FamilyArg() = default;
  FamilyArg(std::nullopt_t) {}
  FamilyArg(enums::LlmFamily f) : value_(f) {}
  FamilyArg(std::optional<enums::LlmFamily> f) {
    if (f) value_ = *f;
  }
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  FamilyArg(const S& s) : value_(std::string(std::string_view(s))) {}
  const std::variant<std::monostate, enums::LlmFamily, std::string>& value() const {
    return value_;
  }

 private:
  std::variant<std::monostate, enums::LlmFamily, std::string> value_;
};

// The models to try, in order, for a purpose and thinking level, with the preferred family's
// models (direct and OpenRouter copies) moved to the front. Never raises; an unknown family text
// logs a warning and keeps the table order.
ModelList get_llm_models(
    enums::LlmPurpose purpose,
    std::optional<enums::ThinkingLevel> thinking = enums::ThinkingLevel::DEFAULT,
    FamilyArg llm_family = {});

inline constexpr std::string_view DEFAULT_TOKEN_MODEL = "gpt-4o";

// Tokens of `text` for an OpenAI model (unknown names count as "gpt-4o"), after
// sanitise_text_for_openai. A special-token text that the removal forms raises ValueError.
// Counted in steps: memory is linear in the text's longest pre-tokenisation piece, not in the
// text.
std::int64_t count_tokens(std::string_view text, std::string_view model = DEFAULT_TOKEN_MODEL);
// Tokens of a file's text: undecodable bytes dropped, line ends read as "\n". FileError when it
// cannot be read (a directory, FIFO or device is refused, never waited on). The file is read and
// counted in steps, never whole. Blocking: call it off the event loop.
std::int64_t count_file_tokens(const std::string& filename,
                               std::string_view model = DEFAULT_TOKEN_MODEL);
// count_file_tokens of a file whose bytes are already in memory.
std::int64_t count_file_bytes_tokens(std::string_view bytes,
                                     std::string_view model = DEFAULT_TOKEN_MODEL);
// The text without the encoding's special-token texts, each removed in one pass, in ascending id.
std::string sanitise_text_for_openai(std::string_view text,
                                     std::string_view model = DEFAULT_TOKEN_MODEL);
// The text without NUL characters.
std::string sanitise_text_for_gemini(std::string_view text);
// The text without role tags and tag-like runs.
std::string sanitise_text_for_claude(std::string_view text);

// Dollars for the token counts at the model's prices (per million tokens). A model id resolves to
// the first catalogue member with it; ValueError "Unknown LLM model: <id>" otherwise.
double calculate_cost(std::string_view model, std::int64_t input_tokens,
                      std::int64_t output_tokens);
double calculate_cost(LlmModel model, std::int64_t input_tokens, std::int64_t output_tokens);

// Adds a usage record's input_tokens, output_tokens and cost to the application's counters, in
// that order. KeyError for a missing key (after the earlier additions), ValueError for a value of
// the wrong kind or a record that is no object. Event-loop thread only.
void update_session_usage(env::UsageCounters& counters, const nlohmann::ordered_json& usage);

namespace detail {
using MemberResolver = std::function<std::optional<LlmModel>(std::string_view)>;
// get_llm_models over the given table and member-name resolver (tests reach the paths that the
// real tables cannot).
ModelList select_models(const PurposeMap& table, const ModelArray& fallback,
                        const MemberResolver& resolve, std::optional<enums::LlmPurpose> purpose,
                        std::optional<enums::ThinkingLevel> thinking, const FamilyArg& llm_family);
}  // namespace detail

}  // namespace velkor::ai::llm
