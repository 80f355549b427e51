/*
 * Holds the model catalogue to a hand-written table of 50 rows, matched by position, so order
 * counts as much as content. Expected prices are worked out from the table's base prices and the
 * two markup constants. Separate tests pin those constants and some finished prices as literals,
 * so a changed constant cannot pass by moving both sides at once. The remaining tests check how
 * neighbouring rows relate, that records stay distinct under equality and hashing, and that lookup
 * by name and by id is exact.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/runtime/errors.hpp"
#include "velkor/core/model_catalogue.hpp"

namespace velkor::enums {
namespace {

using platform::runtime::KeyError;
using platform::runtime::ValueError;

// Tries 1 to 17 significant digits and returns the first text that parses back to the same double.
// 17 digits are enough for any finite double, so the loop ends with a faithful form: 1.2 stops at
// two digits, while 1.7999999999999998 needs all 17.
std::string shortest(double d) {
  // The longest result is a sign, 17 digits, a point and an exponent such as e-308: 24 characters
  // and the terminator, which fits.
  char buf[32];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

// Doubles compare with ==; a failure shows the shortest round-trip forms.
#define EXPECT_SAME_DOUBLE(actual, expected) \
  EXPECT_TRUE((actual) == (expected)) << shortest(actual) << " != " << shortest(expected)

// Expected values for one catalogue entry. The rows below fill it by position, so a change in
// field order has to be carried through the whole table.
struct Row {
  const char* name;
  const char* id;
  LlmFamily family;
  double base_in;
  double base_out;
  bool reasoning;
  // Holds a member name, not an id. It may point at the plain model instead of the matching
  // variant: OR_o4_MINI_HIGH names o4_MINI, but OR_GPT_5_MINI_HIGH names GPT_5_MINI_HIGH.
  std::optional<std::string_view> replica_of;
  // Empty means no effort is set, which is a different value from any listed effort. It separates
  // rows that share an id, such as o4_MINI and o4_MINI_HIGH.
  std::optional<OpenAIReasoningEffort> effort;
  std::optional<GeminiThinkingBudget> budget;
};

const auto OA = LlmFamily::OPENAI;
const auto ORT = LlmFamily::OPENROUTER;
const auto GE = LlmFamily::GEMINI;
const auto AN = LlmFamily::ANTHROPIC;
const auto XA = LlmFamily::XAI;
const auto HIGH = OpenAIReasoningEffort::HIGH;
const auto LOW = OpenAIReasoningEffort::LOW;
const auto MINIMAL = OpenAIReasoningEffort::MINIMAL;
const auto AUTO = GeminiThinkingBudget::AUTOMATIC;
// nullopt converts to all three optional types in Row, so one name serves the replica, effort and
// budget columns.
constexpr auto NONE = std::nullopt;

// The catalogue as published: base prices before markups.
const std::vector<Row> CATALOGUE = {
    {"GPT_4o_MINI", "gpt-4o-mini", OA, 0.15, 0.6, false, NONE, NONE, NONE},
    {"OR_GPT_4o_MINI", "openai/gpt-4o-mini", ORT, 0.15, 0.6, false, "GPT_4o_MINI", NONE, NONE},
    {"GPT_4o", "gpt-4o", OA, 2.5, 10, false, NONE, NONE, NONE},
    {"OR_GPT_4o", "openai/gpt-4o", ORT, 2.5, 10, false, "GPT_4o", NONE, NONE},
    {"GPT_4_1_MINI", "gpt-4.1-mini", OA, 0.4, 1.6, false, NONE, NONE, NONE},
    {"OR_GPT_4_1_MINI", "openai/gpt-4.1-mini", ORT, 0.4, 1.6, false, "GPT_4_1_MINI", NONE, NONE},
    {"GPT_4_1", "gpt-4.1", OA, 2, 8, false, NONE, NONE, NONE},
    {"OR_GPT_4_1", "openai/gpt-4.1", ORT, 2, 8, false, "GPT_4_1", NONE, NONE},
    {"o4_MINI", "o4-mini", OA, 1.1, 4.4, true, NONE, NONE, NONE},
    {"OR_o4_MINI", "openai/o4-mini", ORT, 1.1, 4.4, true, "o4_MINI", NONE, NONE},
    {"o4_MINI_HIGH", "o4-mini", OA, 1.1, 4.4, true, NONE, HIGH, NONE},
    {"OR_o4_MINI_HIGH", "openai/o4-mini", ORT, 1.1, 4.4, true, "o4_MINI", HIGH, NONE},
    {"CODEX_MINI", "codex-mini-latest", OA, 1.5, 6, true, NONE, NONE, NONE},
    {"OR_CODEX_MINI", "openai/codex-mini", ORT, 1.5, 6, true, "CODEX_MINI", NONE, NONE},
    {"CODEX_MINI_HIGH", "codex-mini-latest", OA, 1.5, 6, true, NONE, HIGH, NONE},
    {"OR_CODEX_MINI_HIGH", "openai/codex-mini", ORT, 1.5, 6, true, "CODEX_MINI", HIGH, NONE},
    {"o3", "o3", OA, 2, 8, true, NONE, NONE, NONE},
    {"o3_HIGH", "o3", OA, 2, 8, true, NONE, HIGH, NONE},
    {"GPT_5", "gpt-5", OA, 1.25, 10, true, NONE, NONE, NONE},
    {"OR_GPT_5", "openai/gpt-5", ORT, 1.25, 10, true, "GPT_5", NONE, NONE},
    {"GPT_5_MINI", "gpt-5-mini", OA, 0.25, 2, true, NONE, NONE, NONE},
    {"OR_GPT_5_MINI", "openai/gpt-5-mini", ORT, 0.25, 2, true, "GPT_5_MINI", NONE, NONE},
    {"GPT_5_MINI_HIGH", "gpt-5-mini", OA, 0.25, 2, true, NONE, HIGH, NONE},
    {"OR_GPT_5_MINI_HIGH", "openai/gpt-5-mini", ORT, 0.25, 2, true, "GPT_5_MINI_HIGH", HIGH, NONE},
    {"GPT_5_MINI_LOW", "gpt-5-mini", OA, 0.25, 2, true, NONE, LOW, NONE},
    {"OR_GPT_5_MINI_LOW", "openai/gpt-5-mini", ORT, 0.25, 2, true, "GPT_5_MINI_LOW", LOW, NONE},
    {"GPT_5_MINI_MINIMAL", "gpt-5-mini", OA, 0.25, 2, true, NONE, MINIMAL, NONE},
    {"OR_GPT_5_MINI_MINIMAL", "openai/gpt-5-mini", ORT, 0.25, 2, true, "GPT_5_MINI_MINIMAL",
     MINIMAL, NONE},
    {"GPT_5_NANO", "gpt-5-nano", OA, 0.05, 0.4, true, NONE, NONE, NONE},
    {"OR_GPT_5_NANO", "openai/gpt-5-nano", ORT, 0.05, 0.4, true, "GPT_5_NANO", NONE, NONE},
    {"GEMINI_2_5_FLASH_LITE", "gemini-2.5-flash-lite-preview-06-17", GE, 0.1, 0.4, true, NONE, NONE,
     NONE},
    {"OR_GEMINI_2_5_FLASH_LITE", "google/gemini-2.5-flash-lite-preview-06-17", ORT, 0.1, 0.4, true,
     "GEMINI_2_5_FLASH_LITE", NONE, NONE},
    {"GEMINI_2_5_FLASH_LITE_THINKING", "gemini-2.5-flash-lite-preview-06-17", GE, 0.1, 0.4, true,
     NONE, NONE, AUTO},
    {"OR_GEMINI_2_5_FLASH_LITE_THINKING", "google/gemini-2.5-flash-lite-preview-06-17", ORT, 0.1,
     0.4, true, "GEMINI_2_5_FLASH_LITE", NONE, AUTO},
    {"GEMINI_2_5_FLASH", "gemini-2.5-flash", GE, 0.3, 2.5, true, NONE, NONE, NONE},
    {"OR_GEMINI_2_5_FLASH", "google/gemini-2.5-flash", ORT, 0.3, 2.5, true, "GEMINI_2_5_FLASH",
     NONE, NONE},
    {"GEMINI_2_5_PRO", "gemini-2.5-pro", GE, 2.5, 15, true, NONE, NONE, NONE},
    {"OR_GEMINI_2_5_PRO", "google/gemini-2.5-pro", ORT, 2.5, 15, true, "GEMINI_2_5_PRO", NONE,
     NONE},
    {"CLAUDE_3_5_HAIKU", "claude-3-5-haiku-20241022", AN, 0.8, 4, false, NONE, NONE, NONE},
    {"OR_CLAUDE_3_5_HAIKU", "anthropic/claude-3.5-haiku", ORT, 0.8, 4, false, "CLAUDE_3_5_HAIKU",
     NONE, NONE},
    {"CLAUDE_SONNET_4", "claude-sonnet-4-20250514", AN, 3, 15, true, NONE, NONE, NONE},
    {"OR_CLAUDE_SONNET_4", "anthropic/claude-sonnet-4", ORT, 3, 15, true, "CLAUDE_SONNET_4", NONE,
     NONE},
    {"CLAUDE_OPUS_4", "claude-opus-4-20250514", AN, 15, 75, true, NONE, NONE, NONE},
    {"OR_CLAUDE_OPUS_4", "anthropic/claude-opus-4", ORT, 15, 75, true, "CLAUDE_OPUS_4", NONE, NONE},
    {"GROK_CODE_FAST", "grok-code-fast", XA, 0.2, 1.5, true, NONE, NONE, NONE},
    {"OR_GROK_CODE_FAST", "x-ai/grok-code-fast-1", ORT, 0.2, 1.5, true, "GROK_CODE_FAST", NONE,
     NONE},
    {"GROK_3_MINI", "grok-3-mini", XA, 0.3, 0.5, true, NONE, NONE, NONE},
    {"OR_GROK_3_MINI", "x-ai/grok-3-mini", ORT, 0.3, 0.5, true, "GROK_3_MINI", NONE, NONE},
    {"GROK_4", "grok-4", XA, 6, 30, true, NONE, NONE, NONE},
    {"OR_GROK_4", "x-ai/grok-4", ORT, 6, 30, true, "GROK_4", NONE, NONE},
};

// Walks table and catalogue in step by index. A model added in the middle must therefore be added
// at the same place in the table, and both counts raised.
TEST(LlmModel, CatalogueInOrder) {
  const auto& members = LlmModel::members();
  // These are fatal assertions because the loop indexes members by the table's size; a shorter
  // catalogue would be read past its end.
  ASSERT_EQ(members.size(), 50u);
  ASSERT_EQ(CATALOGUE.size(), 50u);
  for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
    const Row& row = CATALOGUE[i];
    const LlmModel m = members[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(m.name(), row.name);
    // Ties lookup by name to position: the name must lead back to the very member found at this
    // index.
    EXPECT_EQ(LlmModel::by_name(row.name), m);
    EXPECT_EQ(m.id(), row.id);
    EXPECT_EQ(m.family(), row.family);
    EXPECT_EQ(m.reasoning(), row.reasoning);
    EXPECT_EQ(m.replica_of(), row.replica_of);
    EXPECT_EQ(m.openai_reasoning_effort(), row.effort);
    EXPECT_EQ(m.gemini_thinking_budget(), row.budget);
    // Expected empty on all rows, the OpenRouter ones included.
    EXPECT_EQ(m.openrouter_provider(), std::nullopt);
    // Two roundings for OpenRouter rows: (base x 1.2) x 1.05.
    const double markup_in = row.base_in * VELKOR_MARKUP;
    // The order of the products matters because each one rounds. For CODEX_MINI, 1.5 x 1.2 gives
    // 1.7999999999999998, and the OpenRouter row multiplies that result by 1.05; a single factor
    // of 1.26 may round to a neighbouring double.
    const double markup_out = row.base_out * VELKOR_MARKUP;
    const bool openrouter = row.family == LlmFamily::OPENROUTER;
    EXPECT_SAME_DOUBLE(m.input_cost(), openrouter ? markup_in * OPENROUTER_MARKUP : markup_in);
    EXPECT_SAME_DOUBLE(m.output_cost(), openrouter ? markup_out * OPENROUTER_MARKUP : markup_out);
    EXPECT_EQ(m.value().id, m.id());
  }
}

// CatalogueInOrder computes its expectations from these same constants and would follow any change
// to them, so their values are fixed here.
TEST(LlmModel, Multipliers) {
  EXPECT_SAME_DOUBLE(VELKOR_MARKUP, 1.2);
  EXPECT_SAME_DOUBLE(OPENROUTER_MARKUP, 1.05);
}

// Compares finished prices with literals, independent of any arithmetic in the test. Seventeen
// digits are written where fewer would name a different double.
TEST(LlmModel, BitExactPrices) {
  struct Price {
    LlmModel model;
    // Selects which price of the model is compared: true for input_cost, false for output_cost.
    bool input;
    double stored;
  };
  // Example: GPT_4o has an output base of 10, which becomes 12 after the first markup and
  // 12.600000000000001 after the second.
  const std::vector<Price> prices = {
      {LlmModel::CODEX_MINI, true, 1.7999999999999998},
      {LlmModel::OR_CODEX_MINI, true, 1.89},
      {LlmModel::OR_GPT_4o, true, 3.1500000000000004},
      {LlmModel::OR_GPT_4o, false, 12.600000000000001},
      {LlmModel::CLAUDE_OPUS_4, true, 18.0},
      {LlmModel::CLAUDE_OPUS_4, false, 90.0},
      {LlmModel::OR_CLAUDE_OPUS_4, true, 18.900000000000002},
      {LlmModel::OR_CLAUDE_OPUS_4, false, 94.5},
      {LlmModel::GROK_4, true, 7.199999999999999},
      {LlmModel::OR_GROK_4, false, 37.800000000000004},
  };
  for (const Price& p : prices) {
    SCOPED_TRACE(std::string(p.model.name()) + (p.input ? " input" : " output"));
    EXPECT_SAME_DOUBLE(p.input ? p.model.input_cost() : p.model.output_cost(), p.stored);
  }
}

// Relies on the catalogue's layout: an OpenRouter row stands directly after the direct row it
// mirrors. Placing another model between the two breaks the name, price and setting checks
// together.
TEST(LlmModel, OpenRouterRowsFollowTheirTwin) {
  const auto& members = LlmModel::members();
  std::size_t openrouter_rows = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const LlmModel m = members[i];
    if (m.family() != LlmFamily::OPENROUTER) {
      EXPECT_EQ(m.replica_of(), std::nullopt) << m.name();
      continue;
    }
    ++openrouter_rows;
    // Index 0 has no predecessor, and i - 1 would wrap around to a huge unsigned value.
    ASSERT_GT(i, 0u);
    const LlmModel twin = members[i - 1];  // the preceding row, not the one replica_of names
    SCOPED_TRACE(m.name());
    EXPECT_EQ(m.name(), "OR_" + std::string(twin.name()));
    // The twin's cost already carries the 1.2 markup, so one more product by 1.05 repeats the same
    // two roundings and exact equality can be demanded.
    EXPECT_SAME_DOUBLE(m.input_cost(), twin.input_cost() * 1.05);
    EXPECT_SAME_DOUBLE(m.output_cost(), twin.output_cost() * 1.05);
    EXPECT_EQ(m.reasoning(), twin.reasoning());
    EXPECT_EQ(m.openai_reasoning_effort(), twin.openai_reasoning_effort());
    EXPECT_EQ(m.gemini_thinking_budget(), twin.gemini_thinking_budget());
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(m.replica_of().has_value());
    // The named replica need not be the twin: the row before OR_o4_MINI_HIGH is o4_MINI_HIGH, yet
    // its replica is o4_MINI. Hence only the family is compared, along with the rule that a
    // replica is never itself an OpenRouter row.
    const LlmModel replica = LlmModel::by_name(*m.replica_of());
    EXPECT_NE(replica.family(), LlmFamily::OPENROUTER);
    EXPECT_EQ(replica.family(), twin.family());
  }
  // 24 pairs make 48 rows; the other two are o3 and o3_HIGH, which have no OpenRouter row.
  EXPECT_EQ(openrouter_rows, 24u);
}

// Collects names in catalogue order, so the expected list is sensitive to order too. The views are
// used after the loop, which requires name() to refer to storage that outlives it.
TEST(LlmModel, TenRowsDoNotReason) {
  std::vector<std::string_view> plain;
  for (const LlmModel& m : LlmModel::members()) {
    if (!m.reasoning()) plain.push_back(m.name());
  }
  EXPECT_EQ(plain, (std::vector<std::string_view>{"GPT_4o_MINI", "OR_GPT_4o_MINI", "GPT_4o",
                                                  "OR_GPT_4o", "GPT_4_1_MINI", "OR_GPT_4_1_MINI",
                                                  "GPT_4_1", "OR_GPT_4_1", "CLAUDE_3_5_HAIKU",
                                                  "OR_CLAUDE_3_5_HAIKU"}));
}

// Compares all 1225 pairs directly, then repeats the check through hash sets. Variants make this
// strict: o4_MINI and o4_MINI_HIGH agree in id, family and prices, so equality has to take the
// effort into account.
TEST(LlmModel, RecordsAreDistinct) {
  std::unordered_set<LlmModelMap> records;
  std::unordered_set<LlmModel> members;
  const auto& all = LlmModel::members();
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      EXPECT_FALSE(all[i].value() == all[j].value()) << all[i].name() << " " << all[j].name();
    }
    records.insert(all[i].value());
    members.insert(all[i]);
  }
  // A set drops equal entries, so a full count of 50 shows that hashing and equality together
  // merge no two members.
  EXPECT_EQ(records.size(), 50u);
  EXPECT_EQ(members.size(), 50u);
  // Equal records hash alike.
  const LlmModelMap copy = LlmModel::o3.value();
  // The copy is a separate object, so a hash built from its address instead of its contents would
  // fail here.
  EXPECT_EQ(std::hash<LlmModelMap>{}(copy), std::hash<LlmModelMap>{}(LlmModel::o3.value()));
}

// Several rows can carry one id, and lookup must then give the earliest of them. For example
// gpt-5-mini belongs to the plain, HIGH, LOW and MINIMAL rows and resolves to GPT_5_MINI.
TEST(LlmModel, FromId) {
  const std::vector<std::pair<std::string, LlmModel>> rows = {
      {"o4-mini", LlmModel::o4_MINI},
      {"openai/o4-mini", LlmModel::OR_o4_MINI},
      {"codex-mini-latest", LlmModel::CODEX_MINI},
      {"openai/codex-mini", LlmModel::OR_CODEX_MINI},
      {"o3", LlmModel::o3},
      {"gpt-5-mini", LlmModel::GPT_5_MINI},
      {"openai/gpt-5-mini", LlmModel::OR_GPT_5_MINI},
      {"gemini-2.5-flash-lite-preview-06-17", LlmModel::GEMINI_2_5_FLASH_LITE},
      {"google/gemini-2.5-flash-lite-preview-06-17", LlmModel::OR_GEMINI_2_5_FLASH_LITE},
      {"x-ai/grok-4", LlmModel::OR_GROK_4},
      {"gpt-4o-mini", LlmModel::GPT_4o_MINI},
  };
  for (const auto& [id, model] : rows) EXPECT_EQ(LlmModel::from_id(id), model) << id;
}

// Ids match exactly: wrong case, a member name in place of an id, empty text and a leading space
// are all refused, with the input repeated unchanged in the message.
TEST(LlmModel, FromIdFailures) {
  for (const std::string id : {"GPT-4O", "GPT_4o", "", " o3"}) {
    SCOPED_TRACE(id);
    try {
      LlmModel::from_id(id);
      // Non-fatal, so the remaining ids are still tried.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), "Unknown LLM model: " + id);
    }
  }
}

// Member names mix cases, as in GPT_4o and o3, and by_name must not fold them: a capital O in
// place of the small one is a KeyError.
TEST(LlmModel, NamesKeepTheirCase) {
  EXPECT_THROW(LlmModel::by_name("GPT_4O_MINI"), KeyError);
  EXPECT_THROW(LlmModel::by_name("O3"), KeyError);
  EXPECT_THROW(LlmModel::by_name("O4_MINI_HIGH"), KeyError);
  EXPECT_EQ(LlmModel::by_name("o4_MINI_HIGH"), LlmModel::o4_MINI_HIGH);
}

}  // namespace
}  // namespace velkor::enums
