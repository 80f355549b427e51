// Model tables and selection, token counting, sanitising, prices and session usage.

#include "velkor/ai/llm.hpp"

#include <cmath>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"
#include "platform/tokens/tokens.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/model_catalogue.hpp"

namespace velkor::ai::llm {

namespace text = platform::text;
namespace tokens = platform::tokens;
namespace runtime = platform::runtime;
namespace logging = platform::runtime::logging;
using enums::LlmFamily;
using enums::LlmPurpose;
using enums::ThinkingLevel;

namespace {

// The purposes' own lists: each a list of its own, also where its members equal another's.
constexpr ModelArray SUMMARIES_DEFAULT = {LlmModel::OR_GEMINI_2_5_FLASH_LITE,
                                          LlmModel::GEMINI_2_5_FLASH_LITE,
                                          LlmModel::GPT_5_NANO,
                                          LlmModel::OR_GPT_5_NANO,
                                          LlmModel::OR_GROK_3_MINI,
                                          LlmModel::GROK_3_MINI,
                                          LlmModel::OR_CLAUDE_3_5_HAIKU,
                                          LlmModel::CLAUDE_3_5_HAIKU};
constexpr ModelArray PICK_FILES_DEFAULT = {
    LlmModel::OR_GEMINI_2_5_FLASH, LlmModel::GEMINI_2_5_FLASH, LlmModel::GPT_5_MINI,
    LlmModel::OR_GPT_5_MINI,       LlmModel::OR_GROK_3_MINI,   LlmModel::GROK_3_MINI,
    LlmModel::OR_CLAUDE_SONNET_4,  LlmModel::CLAUDE_SONNET_4};
constexpr ModelArray QUESTION_GOAL_DEFAULT = {
    LlmModel::GPT_5_MINI,          LlmModel::OR_GPT_5_MINI,   LlmModel::OR_GEMINI_2_5_FLASH,
    LlmModel::GEMINI_2_5_FLASH,    LlmModel::OR_GROK_3_MINI,  LlmModel::GROK_3_MINI,
    LlmModel::OR_CLAUDE_3_5_HAIKU, LlmModel::CLAUDE_3_5_HAIKU};
constexpr ModelArray RESTATE_GOAL_DEFAULT = {LlmModel::GPT_5_NANO,
                                             LlmModel::OR_GPT_5_NANO,
                                             LlmModel::OR_GEMINI_2_5_FLASH_LITE,
                                             LlmModel::GEMINI_2_5_FLASH_LITE,
                                             LlmModel::OR_GROK_3_MINI,
                                             LlmModel::GROK_3_MINI,
                                             LlmModel::OR_CLAUDE_3_5_HAIKU,
                                             LlmModel::CLAUDE_3_5_HAIKU};
// The copies are made by value at compile time: an edit to a CODING list changes planning too, yet
// each constant can be given members of its own without touching the other purposes.
constexpr ModelArray PLAN_SOLUTION_DEFAULT = CODING_DEFAULT;
constexpr ModelArray PLAN_SOLUTION_MORE = CODING_MORE;
constexpr ModelArray PLAN_SOLUTION_FAST = CODING_FAST;
constexpr ModelArray FAILING_TESTS_DEFAULT = SUMMARIES_DEFAULT;
constexpr ModelArray ONE_LINE_GOAL_DEFAULT = RESTATE_GOAL_DEFAULT;
// Chat has lists for DEFAULT and MORE only, so a FAST request ends up with this one through the
// fallback in select_models.
constexpr ModelArray CHAT_DEFAULT = {LlmModel::OR_GEMINI_2_5_FLASH, LlmModel::GEMINI_2_5_FLASH,
                                     LlmModel::GPT_5_MINI,          LlmModel::OR_GPT_5_MINI,
                                     LlmModel::OR_GROK_3_MINI,      LlmModel::GROK_3_MINI,
                                     LlmModel::OR_CLAUDE_3_5_HAIKU, LlmModel::CLAUDE_3_5_HAIKU};
constexpr ModelArray CHAT_MORE = CODING_MORE;

// True for a model of the family itself and for a replica whose original belongs to it. The
// original is looked up by member name, not by id, and just one step is followed: an original that
// is a replica in turn is judged by its own family. A name that does not resolve logs a warning
// and counts as no match, so the model stays in the list but is not moved forward.
bool counts_as(LlmModel model, LlmFamily family, const detail::MemberResolver& resolve) {
  if (model.family() == family) return true;
  const auto replica = model.replica_of();
  if (!replica) return false;
  if (const auto original = resolve(*replica)) return original->family() == family;
  logging::warning("Replica model {} points to unknown original model: {}", model.id(), *replica);
  return false;
}

// "Look up the encoding for model": any failure falls back to the default model's encoding.
const tokens::Encoding& encoding_for(std::string_view model) {
  try {
    return tokens::encoding_for_model(model);
  } catch (const std::exception&) {
    // This lookup stands outside the try block, so a failure for the default model itself still
    // reaches the caller.
    return tokens::encoding_for_model(DEFAULT_TOKEN_MODEL);
  }
}

// sanitise_text_for_openai's removals over a text that arrives in parts: each special-token text
// removed in one pass of its own, in ascending id (a fixed order where a set's iteration order
// would vary), each pass holding back only what could still begin its text.
class SpecialsRemoval {
 public:
  explicit SpecialsRemoval(const tokens::Encoding& encoding) {
    for (const auto& [special, id] : encoding.special_tokens()) passes_.push_back({special, {}});
  }
  // Appends to `out` the text after the removals that no later part can change.
  void add(std::string_view part, std::string& out) { run(0, part, false, out); }
  // Sends an empty last part through the passes. Each one gives up its carry, and that text still
  // runs through the passes after it.
  void finish(std::string& out) { run(0, {}, true, out); }

