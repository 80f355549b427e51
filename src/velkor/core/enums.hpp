/*
 * Builds each enumeration from a constexpr table of names and values. A member stores only its
 * position in that table and reads its name and value back through it, while comparison and
 * hashing use the position alone. The members are declared inside their class and defined after
 * it, where member() looks up each position at compile time. Run-time text goes through
 * try_by_name() or by_name(), which scan the same table, so the table is the one place that
 * decides which names exist.
 */
#pragma once
// The shared vocabulary: the enumerations of the system. The priced model catalogue, which changes
// far more often, is in model_catalogue.hpp.
//
// Every enumeration is a small literal class whose members are constants of the class, listed in a
// name/value table. A member equals only members of its own enumeration: there is no conversion
// from or to its value, so `LlmFamily::OPENAI == "OPENAI"` does not compile.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace velkor::enums {

namespace detail {

// The name is a view, not a copy, so it must refer to text that outlives the table; the tables
// below use string literals.
template <class V>
struct Entry {
  std::string_view name;
  V value;
};

// Raises KeyError carrying the name (its text reads like Python's: the name in quotes).
[[noreturn]] void throw_unknown_name(std::string_view name);

// Small values come back by value, records by reference.
template <class V>
using ValueResult =
    std::conditional_t<std::is_scalar_v<V> || std::is_same_v<V, std::string_view>, V, const V&>;

// The one template behind every enumeration. E lists its members in `E::TABLE` and names itself
// in `E::ENUM_NAME`; members are identified by their position in the table.
template <class E, class V, std::size_t N>
class Enumeration {
 public:
  using Value = V;
  static constexpr std::size_t SIZE = N;

  // E is still incomplete when this base class is instantiated. Reading E::TABLE works because a
  // template's member bodies are instantiated only on use, after E is complete.
  constexpr std::string_view name() const noexcept { return E::TABLE[index_].name; }
  // An int or a string_view comes back as a copy; a record comes back as a reference into the
  // static table, which stays valid for the whole run.
  constexpr ValueResult<V> value() const noexcept { return E::TABLE[index_].value; }
  // "LlmFamily.QWEN": the enumeration's name, a point and the member's name.
  std::string qualified_name() const {
    std::string out(E::ENUM_NAME);
    out += '.';
    out += name();
    return out;
  }
  // The position counts from 0 and is not the value: InputMode::COMMAND has index 0 and value 1.
  constexpr std::size_t index() const noexcept { return index_; }

  // Every member, in definition order.
  static const std::array<E, N>& members() noexcept {
    // Built at compile time and kept inside the function, because a static data member of this
    // type would need E to be complete too early.
    static constexpr std::array<E, N> all = make_all();
    return all;
  }

  // A linear scan that returns the first row with this name. It compares names, not values, and
  // gives nullopt instead of throwing.
  static constexpr std::optional<E> try_by_name(std::string_view text) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
      if (E::TABLE[i].name == text) return E(i);
    }
    return std::nullopt;
  }
  // Exact, case-sensitive; KeyError for a name that is no member.
  static constexpr E by_name(std::string_view text) {
    if (auto m = try_by_name(text)) return *m;
    // Needs no return after it, as the function is noreturn. It is not constexpr either, so an
    // unknown name in a constant expression is a build error rather than a KeyError.
    throw_unknown_name(text);
  }

  // Compares index_, the only data member. Two rows with equal values would still be different
  // members.
  constexpr bool operator==(const Enumeration&) const noexcept = default;

 protected:
  // Does no range check: the callers in this class pass positions below N, and name() and value()
  // rely on that.
  constexpr explicit Enumeration(std::size_t index) noexcept : index_(index) {}

  // Used by the member definitions: a name missing from the table fails the build.
  static consteval E member(std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
      if (E::TABLE[i].name == text) return E(i);
    }
    // Not a run-time exception: member() is consteval, so reaching this throw makes the call
    // invalid and stops the build.
    throw "enumeration member not in its table";
  }

 private:
  static constexpr std::array<E, N> make_all() noexcept {
    // Expands the positions into one initialiser; for GeminiThinkingBudget, with N = 2, it yields
    // {E(0), E(1)}. The array cannot be made first and filled later, since E has no default
    // constructor.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<E, N>{E(I)...};
    }(std::make_index_sequence<N>{});
  }
  // Always below N for members made by this class. It depends on the row order, so inserting a row
  // shifts the index of the rows after it.
  std::size_t index_;
};

