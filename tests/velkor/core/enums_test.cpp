/*
 * Checks the enumeration types at two stages. Static assertions fix what the compiler must refuse
 * or allow, such as comparing a member with its raw value. The tests then compare each listed
 * enumeration with a literal table through one shared helper, and go on to the lookups, the error
 * texts and hashing. Exact lookup by member name and the looser family lookup are tested apart
 * because they differ in case handling and in the error they raise.
 */
#include "velkor/core/model_catalogue.hpp"

#include <gtest/gtest.h>

#include <concepts>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/runtime/errors.hpp"

namespace velkor::enums {
namespace {

using platform::runtime::KeyError;
using platform::runtime::ValueError;

// A member never equals its value, nor a member of another enumeration.
static_assert(!std::equality_comparable_with<LlmFamily, std::string_view>);
static_assert(!std::equality_comparable_with<LlmFamily, const char*>);
static_assert(!std::equality_comparable_with<ThinkingLevel, int>);
static_assert(!std::equality_comparable_with<GeminiThinkingBudget, int>);
static_assert(!std::equality_comparable_with<InputMode, LlmPurpose>);
static_assert(!std::totally_ordered<LlmModel>);
// An integer can't be turned into a member even by an explicit cast, so code holding a number has
// to look the member up.
static_assert(!std::is_constructible_v<InputMode, int>);
static_assert(!std::is_convertible_v<ThinkingLevel, int>);
// Counterpart to the refusals above: they would also hold for a type with no equality at all, so
// this shows that members of one enumeration do compare.
static_assert(std::equality_comparable<LlmFamily>);
// Records are immutable.
static_assert(!std::is_copy_assignable_v<LlmModelMap>);
static_assert(!std::is_move_assignable_v<LlmModelMap>);
// Members are constants, ready before any code runs.
static_assert(LlmModel::o3.name() == "o3");
static_assert(GeminiThinkingBudget::AUTOMATIC.value() == -1);

// Compares the members of E with the expected rows by position, so declaration order is part of
// what is checked: swapping two members fails even if names and values stay paired. Callers spell
// out V because it can't be deduced from a braced list.
template <class E, class V>
void expect_table(const std::vector<std::pair<std::string, V>>& expected) {
  const auto& members = E::members();
  // Must come before the loop, which indexes members by the positions of expected. On a mismatch
  // it leaves only this helper, and the calling test carries on.
  ASSERT_EQ(members.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Labelled with the index, since the name itself is in doubt here; the value check below can
    // use the expected name.
    EXPECT_EQ(members[i].name(), expected[i].first) << i;
    EXPECT_EQ(members[i].value(), expected[i].second) << expected[i].first;
    // Closes the circle: looking up the listed name has to give back the member found at that
    // position.
    EXPECT_EQ(E::by_name(expected[i].first), members[i]);
  }
}

TEST(Enums, InputModeTable) {
  expect_table<InputMode, int>({{"COMMAND", 1},
                                {"PICKER", 2},
                                {"WAITING_FOR_TEXT", 3},
                                {"WAITING_FOR_GOAL", 4},
                                {"MULTI_LINE", 5},
                                {"CHAT", 6}});
}

TEST(Enums, FirebaseFunctionTable) {
  expect_table<FirebaseFunction, std::string_view>({{"REDEEM_CREDIT_CODE", "redeem_credit_code"},
                                                    {"GET_PAYMENT_DETAILS", "get_payment_details"},
                                                    {"STRIPE_WEBHOOK", "stripe_webhook"},
                                                    {"TAKE_PAYMENT", "take_payment"},
                                                    {"SYNC_EMAILS", "sync_emails"},
                                                    {"ANALYTICS", "analytics"},
                                                    {"OPENAI_PROXY", "openai_proxy"},
                                                    {"GEMINI_PROXY", "gemini_proxy"},
                                                    {"GENERIC_PROXY", "generic_proxy"}});
  // Collects the values to prove them distinct: if two members shared one, the set would end up
  // smaller than the member list.
  std::unordered_set<std::string_view> values;
  for (const auto& m : FirebaseFunction::members()) {
    std::string lower(m.name());
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values. Underscores pass through unchanged, so TAKE_PAYMENT becomes take_payment.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(m.value(), lower);
    values.insert(m.value());
  }
  EXPECT_EQ(values.size(), FirebaseFunction::members().size());
}

TEST(Enums, OpenAIReasoningEffortTable) {
  expect_table<OpenAIReasoningEffort, std::string_view>(
      {{"MINIMAL", "minimal"}, {"LOW", "low"}, {"MEDIUM", "medium"}, {"HIGH", "high"}});
}

TEST(Enums, GeminiThinkingBudgetTable) {
  // The order is that of declaration, not of value: 0 comes before -1.
  expect_table<GeminiThinkingBudget, int>({{"DISABLED", 0}, {"AUTOMATIC", -1}});
}

TEST(Enums, ThinkingLevelTable) {
  expect_table<ThinkingLevel, int>({{"DEFAULT", 1}, {"MORE", 2}, {"FAST", 3}});
}

TEST(Enums, LlmPurposeTable) {
  expect_table<LlmPurpose, int>({{"SUMMARIES", 1},
                                 {"PICK_FILES", 2},
                                 {"QUESTION_GOAL", 3},
                                 {"PLAN_SOLUTION", 4},
                                 {"RESTATE_GOAL", 5},
                                 {"ONE_LINE_GOAL", 6},
                                 {"IMPLEMENT_GOAL", 7},
                                 {"LINT_CHECK", 8},
                                 {"FAILING_TESTS", 9},
                                 {"REPAIR_TESTS", 10},
                                 {"BUILD_CHECK", 11},
                                 {"CHAT", 12}});
}

TEST(Enums, LlmFamilyTable) {
  // Here the value repeats the name, in upper case.
  expect_table<LlmFamily, std::string_view>({{"OPENAI", "OPENAI"},
                                             {"ANTHROPIC", "ANTHROPIC"},
                                             {"XAI", "XAI"},
                                             {"GEMINI", "GEMINI"},
                                             {"QWEN", "QWEN"},
                                             {"OPENROUTER", "OPENROUTER"}});
}

TEST(Enums, ChatMembersAreUnrelated) {
  // The two CHAT members can't be compared directly, because the static assertion on InputMode and
  // LlmPurpose rules that expression out. Their differing values, 6 and 12, are checked instead.
  EXPECT_EQ(InputMode::CHAT.value(), 6);
  EXPECT_EQ(LlmPurpose::CHAT.value(), 12);
  EXPECT_NE(InputMode::CHAT, InputMode::COMMAND);
}

TEST(Enums, QualifiedNames) {
  // The qualified form is the type name, a dot and the member name with its case kept, as the
  // lower-case o in OR_o4_MINI_HIGH shows.
  EXPECT_EQ(LlmFamily::QWEN.qualified_name(), "LlmFamily.QWEN");
  EXPECT_EQ(InputMode::WAITING_FOR_GOAL.qualified_name(), "InputMode.WAITING_FOR_GOAL");
  EXPECT_EQ(LlmModel::OR_o4_MINI_HIGH.qualified_name(), "LlmModel.OR_o4_MINI_HIGH");
  EXPECT_EQ(GeminiThinkingBudget::AUTOMATIC.qualified_name(), "GeminiThinkingBudget.AUTOMATIC");
}

TEST(Enums, ByNameIsExactAndRaisesKeyError) {
  // Near misses for the exact lookup: wrong case, a trailing space, an empty string and a word
  // that is no family. Each gives an empty optional rather than an exception.
  for (const char* name : {"openai", "Openai", "OPENAI ", "", "command"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(LlmFamily::try_by_name(name).has_value());
  }
  try {
    LlmFamily::by_name("mistral");
    // Reached only if the lookup returns; it records a fatal failure and leaves the test.
    FAIL() << "no error";
  } catch (const KeyError& e) {
    // The error text is just the missing key in single quotes, with no further wording.
    EXPECT_STREQ(e.what(), "'mistral'");
  }
  EXPECT_THROW(ThinkingLevel::by_name("default"), KeyError);
  EXPECT_EQ(ThinkingLevel::try_by_name("MORE"), ThinkingLevel::MORE);
  EXPECT_EQ(ThinkingLevel::try_by_name("more"), std::nullopt);
}

TEST(Enums, FromName) {
  // One lookup case: message is read only when family is empty, so rows that succeed leave it
  // blank.
  struct Row {
    std::string text;
    std::optional<LlmFamily> family;
    std::string message;
  };
  // Unlike by_name, from_name ignores case, yet it doesn't trim: " openai" is refused. The message
  // repeats the input untouched, which is why that row expects two spaces after the colon.
  const std::vector<Row> rows = {
      {"openai", LlmFamily::OPENAI, ""},
      {"OpenAI", LlmFamily::OPENAI, ""},
      {"OPENAI", LlmFamily::OPENAI, ""},
      {"OpenRouter", LlmFamily::OPENROUTER, ""},
      {"qwen", LlmFamily::QWEN, ""},
      {"openaı", LlmFamily::OPENAI, ""},  // U+0131 upper-cases to I
      {"mistral", std::nullopt, "Unknown LLM family: mistral"},
      {" openai", std::nullopt, "Unknown LLM family:  openai"},
      {"", std::nullopt, "Unknown LLM family: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    if (row.family) {
      EXPECT_EQ(LlmFamily::from_name(row.text), *row.family);
      continue;
    }
    try {
      LlmFamily::from_name(row.text);
      // Non-fatal on purpose of the loop: the remaining rows still run after one fails.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.kind()), "ValueError");
      EXPECT_EQ(e.what(), row.message);
    }
  }
}

TEST(Enums, MembersHash) {
  // The two iterators come from separate members() calls, so this relies on both calls referring
  // to the same container.
  std::unordered_set<LlmPurpose> purposes(LlmPurpose::members().begin(),
                                          LlmPurpose::members().end());
  EXPECT_EQ(purposes.size(), 12u);
  EXPECT_TRUE(purposes.contains(LlmPurpose::CHAT));
  // The duplicate collapses only if equal members also hash alike, which a set of distinct members
  // wouldn't show.
  std::unordered_set<ThinkingLevel> levels{ThinkingLevel::DEFAULT, ThinkingLevel::DEFAULT};
  EXPECT_EQ(levels.size(), 1u);
}

}  // namespace
}  // namespace velkor::enums