 private:
  // Between calls `carry` holds at most one byte less than `special`, the longest tail that could
  // still be the start of an occurrence.
  struct Pass {
    std::string special;
    std::string carry;
  };

  // Runs pass k over the part and hands what it keeps to pass k + 1; past the last pass the text
  // goes to `out`. The order shows in the result: with passes "AB" then "CD", "CABD" becomes "CD"
  // and then nothing, but "ACDB" leaves "AB", because the first pass has already gone by.
  void run(std::size_t k, std::string_view part, bool final, std::string& out) {
    if (k == passes_.size()) {
      out.append(part);
      return;
    }
    Pass& pass = passes_[k];
    pass.carry.append(part);
    const std::string& text = pass.carry;
    // With n = 5 and 7 bytes in the carry, `before` is 2 + 1 = 3: a match starting at 0, 1 or 2
    // fits completely, while bytes 3 to 6 may begin one that the next part completes. In the final
    // run nothing more can come, so the whole text is open to the search.
    const std::size_t n = pass.special.size();
    // An occurrence that starts before `before` lies wholly in what has arrived.
    const std::size_t before = final ? text.size() : text.size() >= n ? text.size() - n + 1 : 0;
    std::string kept;
    std::size_t from = 0;
    // When nothing is found, find returns npos, which is larger than any `before` and ends the
    // loop.
    for (std::size_t at = text.find(pass.special); at < before;
         at = text.find(pass.special, from)) {
      kept.append(text, from, at - from);
      // The search goes on in the original text behind the match, so text joined by a removal is
      // not searched again in this pass: removing "AB" from "AABB" leaves "AB".
      from = at + n;
    }
    // A match may end beyond `before`: in the example above one starting at 2 ends at 7. Without
    // the maximum the unsigned length below would wrap around and the match's tail would stay in
    // the carry.
    const std::size_t upto = std::max(from, before);
    kept.append(text, from, upto - from);
    // `text` is a reference to the carry, so the erase has to come after the last append from it.
    pass.carry.erase(0, upto);
    run(k + 1, kept, final, out);
  }