// Agrees with operator==, as both use the position: equal members hash equally, and members with
// equal values stay separate keys.
template <class E>
struct EnumHash {
  std::size_t operator()(const E& e) const noexcept { return std::hash<std::size_t>{}(e.index()); }
};

}  // namespace detail

// Declares the boilerplate every enumeration shares; the table and the members stay data. Left
// defined for model_catalogue.hpp.
#define VELKOR_ENUMERATION_BODY(Name, V, N)     \
 private:                                       \
  using Base = detail::Enumeration<Name, V, N>; \
  friend Base;                                  \
  using Base::Base;                             \
                                                \
 public:                                        \
  static constexpr std::string_view ENUM_NAME = #Name

// To add a member, raise the count in the base class, the macro and the table type, then add the
// row, the declaration and the definition. The base and the macro must name the same types and
// count, since the macro spells out the base again.
class InputMode : public detail::Enumeration<InputMode, int, 6> {
  VELKOR_ENUMERATION_BODY(InputMode, int, 6);
  // The count must match the rows: too many rows fail to compile, but too few would leave trailing
  // entries with an empty name.
  static constexpr std::array<detail::Entry<int>, 6> TABLE{{
      {"COMMAND", 1},
      {"PICKER", 2},
      {"WAITING_FOR_TEXT", 3},
      {"WAITING_FOR_GOAL", 4},
      {"MULTI_LINE", 5},
      {"CHAT", 6},
  }};
  // Only const here, because a constexpr static member needs a complete type and the class is
  // still open.
  static const InputMode COMMAND, PICKER, WAITING_FOR_TEXT, WAITING_FOR_GOAL, MULTI_LINE, CHAT;
};
// Inline lets several source files include this definition. member() can be called unqualified,
// though it is protected, because the initialiser of a static member is in the scope of its class.
inline constexpr InputMode InputMode::COMMAND = member("COMMAND");
inline constexpr InputMode InputMode::PICKER = member("PICKER");
inline constexpr InputMode InputMode::WAITING_FOR_TEXT = member("WAITING_FOR_TEXT");
inline constexpr InputMode InputMode::WAITING_FOR_GOAL = member("WAITING_FOR_GOAL");
inline constexpr InputMode InputMode::MULTI_LINE = member("MULTI_LINE");
inline constexpr InputMode InputMode::CHAT = member("CHAT");

// Each value is its name in lower case, but lookups take the name: by_name("TAKE_PAYMENT")
// succeeds and by_name("take_payment") raises KeyError.
class FirebaseFunction : public detail::Enumeration<FirebaseFunction, std::string_view, 9> {
  VELKOR_ENUMERATION_BODY(FirebaseFunction, std::string_view, 9);
  static constexpr std::array<detail::Entry<std::string_view>, 9> TABLE{{
      {"REDEEM_CREDIT_CODE", "redeem_credit_code"},
      {"GET_PAYMENT_DETAILS", "get_payment_details"},
      {"STRIPE_WEBHOOK", "stripe_webhook"},
      {"TAKE_PAYMENT", "take_payment"},
      {"SYNC_EMAILS", "sync_emails"},
      {"ANALYTICS", "analytics"},
      {"OPENAI_PROXY", "openai_proxy"},
      {"GEMINI_PROXY", "gemini_proxy"},
      {"GENERIC_PROXY", "generic_proxy"},
  }};
  static const FirebaseFunction REDEEM_CREDIT_CODE, GET_PAYMENT_DETAILS, STRIPE_WEBHOOK,
      TAKE_PAYMENT, SYNC_EMAILS, ANALYTICS, OPENAI_PROXY, GEMINI_PROXY, GENERIC_PROXY;
};
inline constexpr FirebaseFunction FirebaseFunction::REDEEM_CREDIT_CODE =
    member("REDEEM_CREDIT_CODE");
inline constexpr FirebaseFunction FirebaseFunction::GET_PAYMENT_DETAILS =
    member("GET_PAYMENT_DETAILS");
inline constexpr FirebaseFunction FirebaseFunction::STRIPE_WEBHOOK = member("STRIPE_WEBHOOK");
inline constexpr FirebaseFunction FirebaseFunction::TAKE_PAYMENT = member("TAKE_PAYMENT");
inline constexpr FirebaseFunction FirebaseFunction::SYNC_EMAILS = member("SYNC_EMAILS");
inline constexpr FirebaseFunction FirebaseFunction::ANALYTICS = member("ANALYTICS");
inline constexpr FirebaseFunction FirebaseFunction::OPENAI_PROXY = member("OPENAI_PROXY");
inline constexpr FirebaseFunction FirebaseFunction::GEMINI_PROXY = member("GEMINI_PROXY");
inline constexpr FirebaseFunction FirebaseFunction::GENERIC_PROXY = member("GENERIC_PROXY");

// The rows run from MINIMAL at index 0 to HIGH at index 3. The members have no ordering operators,
// so a comparison of levels would have to go through index().
class OpenAIReasoningEffort
    : public detail::Enumeration<OpenAIReasoningEffort, std::string_view, 4> {
  VELKOR_ENUMERATION_BODY(OpenAIReasoningEffort, std::string_view, 4);
  static constexpr std::array<detail::Entry<std::string_view>, 4> TABLE{{
      {"MINIMAL", "minimal"},
      {"LOW", "low"},
      {"MEDIUM", "medium"},
      {"HIGH", "high"},
  }};
  static const OpenAIReasoningEffort MINIMAL, LOW, MEDIUM, HIGH;
};
inline constexpr OpenAIReasoningEffort OpenAIReasoningEffort::MINIMAL = member("MINIMAL");
inline constexpr OpenAIReasoningEffort OpenAIReasoningEffort::LOW = member("LOW");
inline constexpr OpenAIReasoningEffort OpenAIReasoningEffort::MEDIUM = member("MEDIUM");
inline constexpr OpenAIReasoningEffort OpenAIReasoningEffort::HIGH = member("HIGH");

// Shows why a value must not serve as a table position: AUTOMATIC has the value -1 but the index
// 1.
class GeminiThinkingBudget : public detail::Enumeration<GeminiThinkingBudget, int, 2> {
  VELKOR_ENUMERATION_BODY(GeminiThinkingBudget, int, 2);
  static constexpr std::array<detail::Entry<int>, 2> TABLE{{
      {"DISABLED", 0},
      {"AUTOMATIC", -1},
  }};
  static const GeminiThinkingBudget DISABLED, AUTOMATIC;
};
inline constexpr GeminiThinkingBudget GeminiThinkingBudget::DISABLED = member("DISABLED");
inline constexpr GeminiThinkingBudget GeminiThinkingBudget::AUTOMATIC = member("AUTOMATIC");

// DEFAULT is an ordinary member and is not chosen by itself. The class has no default constructor,
// so a variable of this type has to be given a member.
class ThinkingLevel : public detail::Enumeration<ThinkingLevel, int, 3> {
  VELKOR_ENUMERATION_BODY(ThinkingLevel, int, 3);
  static constexpr std::array<detail::Entry<int>, 3> TABLE{{
      {"DEFAULT", 1},
      {"MORE", 2},
      {"FAST", 3},
  }};
  static const ThinkingLevel DEFAULT, MORE, FAST;
};
inline constexpr ThinkingLevel ThinkingLevel::DEFAULT = member("DEFAULT");
inline constexpr ThinkingLevel ThinkingLevel::MORE = member("MORE");
inline constexpr ThinkingLevel ThinkingLevel::FAST = member("FAST");