  std::vector<Pass> passes_;
};

std::string without_specials(std::string_view text, const tokens::Encoding& encoding) {
  // A shortcut for ordinary text. It holds only while every special-token text of the encoding
  // contains "<|"; an encoding with other markers would need a different test.
  if (text.find("<|") == std::string_view::npos) return std::string(text);
  std::string out;
  SpecialsRemoval removal(encoding);
  removal.add(text, out);
  removal.finish(out);
  return out;
}

// count_tokens over a text that arrives in parts, in memory linear in its longest piece: the
// removals, then the count that refuses a special-token text a removal formed. With
// `file_bytes` the parts are a file's bytes, decoded first as count_file_tokens reads them.
class StreamCount {
 public:
  StreamCount(std::string_view model, bool file_bytes)
      : encoding_(encoding_for(model)), removal_(encoding_), counter_(encoding_, true) {
    if (file_bytes) decoder_.emplace();
  }
  void add(std::string_view part) {
    // Without a decoder the part is counted as it is. With one, the decoded text goes through a
    // reused buffer, which must be cleared first or earlier text would be counted twice.
    if (!decoder_) return sanitise_and_count(part);
    text_.clear();
    decoder_->decode(part, text_);
    sanitise_and_count(text_);
  }
  // The stages are emptied in the order the data passes them: the decoder's rest still needs the
  // removals, and the removals' rest still needs counting. In another order, held-back text would
  // miss a stage. Call it once, after the last add.
  std::int64_t finish() {
    if (decoder_) {
      text_.clear();
      decoder_->finish(text_);
      sanitise_and_count(text_);
    }
    sanitised_.clear();
    removal_.finish(sanitised_);
    counter_.add(sanitised_);
    return counter_.finish();
  }

 private:
  void sanitise_and_count(std::string_view text) {
    sanitised_.clear();
    removal_.add(text, sanitised_);
    counter_.add(sanitised_);
  }

  // Declared before `removal_` and `counter_` because members are initialised in declaration order
  // and both are built from it.
  const tokens::Encoding& encoding_;
  std::optional<text::TextFileDecoder> decoder_;
  SpecialsRemoval removal_;
  tokens::TokenCounter counter_;
  // Scratch buffers kept as members so that their capacity is reused from one part to the next;
  // they carry no state between calls.
  std::string text_, sanitised_;
};

// How much of a text in memory, or of a file, each step of a streamed count takes.
constexpr std::size_t COUNT_STEP = 64 * 1024;

// A text in memory counted in steps.
std::int64_t count_in_steps(std::string_view text, std::string_view model, bool file_bytes) {
  StreamCount count(model, file_bytes);
  // A text of 150,000 bytes arrives as 65,536, 65,536 and 18,928. A cut may fall inside a
  // special-token text, which the carry of its pass joins again. An empty text skips the loop and
  // goes straight to finish.
  for (std::size_t at = 0; at < text.size(); at += COUNT_STEP)
    count.add(text.substr(at, COUNT_STEP));
  return count.finish();
}

std::int64_t whole_number(const nlohmann::ordered_json& v, std::string_view key) {
  if (v.is_number_integer()) {
    // is_number_integer is also true for unsigned values, and one above INT64_MAX would turn
    // negative in the conversion, so it is refused first.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw runtime::ValueError(
          fmt::format("usage value of '{}' is out of range: {}", key, v.dump()));
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A float is accepted when it has no fraction: 12.0 gives 12, while 12.5 falls through to the
    // error. The bound lies just under 2^63, about 9.22e18, beyond which the cast would be
    // undefined.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
      return static_cast<std::int64_t>(d);
  }
  throw runtime::ValueError(
      fmt::format("usage value of '{}' is not a whole number: {}", key, v.dump()));
}

}  // namespace

// The entries hold pointers to the lists, not copies, so each list must have static storage, as
// the constants above do. A purpose needs at least a DEFAULT list to avoid the general fallback
// for levels it does not name.
const PurposeMap& PURPOSE_THINKING_MODEL_MAP() {
  // The purposes that write code share the coding lists at every level.
  static const PurposeEntry coding({{ThinkingLevel::DEFAULT, &CODING_DEFAULT},
                                    {ThinkingLevel::MORE, &CODING_MORE},
                                    {ThinkingLevel::FAST, &CODING_FAST}});
  static const PurposeMap map({
      {LlmPurpose::SUMMARIES, PurposeEntry({{ThinkingLevel::DEFAULT, &SUMMARIES_DEFAULT}})},
      {LlmPurpose::PICK_FILES, PurposeEntry({{ThinkingLevel::DEFAULT, &PICK_FILES_DEFAULT}})},
      {LlmPurpose::QUESTION_GOAL, PurposeEntry({{ThinkingLevel::DEFAULT, &QUESTION_GOAL_DEFAULT}})},
      {LlmPurpose::RESTATE_GOAL, PurposeEntry({{ThinkingLevel::DEFAULT, &RESTATE_GOAL_DEFAULT}})},
      {LlmPurpose::PLAN_SOLUTION, PurposeEntry({{ThinkingLevel::DEFAULT, &PLAN_SOLUTION_DEFAULT},
                                                {ThinkingLevel::MORE, &PLAN_SOLUTION_MORE},
                                                {ThinkingLevel::FAST, &PLAN_SOLUTION_FAST}})},
      {LlmPurpose::IMPLEMENT_GOAL, coding},
      {LlmPurpose::FAILING_TESTS, PurposeEntry({{ThinkingLevel::DEFAULT, &FAILING_TESTS_DEFAULT}})},
      {LlmPurpose::REPAIR_TESTS, coding},
      {LlmPurpose::BUILD_CHECK, coding},
      {LlmPurpose::LINT_CHECK, coding},
      {LlmPurpose::ONE_LINE_GOAL, PurposeEntry({{ThinkingLevel::DEFAULT, &ONE_LINE_GOAL_DEFAULT}})},
      {LlmPurpose::CHAT,
       PurposeEntry({{ThinkingLevel::DEFAULT, &CHAT_DEFAULT}, {ThinkingLevel::MORE, &CHAT_MORE}})},
  });
  return map;
}

namespace detail {

// Picks a list first and then reorders a copy of it. Each failed lookup leads to something broader
// instead of an error, and the family preference changes only the order, never which models are in
// the result.
ModelList select_models(const PurposeMap& table, const ModelArray& fallback,
                        const MemberResolver& resolve, std::optional<LlmPurpose> purpose,
                        std::optional<ThinkingLevel> thinking, const FamilyArg& llm_family) {
  const PurposeEntry* entry = purpose ? table.find(*purpose) : nullptr;
  const ModelArray* chosen = nullptr;
  // The requested level comes first, then the purpose's DEFAULT list, then `fallback`. Chat with
  // FAST thus gets CHAT_DEFAULT, and a missing thinking level goes directly to DEFAULT.
  if (entry && thinking) chosen = entry->find(*thinking);
  if (entry && !chosen) chosen = entry->find(ThinkingLevel::DEFAULT);
  if (!chosen) chosen = &fallback;
  ModelList models(chosen->begin(), chosen->end());

  std::optional<LlmFamily> family;
  const auto& v = llm_family.value();
  if (const auto* f = std::get_if<LlmFamily>(&v)) {
    family = *f;
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    // Empty text means no preference and passes without the warning that an unknown name gets.
    if (s->empty()) return models;
    // Member names are in capitals, so "openrouter" is raised to OPENROUTER before the lookup.
    family = LlmFamily::try_by_name(text::upper(*s));
    if (!family) {
      logging::warning("Invalid LLM family specified: {}. Using default model order.", *s);
      return models;
    }
  } else {
    return models;
  }
  // Both groups keep the table's order: if only the second of A, B, C matches, the result is B, A,
  // C. When none or all match, the list comes out unchanged.
  ModelList preferred, others;
  for (const LlmModel m : models)
    (counts_as(m, *family, resolve) ? preferred : others).push_back(m);
  preferred.insert(preferred.end(), others.begin(), others.end());
  return preferred;
}

}  // namespace detail

ModelList get_llm_models(LlmPurpose purpose, std::optional<ThinkingLevel> thinking,
                         FamilyArg llm_family) {
  return detail::select_models(
      PURPOSE_THINKING_MODEL_MAP(), DEFAULT_MODELS,
      [](std::string_view name) { return LlmModel::try_by_name(name); }, purpose, thinking,
      llm_family);
}