// The values run from 1 to 12 and the positions from 0 to 11, so LINT_CHECK has value 8 and index
// 7. An array with one slot per purpose needs index(), not value().
class LlmPurpose : public detail::Enumeration<LlmPurpose, int, 12> {
  VELKOR_ENUMERATION_BODY(LlmPurpose, int, 12);
  static constexpr std::array<detail::Entry<int>, 12> TABLE{{
      {"SUMMARIES", 1},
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
      {"CHAT", 12},
  }};
  static const LlmPurpose SUMMARIES, PICK_FILES, QUESTION_GOAL, PLAN_SOLUTION, RESTATE_GOAL,
      ONE_LINE_GOAL, IMPLEMENT_GOAL, LINT_CHECK, FAILING_TESTS, REPAIR_TESTS, BUILD_CHECK, CHAT;
};
inline constexpr LlmPurpose LlmPurpose::SUMMARIES = member("SUMMARIES");
inline constexpr LlmPurpose LlmPurpose::PICK_FILES = member("PICK_FILES");
inline constexpr LlmPurpose LlmPurpose::QUESTION_GOAL = member("QUESTION_GOAL");
inline constexpr LlmPurpose LlmPurpose::PLAN_SOLUTION = member("PLAN_SOLUTION");
inline constexpr LlmPurpose LlmPurpose::RESTATE_GOAL = member("RESTATE_GOAL");
inline constexpr LlmPurpose LlmPurpose::ONE_LINE_GOAL = member("ONE_LINE_GOAL");
inline constexpr LlmPurpose LlmPurpose::IMPLEMENT_GOAL = member("IMPLEMENT_GOAL");
inline constexpr LlmPurpose LlmPurpose::LINT_CHECK = member("LINT_CHECK");
inline constexpr LlmPurpose LlmPurpose::FAILING_TESTS = member("FAILING_TESTS");
inline constexpr LlmPurpose LlmPurpose::REPAIR_TESTS = member("REPAIR_TESTS");
inline constexpr LlmPurpose LlmPurpose::BUILD_CHECK = member("BUILD_CHECK");
inline constexpr LlmPurpose LlmPurpose::CHAT = member("CHAT");

class LlmFamily : public detail::Enumeration<LlmFamily, std::string_view, 6> {
  VELKOR_ENUMERATION_BODY(LlmFamily, std::string_view, 6);
  // The names must stay upper case: from_name() upper-cases its text before an exact comparison,
  // so a row with a lower-case letter could not be found by it.
  static constexpr std::array<detail::Entry<std::string_view>, 6> TABLE{{
      {"OPENAI", "OPENAI"},
      {"ANTHROPIC", "ANTHROPIC"},
      {"XAI", "XAI"},
      {"GEMINI", "GEMINI"},
      {"QWEN", "QWEN"},
      {"OPENROUTER", "OPENROUTER"},
  }};
  static const LlmFamily OPENAI, ANTHROPIC, XAI, GEMINI, QWEN, OPENROUTER;

  // The member whose name is the upper-cased text; ValueError "Unknown LLM family: <text>".
  static LlmFamily from_name(std::string_view llm_family_name);
};
inline constexpr LlmFamily LlmFamily::OPENAI = member("OPENAI");
inline constexpr LlmFamily LlmFamily::ANTHROPIC = member("ANTHROPIC");
inline constexpr LlmFamily LlmFamily::XAI = member("XAI");
inline constexpr LlmFamily LlmFamily::GEMINI = member("GEMINI");
inline constexpr LlmFamily LlmFamily::QWEN = member("QWEN");
inline constexpr LlmFamily LlmFamily::OPENROUTER = member("OPENROUTER");

}  // namespace velkor::enums

// Members key hash tables (the model tables are keyed by purpose and thinking level).
template <>
struct std::hash<velkor::enums::InputMode>
    : velkor::enums::detail::EnumHash<velkor::enums::InputMode> {};
// An enumeration needs its own specialisation to be a key in the standard hash containers,
// declared before the first use that would instantiate std::hash for it. The call operator is
// inherited from EnumHash.
template <>
struct std::hash<velkor::enums::FirebaseFunction>
    : velkor::enums::detail::EnumHash<velkor::enums::FirebaseFunction> {};
template <>
struct std::hash<velkor::enums::OpenAIReasoningEffort>
    : velkor::enums::detail::EnumHash<velkor::enums::OpenAIReasoningEffort> {};
template <>
struct std::hash<velkor::enums::GeminiThinkingBudget>
    : velkor::enums::detail::EnumHash<velkor::enums::GeminiThinkingBudget> {};
template <>
struct std::hash<velkor::enums::ThinkingLevel>
    : velkor::enums::detail::EnumHash<velkor::enums::ThinkingLevel> {};
template <>
struct std::hash<velkor::enums::LlmPurpose>
    : velkor::enums::detail::EnumHash<velkor::enums::LlmPurpose> {};
// LlmFamily::GEMINI, at index 3, hashes as the number 3 does. A member of another enumeration may
// share that hash without harm, as a container holds keys of one type.
template <>
struct std::hash<velkor::enums::LlmFamily>
    : velkor::enums::detail::EnumHash<velkor::enums::LlmFamily> {};