std::int64_t count_tokens(std::string_view text, std::string_view model) {
  return count_in_steps(text, model, false);
}

// The file is opened before the encoding is looked up, so an unreadable one fails first. `block`
// is refilled by each read and has to be counted before the next.
std::int64_t count_file_tokens(const std::string& filename, std::string_view model) {
  platform::misc::ReadableFile file(filename);
  StreamCount count(model, true);
  std::string block;
  while (file.read_some(block, COUNT_STEP)) count.add(block);
  return count.finish();
}

// Takes the same decoding path as count_file_tokens, unlike count_tokens, which counts its text
// without decoding.
std::int64_t count_file_bytes_tokens(std::string_view bytes, std::string_view model) {
  return count_in_steps(bytes, model, true);
}

// The result can still contain a special-token text that a later removal joined together; here it
// is returned, whereas count_tokens refuses it.
std::string sanitise_text_for_openai(std::string_view text, std::string_view model) {
  return without_specials(text, encoding_for(model));
}

std::string sanitise_text_for_gemini(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte cannot damage UTF-8, where a zero byte occurs only as the NUL character
  // itself.
  for (const char c : text)
    if (c != '\0') out.push_back(c);
  return out;
}

std::string sanitise_text_for_claude(std::string_view text) {
  // Python's case-insensitive "i" also matches U+0131 and U+0130, which PCRE2's does not.
  static const text::Regex human("<(/)?human>", {.ignore_case = true});
  static const text::Regex assistant("<(/)?ass[i\u0131\u0130]stant>", {.ignore_case = true});
  static const text::Regex system("<(/)?system>", {.ignore_case = true});
  // The lazy match ends at the nearest ">", so anything between angle brackets goes, not just real
  // tags: "1 < 2 and 3 > 2" becomes "1  2".
  static const text::Regex tag("\\n?<.*?>", {.ignore_case = true});
  static const text::Regex closing("\\n?</.*?>", {.ignore_case = true});
  std::string out(text);
  // The order is visible in the output. The role patterns run first and leave a preceding line
  // break alone, while the tag patterns take it along: "\n<human>hi" becomes "\nhi", but "\n<b>hi"
  // becomes "hi".
  for (const text::Regex* re : {&human, &assistant, &system, &tag, &closing})
    out = re->sub("", out);
  return out;
}

// At prices of 2 and 8 per million, 1,000 input and 500 output tokens cost (2,000 + 4,000) /
// 1,000,000 = 0.006.
double calculate_cost(LlmModel model, std::int64_t input_tokens, std::int64_t output_tokens) {
  return (static_cast<double>(input_tokens) * model.input_cost() +
          static_cast<double>(output_tokens) * model.output_cost()) /
         1000000.0;
}

double calculate_cost(std::string_view model, std::int64_t input_tokens,
                      std::int64_t output_tokens) {
  return calculate_cost(LlmModel::from_id(model), input_tokens, output_tokens);
}

// Each value is checked just before it is added, not all of them up front, so an error leaves the
// earlier additions in place: with output_tokens at 2.5 the input tokens are already counted when
// the ValueError is thrown.
void update_session_usage(env::UsageCounters& counters, const nlohmann::ordered_json& usage) {
  if (!usage.is_object())
    throw runtime::ValueError("usage record is not an object: " + usage.dump());
  // Returns a reference into `usage` and throws for a missing key, so a record without a cost is
  // an error and not a cost of zero.
  auto at = [&](const char* key) -> const nlohmann::ordered_json& {
    const auto it = usage.find(key);
    if (it == usage.end()) throw runtime::KeyError(text::repr(key));
    return *it;
  };
  counters.count_input_tokens(whole_number(at("input_tokens"), "input_tokens"));
  counters.count_output_tokens(whole_number(at("output_tokens"), "output_tokens"));
  const auto& cost = at("cost");
  // Unlike the token counts, the cost may have a fraction, and a JSON integer is accepted as well.
  if (!cost.is_number())
    throw runtime::ValueError("usage value of 'cost' is not a number: " + cost.dump());
  counters.count_cost(cost.get<double>());
}

}  // namespace velkor::ai::llm
