// Module llm: every cell of the model tables, the family reordering with its warnings, counting
// and sanitising, prices and the session counters.

#include "velkor/ai/llm.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "platform/tokens/tokens.hpp"
#include "support/error_of.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_project.hpp"

namespace llm = velkor::ai::llm;
namespace enums = velkor::enums;
namespace runtime = velkor::platform::runtime;
namespace fs = std::filesystem;
namespace text = velkor::platform::text;
namespace tokens = velkor::platform::tokens;
using enums::LlmFamily;
using enums::LlmModel;
using enums::LlmPurpose;
using enums::ThinkingLevel;
using velkor::testing::error_of;
using velkor::testing::LogCapture;
using velkor::testing::TempProject;
using Names = std::vector<std::string>;

namespace {

// Member names make a failed comparison readable, and comparing them as a vector checks the order
// as well as the content.
Names names(const llm::ModelList& list) {
  Names out;
  for (const auto m : list) out.emplace_back(m.name());
  return out;
}

// The expected lists are typed out instead of being taken from the module, so a change to a model
// table has to be repeated here. Position matters: each list is four pairs in order of preference.
// This one also serves FAILING_TESTS.
const Names SUMMARIES = {
    "OR_GEMINI_2_5_FLASH_LITE", "GEMINI_2_5_FLASH_LITE", "GPT_5_NANO",          "OR_GPT_5_NANO",
    "OR_GROK_3_MINI",           "GROK_3_MINI",           "OR_CLAUDE_3_5_HAIKU", "CLAUDE_3_5_HAIKU"};
// Differs from CHAT in the last pair alone, which is Sonnet 4 here and 3.5 Haiku there.
const Names PICK_FILES = {"OR_GEMINI_2_5_FLASH", "GEMINI_2_5_FLASH", "GPT_5_MINI",
                          "OR_GPT_5_MINI",       "OR_GROK_3_MINI",   "GROK_3_MINI",
                          "OR_CLAUDE_SONNET_4",  "CLAUDE_SONNET_4"};
// The same eight models as CHAT, with the OpenAI pair moved ahead of the Gemini pair.
const Names QUESTION_GOAL = {"GPT_5_MINI",          "OR_GPT_5_MINI",   "OR_GEMINI_2_5_FLASH",
                             "GEMINI_2_5_FLASH",    "OR_GROK_3_MINI",  "GROK_3_MINI",
                             "OR_CLAUDE_3_5_HAIKU", "CLAUDE_3_5_HAIKU"};
// The same eight models as SUMMARIES, with the OpenAI pair first. ONE_LINE_GOAL uses it too.
const Names RESTATE_GOAL = {
    "GPT_5_NANO",     "OR_GPT_5_NANO", "OR_GEMINI_2_5_FLASH_LITE", "GEMINI_2_5_FLASH_LITE",
    "OR_GROK_3_MINI", "GROK_3_MINI",   "OR_CLAUDE_3_5_HAIKU",      "CLAUDE_3_5_HAIKU"};
const Names CHAT = {"OR_GEMINI_2_5_FLASH", "GEMINI_2_5_FLASH", "GPT_5_MINI",
                    "OR_GPT_5_MINI",       "OR_GROK_3_MINI",   "GROK_3_MINI",
                    "OR_CLAUDE_3_5_HAIKU", "CLAUDE_3_5_HAIKU"};
// No cell of the purpose table holds this list; it is what the selection falls back to when the
// purpose is absent or not in the table.
const Names DEFAULT_MODELS = {"GPT_5_MINI_HIGH",     "OR_GPT_5_MINI_HIGH", "OR_GEMINI_2_5_FLASH",
                              "GEMINI_2_5_FLASH",    "OR_GROK_3_MINI",     "GROK_3_MINI",
                              "OR_CLAUDE_3_5_HAIKU", "CLAUDE_3_5_HAIKU"};
const Names CODING_DEFAULT = {"GPT_5_MINI_HIGH",    "OR_GPT_5_MINI_HIGH", "OR_GEMINI_2_5_FLASH",
                              "GEMINI_2_5_FLASH",   "OR_GROK_CODE_FAST",  "GROK_CODE_FAST",
                              "OR_CLAUDE_SONNET_4", "CLAUDE_SONNET_4"};
// The Gemini pair comes last here, unlike in the other lists, where it is first or second.
const Names CODING_FAST = {"GPT_5_MINI",
                           "OR_GPT_5_MINI",
                           "OR_GROK_3_MINI",
                           "GROK_3_MINI",
                           "OR_CLAUDE_3_5_HAIKU",
                           "CLAUDE_3_5_HAIKU",
                           "OR_GEMINI_2_5_FLASH_LITE_THINKING",
                           "GEMINI_2_5_FLASH_LITE_THINKING"};
const Names CODING_MORE = {"GPT_5",     "OR_GPT_5", "OR_GEMINI_2_5_PRO", "GEMINI_2_5_PRO",
                           "OR_GROK_4", "GROK_4",   "OR_CLAUDE_OPUS_4",  "CLAUDE_OPUS_4"};

// Unqualified names are the expected lists above, and the llm:: ones are the module's arrays. The
// iterator pairs turn an array into the ModelList that names() takes.
TEST(LlmTables, NamedLists) {
  EXPECT_EQ(names({llm::DEFAULT_MODELS.begin(), llm::DEFAULT_MODELS.end()}), DEFAULT_MODELS);
  EXPECT_EQ(names({llm::CODING_DEFAULT.begin(), llm::CODING_DEFAULT.end()}), CODING_DEFAULT);
  EXPECT_EQ(names({llm::CODING_FAST.begin(), llm::CODING_FAST.end()}), CODING_FAST);
  EXPECT_EQ(names({llm::CODING_MORE.begin(), llm::CODING_MORE.end()}), CODING_MORE);
}

// Every (purpose, level) cell: the list it holds, or none ("no key").
TEST(LlmTables, EveryCell) {
  const Names* none = nullptr;
  // The columns stand for DEFAULT, MORE and FAST, in the order of the levels array below; both
  // have to change together.
  const std::map<std::string, std::array<const Names*, 3>> cells = {
      {"SUMMARIES", {&SUMMARIES, none, none}},
      {"PICK_FILES", {&PICK_FILES, none, none}},
      {"QUESTION_GOAL", {&QUESTION_GOAL, none, none}},
      {"RESTATE_GOAL", {&RESTATE_GOAL, none, none}},
      {"PLAN_SOLUTION", {&CODING_DEFAULT, &CODING_MORE, &CODING_FAST}},
      {"IMPLEMENT_GOAL", {&CODING_DEFAULT, &CODING_MORE, &CODING_FAST}},
      {"FAILING_TESTS", {&SUMMARIES, none, none}},
      {"REPAIR_TESTS", {&CODING_DEFAULT, &CODING_MORE, &CODING_FAST}},
      {"BUILD_CHECK", {&CODING_DEFAULT, &CODING_MORE, &CODING_FAST}},
      {"LINT_CHECK", {&CODING_DEFAULT, &CODING_MORE, &CODING_FAST}},
      {"ONE_LINE_GOAL", {&RESTATE_GOAL, none, none}},
      {"CHAT", {&CHAT, &CODING_MORE, none}},
  };
  const auto& map = llm::PURPOSE_THINKING_MODEL_MAP();
  // A new purpose needs a row above as well as a higher count here: the loop walks the enum's
  // members, and at() throws for one without a row.
  EXPECT_EQ(map.size(), 12u);
  const ThinkingLevel levels[] = {ThinkingLevel::DEFAULT, ThinkingLevel::MORE, ThinkingLevel::FAST};
  for (const auto purpose : LlmPurpose::members()) {
    const auto& want = cells.at(std::string(purpose.name()));
    const auto* entry = map.find(purpose);
    ASSERT_NE(entry, nullptr);
    for (int k = 0; k < 3; ++k) {
      const auto* list = entry->find(levels[k]);
      // Compares presence before content, and stops on a mismatch because the next line
      // dereferences the expected list whenever the module has one. For CHAT at FAST both are
      // null, and the call below then has to give the DEFAULT list, CHAT.
      ASSERT_EQ(list != nullptr, want[k] != nullptr) << purpose.name() << " " << levels[k].name();
      if (list) EXPECT_EQ(names({list->begin(), list->end()}), *want[k]) << purpose.name();
      // Without a family, a level that is absent falls back to the DEFAULT list.
      EXPECT_EQ(names(llm::get_llm_models(purpose, levels[k])), want[k] ? *want[k] : *want[0]);
    }
    // An explicit empty level and an omitted one both mean DEFAULT.
    EXPECT_EQ(names(llm::get_llm_models(purpose, std::nullopt)), *want[0]);
    EXPECT_EQ(names(llm::get_llm_models(purpose)), *want[0]);
  }
  // The coding purposes share the named lists.
  EXPECT_EQ(map.find(LlmPurpose::IMPLEMENT_GOAL)->find(ThinkingLevel::MORE), &llm::CODING_MORE);
  // These two checks compare addresses, so a separate list with equal contents would fail.
  EXPECT_EQ(map.find(LlmPurpose::LINT_CHECK)->find(ThinkingLevel::FAST), &llm::CODING_FAST);
}

// Checks the shape of the lists and not their wording, so it still holds after a model is swapped,
// provided that the new pair keeps the naming and family rules.
TEST(LlmTables, EveryListIsFourFamilyPairs) {
  std::vector<const llm::ModelArray*> lists = {&llm::DEFAULT_MODELS, &llm::CODING_DEFAULT,
                                               &llm::CODING_FAST, &llm::CODING_MORE};
  // Shared lists are collected more than once, which does no harm because the counters below start
  // afresh for each entry.
  for (const auto purpose : LlmPurpose::members())
    for (const auto& [level, list] : llm::PURPOSE_THINKING_MODEL_MAP().find(purpose)->levels())
      lists.push_back(list);
  for (const auto* list : lists) {
    std::set<std::string> seen;
    std::map<std::string, int> per_family;
    // Walks the list pair by pair. In CODING_DEFAULT, i = 0 gives GPT_5_MINI_HIGH, whose family is
    // OPENAI, so the first is the direct one; i = 2 gives OR_GEMINI_2_5_FLASH, whose own family is
    // OPENROUTER, so the second is.
    for (std::size_t i = 0; i < 8; i += 2) {
      const LlmModel a = (*list)[i], b = (*list)[i + 1];
      seen.insert(std::string(a.name()));
      seen.insert(std::string(b.name()));
      // The direct member and its copy; OpenAI's direct one first, the others' copy first.
      const bool openai = a.family() == LlmFamily::OPENAI;
      const LlmModel direct = openai ? a : b, copy = openai ? b : a;
      EXPECT_NE(direct.family(), LlmFamily::OPENROUTER) << a.name();
      EXPECT_EQ(copy.family(), LlmFamily::OPENROUTER) << copy.name();
      EXPECT_EQ(copy.name(), "OR_" + std::string(direct.name()));
      ASSERT_TRUE(copy.replica_of());
      // replica_of() gives a member name, which is resolved here. Only the families are compared,
      // so the check accepts a copy that points to another member of the same family.
      EXPECT_EQ(LlmModel::by_name(*copy.replica_of()).family(), direct.family());
      ++per_family[std::string(direct.family().name())];
    }
    // Eight different names rule out a model listed twice; the counts below then require one pair
    // from each of the four families, so no list may hold a QWEN model.
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_EQ(per_family, (std::map<std::string, int>{
                              {"ANTHROPIC", 1}, {"GEMINI", 1}, {"OPENAI", 1}, {"XAI", 1}}));
  }
}

// Models of the wanted family come first and the rest follow, both in the order they had in the
// list. A copy counts as its original's family, so "gemini" moves both OR_GEMINI_2_5_FLASH and
// GEMINI_2_5_FLASH; OPENROUTER instead takes the four copies out of their pairs and puts them
// before the four direct models.
TEST(LlmModels, PreferredFamilyMovesToFront) {
  LogCapture log;
  // The family may be left out, or given as a member, an optional or a text in any case. An empty
  // text counts as no family, and a valid family without models in the list, such as QWEN, leaves
  // the order alone.
  const struct {
    LlmPurpose purpose;
    ThinkingLevel level;
    llm::FamilyArg family;
    Names want;
  } cases[] = {
      {LlmPurpose::IMPLEMENT_GOAL, ThinkingLevel::DEFAULT, {}, CODING_DEFAULT},
      {LlmPurpose::IMPLEMENT_GOAL,
       ThinkingLevel::DEFAULT,
       "gemini",
       {"OR_GEMINI_2_5_FLASH", "GEMINI_2_5_FLASH", "GPT_5_MINI_HIGH", "OR_GPT_5_MINI_HIGH",
        "OR_GROK_CODE_FAST", "GROK_CODE_FAST", "OR_CLAUDE_SONNET_4", "CLAUDE_SONNET_4"}},
      {LlmPurpose::IMPLEMENT_GOAL,
       ThinkingLevel::DEFAULT,
       LlmFamily::ANTHROPIC,
       {"OR_CLAUDE_SONNET_4", "CLAUDE_SONNET_4", "GPT_5_MINI_HIGH", "OR_GPT_5_MINI_HIGH",
        "OR_GEMINI_2_5_FLASH", "GEMINI_2_5_FLASH", "OR_GROK_CODE_FAST", "GROK_CODE_FAST"}},
      {LlmPurpose::IMPLEMENT_GOAL,
       ThinkingLevel::DEFAULT,
       LlmFamily::OPENROUTER,
       {"OR_GPT_5_MINI_HIGH", "OR_GEMINI_2_5_FLASH", "OR_GROK_CODE_FAST", "OR_CLAUDE_SONNET_4",
        "GPT_5_MINI_HIGH", "GEMINI_2_5_FLASH", "GROK_CODE_FAST", "CLAUDE_SONNET_4"}},
      {LlmPurpose::IMPLEMENT_GOAL, ThinkingLevel::DEFAULT, LlmFamily::QWEN, CODING_DEFAULT},
      {LlmPurpose::IMPLEMENT_GOAL, ThinkingLevel::DEFAULT, "qwen", CODING_DEFAULT},
      {LlmPurpose::IMPLEMENT_GOAL, ThinkingLevel::DEFAULT, LlmFamily::OPENAI, CODING_DEFAULT},
      {LlmPurpose::IMPLEMENT_GOAL, ThinkingLevel::DEFAULT, std::optional<LlmFamily>{},
       CODING_DEFAULT},
      {LlmPurpose::IMPLEMENT_GOAL, ThinkingLevel::DEFAULT, std::string("OpenAI"), CODING_DEFAULT},
      {LlmPurpose::IMPLEMENT_GOAL,
       ThinkingLevel::MORE,
       LlmFamily::GEMINI,
       {"OR_GEMINI_2_5_PRO", "GEMINI_2_5_PRO", "GPT_5", "OR_GPT_5", "OR_GROK_4", "GROK_4",
        "OR_CLAUDE_OPUS_4", "CLAUDE_OPUS_4"}},
      {LlmPurpose::PLAN_SOLUTION,
       ThinkingLevel::DEFAULT,
       LlmFamily::ANTHROPIC,
       {"OR_CLAUDE_SONNET_4", "CLAUDE_SONNET_4", "GPT_5_MINI_HIGH", "OR_GPT_5_MINI_HIGH",
        "OR_GEMINI_2_5_FLASH", "GEMINI_2_5_FLASH", "OR_GROK_CODE_FAST", "GROK_CODE_FAST"}},
      {LlmPurpose::CHAT,
       ThinkingLevel::DEFAULT,
       LlmFamily::XAI,
       {"OR_GROK_3_MINI", "GROK_3_MINI", "OR_GEMINI_2_5_FLASH", "GEMINI_2_5_FLASH", "GPT_5_MINI",
        "OR_GPT_5_MINI", "OR_CLAUDE_3_5_HAIKU", "CLAUDE_3_5_HAIKU"}},
      {LlmPurpose::IMPLEMENT_GOAL,
       ThinkingLevel::FAST,
       LlmFamily::OPENROUTER,
       {"OR_GPT_5_MINI", "OR_GROK_3_MINI", "OR_CLAUDE_3_5_HAIKU",
        "OR_GEMINI_2_5_FLASH_LITE_THINKING", "GPT_5_MINI", "GROK_3_MINI", "CLAUDE_3_5_HAIKU",
        "GEMINI_2_5_FLASH_LITE_THINKING"}},
      {LlmPurpose::SUMMARIES, ThinkingLevel::MORE, "", SUMMARIES},
      {LlmPurpose::CHAT,
       ThinkingLevel::DEFAULT,
       "opena\u0131",  // Python's upper: OPENAI
       {"GPT_5_MINI", "OR_GPT_5_MINI", "OR_GEMINI_2_5_FLASH", "GEMINI_2_5_FLASH", "OR_GROK_3_MINI",
        "GROK_3_MINI", "OR_CLAUDE_3_5_HAIKU", "CLAUDE_3_5_HAIKU"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(llm::get_llm_models(c.purpose, c.level, c.family)), c.want) << c.purpose.name();
  // One capture spans the whole table, so none of these rows may warn, not even the QWEN ones that
  // match nothing.
  EXPECT_EQ(log.text(), "");
  // Equal but distinct results.
  auto a = llm::get_llm_models(LlmPurpose::CHAT);
  // Overwrites the first entry of one result; the next call must still give the full list, so
  // callers may edit what they get.
  a[0] = LlmModel::GPT_4o;
  EXPECT_EQ(names(llm::get_llm_models(LlmPurpose::CHAT)), CHAT);
}

// Text is matched without trimming: " openai" is unknown because of its leading space, while
// "OpenAI" is accepted in the table above. An unknown family costs a warning and no error.
TEST(LlmModels, UnknownFamilyTextWarnsOnce) {
  for (const std::string text : {" openai", "mistral"}) {
    // A fresh capture for each text keeps the exact comparison to a single warning.
    LogCapture log;
    EXPECT_EQ(names(llm::get_llm_models(LlmPurpose::IMPLEMENT_GOAL, ThinkingLevel::DEFAULT, text)),
              CODING_DEFAULT);
    EXPECT_EQ(log.text(),
              "[WARNING] Invalid LLM family specified: " + text + ". Using default model order.\n");
  }
}

TEST(LlmModels, UnknownReplicaAndMissingPurposeThroughTheSeam) {
  LogCapture log;
  // A table that holds only CHAT, and a resolver that knows no GPT_5_MINI.
  const llm::PurposeMap table(
      {{LlmPurpose::CHAT, llm::PurposeEntry({{ThinkingLevel::DEFAULT, &llm::CODING_FAST}})}});
  // Answers as the real lookup does except for one name, which makes OR_GPT_5_MINI a copy whose
  // original cannot be found.
  const llm::detail::MemberResolver resolver =
      [](std::string_view name) -> std::optional<LlmModel> {
    if (name == "GPT_5_MINI") return std::nullopt;
    return LlmModel::try_by_name(name);
  };
  // GPT_5_MINI is OpenAI by its own family and goes first. Its copy drops into the rest, but it is
  // the first of the rest, so the result equals the unchanged list and only the log shows the
  // failed lookup.
  EXPECT_EQ(names(llm::detail::select_models(table, llm::DEFAULT_MODELS, resolver, LlmPurpose::CHAT,
                                             ThinkingLevel::DEFAULT, LlmFamily::OPENAI)),
            CODING_FAST);  // OR_GPT_5_MINI no longer counts as OpenAI: it stays second
  EXPECT_EQ(
      log.text(),
      "[WARNING] Replica model openai/gpt-5-mini points to unknown original model: GPT_5_MINI\n");
  // SUMMARIES is not in this table, so the default list is used whatever the level.
  EXPECT_EQ(names(llm::detail::select_models(table, llm::DEFAULT_MODELS, resolver,
                                             LlmPurpose::SUMMARIES, ThinkingLevel::MORE, {})),
            DEFAULT_MODELS);
  // The family still reorders the default list when there is no purpose at all: the Claude pair
  // moves from the end to the front.
  EXPECT_EQ(
      names(llm::detail::select_models(table, llm::DEFAULT_MODELS, resolver, std::nullopt,
                                       ThinkingLevel::DEFAULT, LlmFamily::ANTHROPIC)),
      (Names{"OR_CLAUDE_3_5_HAIKU", "CLAUDE_3_5_HAIKU", "GPT_5_MINI_HIGH", "OR_GPT_5_MINI_HIGH",
             "OR_GEMINI_2_5_FLASH", "GEMINI_2_5_FLASH", "OR_GROK_3_MINI", "GROK_3_MINI"}));
}

TEST(LlmTokens, CountingAndOpenAiSanitising) {
  LogCapture log;
  EXPECT_EQ(llm::count_tokens(""), 0);
  EXPECT_EQ(llm::count_tokens("hello world"), 2);
  // An unknown model name still gives a count, and without a warning, as the empty log at the end
  // shows.
  EXPECT_EQ(llm::count_tokens("hello world", "no-such-model"), 2);
  EXPECT_EQ(llm::count_tokens("hello world", "gpt-4"), 2);
  // Counting removes special-token texts first, so the marker adds nothing to the count.
  EXPECT_EQ(llm::count_tokens("hello <|endoftext|>world"), llm::count_tokens("hello world"));
  EXPECT_EQ(llm::sanitise_text_for_openai("a<|endoftext|>b<|endofprompt|>c"), "abc");
  // Each special text gets one pass, <|endoftext|> before <|endofprompt|>. Here the first pass
  // removes the inner text and joins the outer halves into <|endofprompt|>, which the second pass
  // then removes.
  EXPECT_EQ(llm::sanitise_text_for_openai("<|endof<|endoftext|>prompt|>"), "");
  // The reverse nesting: the first pass finds nothing, the second removes the inner
  // <|endofprompt|> and so forms an <|endoftext|> whose pass is already over. It stays in the
  // text, and counting such a text is refused.
  EXPECT_EQ(llm::sanitise_text_for_openai("<|endo<|endofprompt|>ftext|>"), "<|endoftext|>");
  EXPECT_EQ(error_of([] { llm::count_tokens("<|endo<|endofprompt|>ftext|>"); }),
            "Text contains the special token '<|endoftext|>'");
  EXPECT_EQ(llm::sanitise_text_for_openai("plain <| text", "unknown"), "plain <| text");
  // The length is given because a string built from the bare literal would end at the first NUL.
  EXPECT_EQ(llm::sanitise_text_for_gemini(std::string("a\0b\0", 4)), "ab");
  EXPECT_EQ(llm::sanitise_text_for_gemini("no nul \u00e9"), "no nul \u00e9");
  EXPECT_EQ(log.text(), "");
}

TEST(LlmTokens, FileCounts) {
  TempProject project;
  const fs::path root = project.root();
  TempProject::write(root / "lf.txt", "one\ntwo\n\nthree\n");
  TempProject::write(root / "crlf.txt", "one\r\ntwo\r\n\r\nthree\r\n");
  // The stray bytes are dropped and not replaced, so this file has to count the same as lf.txt.
  TempProject::write(root / "bad.txt", "one\xff\ntwo\xc0\xaf\n\nthree\n");
  // Undecodable bytes go before line ends are translated: without \xff, the \r and \n meet and
  // become one line end, giving "a\nb". In the other order there would be two.
  TempProject::write(root / "cr_ff.txt", "a\r\xff\nb");
  // The byte order mark is kept as a character of the text and counted.
  TempProject::write(root / "bom.txt", "\xef\xbb\xbfx");
  fs::create_directory(root / "dir");
  fs::create_symlink("nowhere", root / "broken");
  const auto lf = llm::count_file_tokens(root / "lf.txt");
  EXPECT_EQ(llm::count_file_tokens(root / "crlf.txt"), lf);
  EXPECT_EQ(llm::count_file_tokens(root / "bad.txt"), lf);
  EXPECT_EQ(llm::count_file_tokens(root / "cr_ff.txt"), llm::count_tokens("a\nb"));
  EXPECT_EQ(llm::count_file_tokens(root / "bom.txt"), llm::count_tokens("\ufeffx"));
  // The working directory belongs to the whole process. It is changed so that relative paths can
  // be tested, and put back at the end so that later tests do not start from this folder.
  const std::string cwd = fs::current_path();
  fs::current_path(root);
  EXPECT_EQ(llm::count_file_tokens("lf.txt"), lf);
  // Errors quote the path as the caller gave it; for the broken link that is the link's name and
  // not its target.
  EXPECT_EQ(error_of([] { llm::count_file_tokens("x"); }),
            "[Errno 2] No such file or directory: 'x'");
  EXPECT_EQ(error_of([] { llm::count_file_tokens("dir"); }), "[Errno 21] Is a directory: 'dir'");
  EXPECT_EQ(error_of([] { llm::count_file_tokens("broken"); }),
            "[Errno 2] No such file or directory: 'broken'");
  EXPECT_THROW(llm::count_file_tokens("x"), runtime::FileError);
  fs::current_path(cwd);
}

TEST(LlmTokens, FilesAreCountedInStepsAsWhole) {
  TempProject project;
  const fs::path root = project.root();
  const tokens::Encoding& o200k = tokens::get_encoding("o200k_base");
  // The text whole: decoded, each special-token text removed in one pass of its own, counted.
  auto whole = [&](const std::string& bytes) {
    // The reference result, worked out on the full text at once. The passes follow the encoding's
    // own order of special tokens, which decides what becomes of nested ones.
    std::string text = text::decode_text_file(bytes);
    for (const auto& [special, id] : o200k.special_tokens())
      text = text::replace(text, special, "");
    return o200k.count(text);
  };
  // What straddles the 64 KiB steps of the reader and the counter: line ends, characters,
  // undecodable bytes and special-token texts, at every offset around a step's end.
  const std::vector<std::string> straddlers = {"\r\n",
                                               "\r",
                                               "\u00e9\u6771\U0001f600",
                                               "\xe2\x82\xac",
                                               "\xe2\xff\x82",
                                               "<|endoftext|>",
                                               "<|endof<|endoftext|>prompt|>",
                                               "words and more words",
                                               std::string(3, '\0')};
  // Has to equal the step of the code under test; with another value the offsets below would miss
  // the boundary.
  constexpr std::size_t STEP = 64 * 1024;
  // Words before the step's end, so that only the text around it is of interest; one row keeps
  // a single piece as long as the step.
  std::string words;
  while (words.size() < STEP) words += "word ";
  int n = 0;
  for (const auto& s : straddlers) {
    // A space stands before the straddler, so it starts at STEP - back + 1. With back = 1 it
    // begins the second step, and with back = size + 1 it ends exactly with the first. For "\r\n",
    // back = 2 puts \r last in one step and \n first in the next.
    for (std::size_t back = 0; back <= s.size() + 1; ++back) {
      // Only the very first file gets the unbroken run of letters. The counter must be read here
      // before it is raised for the file name below.
      const std::string filler =
          n == 0 ? std::string(STEP - back, 'a') : words.substr(0, STEP - back);
      // The final \r has nothing after it, so a reader that holds it back to look for \n must
      // still count it at the end of the input.
      const std::string bytes = filler + " " + s + " tail\r";
      const fs::path path = root / ("f" + std::to_string(n++));
      TempProject::write(path, bytes);
      // Reading from a path and counting bytes already in memory are separate entry points, and
      // both must agree with the reference.
      EXPECT_EQ(llm::count_file_tokens(path), whole(bytes)) << s << " " << back;
      EXPECT_EQ(llm::count_file_bytes_tokens(bytes), whole(bytes)) << s << " " << back;
    }
  }
  // A special-token text that a removal forms across a step's end is refused, as whole.
  const std::string formed = std::string(STEP - 9, 'a') + "<|endo<|endofprompt|>ftext|>";
  TempProject::write(root / "formed", formed);
  EXPECT_EQ(error_of([&] { llm::count_file_tokens(root / "formed"); }),
            "Text contains the special token '<|endoftext|>'");
  EXPECT_EQ(error_of([&] { llm::count_tokens(formed); }),
            "Text contains the special token '<|endoftext|>'");
  // What is no regular file is refused at once, never waited on or read without end.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer opens it, and this test has none, so
  // a blocking open would hang here.
  EXPECT_EQ(error_of([&] { llm::count_file_tokens(root / "fifo"); }),
            "Not a regular file: '" + (root / "fifo").string() + "'");
  EXPECT_EQ(error_of([] { llm::count_file_tokens("/dev/zero"); }),
            "Not a regular file: '/dev/zero'");
}

// VELKOR_SOURCE_DIR has to hold the root of the source tree: getenv returns null when it is unset,
// and a path cannot be built from that.
nlohmann::json fixture() {
  return nlohmann::json::parse(velkor::platform::misc::read_file(
      fs::path(std::getenv("VELKOR_SOURCE_DIR")) / "tests/velkor/ai/fixtures/llm.json"));
}

TEST(LlmClaude, PythonReValues) {
  // Plain auto copies the rows; a reference would dangle, since the parsed document is a temporary
  // that ends with this statement.
  const auto rows = fixture()["claude"];
  // Without a minimum, an empty fixture would let the loop below pass without checking anything.
  ASSERT_GT(rows.size(), 15u);
  for (const auto& row : rows)
    EXPECT_EQ(llm::sanitise_text_for_claude(row[0].get<std::string>()), row[1].get<std::string>())
        << row[0];
}

TEST(LlmCost, PythonValues) {
  const auto rows = fixture()["cost"];
  ASSERT_EQ(rows.size(), 6u);
  // A row holds the member name, the input tokens, the output tokens and the cost. Costs are
  // compared exactly, so reordering the arithmetic can fail this test through rounding alone.
  for (const auto& row : rows)
    EXPECT_EQ(llm::calculate_cost(LlmModel::by_name(row[0].get<std::string>()), row[1], row[2]),
              row[3].get<double>())
        << row[0];
  // A text is looked up as a model id, such as gpt-5-mini, and not as a member name like those in
  // the rows above.
  EXPECT_EQ(llm::calculate_cost("gpt-5-mini", 123456, 7890), 0.055972799999999996);
  EXPECT_EQ(llm::calculate_cost("codex-mini-latest", 1, 1), 9e-06);
  EXPECT_EQ(error_of([] { llm::calculate_cost("no-such-id", 1, 1); }),
            "Unknown LLM model: no-such-id");
  EXPECT_THROW(llm::calculate_cost("no-such-id", 1, 1), runtime::ValueError);
}

// Input tokens, output tokens and cost are read and added one after the other, so a bad field
// leaves the ones before it already added and the ones after it untouched.
TEST(LlmUsage, AddsInOrderAndRefusesOtherKinds) {
  using J = nlohmann::ordered_json;
  velkor::testing::FakeApp app;
  velkor::testing::ScopedApp scoped(app);
  llm::update_session_usage(app, J{{"input_tokens", 10}, {"output_tokens", 5}, {"cost", 0.1}});
  // The order of the keys does not matter, and a float is accepted as a token count if it is
  // whole: 5 + 7.0 gives 12.
  llm::update_session_usage(app, J{{"cost", 0.2}, {"output_tokens", 7.0}, {"input_tokens", 1}});
  EXPECT_EQ(app.input_tokens, 11);
  EXPECT_EQ(app.output_tokens, 12);
  EXPECT_EQ(app.session_cost, 0.30000000000000004);
  // The rows share one app, so each starts from the totals of the row before and they cannot be
  // reordered. The first adds 1 input token (11 to 12) before the missing output_tokens stops it;
  // the text "3" is refused before anything is added; 2.5 is refused after the input has gone from
  // 13 to 14.
  const struct {
    J usage;
    std::string error;
    std::int64_t in, out;
    double cost;
  } cases[] = {
      {J{{"input_tokens", 1}}, "'output_tokens'", 12, 12, 0.30000000000000004},
      {J{{"input_tokens", 1}, {"output_tokens", 1}}, "'cost'", 13, 13, 0.30000000000000004},
      {J{{"input_tokens", "3"}, {"output_tokens", 1}, {"cost", 1}}, "input_tokens", 13, 13,
       0.30000000000000004},
      {J{{"input_tokens", 1}, {"output_tokens", 2.5}, {"cost", 1}}, "output_tokens", 14, 13,
       0.30000000000000004},
      {J{{"input_tokens", 0}, {"output_tokens", true}, {"cost", 1}}, "output_tokens", 14, 13,
       0.30000000000000004},
      {J{{"input_tokens", 0}, {"output_tokens", 0}, {"cost", nullptr}}, "cost", 14, 13,
       0.30000000000000004},
      {J{{"input_tokens", 0}, {"output_tokens", 0}, {"cost", 2}}, "", 14, 13, 2.3},
      {J::array({1, 2}), "not an object", 14, 13, 2.3},
  };
  for (const auto& c : cases) {
    const std::string error = error_of([&] { llm::update_session_usage(app, c.usage); });
    if (c.error.empty())
      EXPECT_EQ(error, "");
    else
      EXPECT_NE(error.find(c.error), std::string::npos) << c.usage.dump() << ": " << error;
    EXPECT_EQ(app.input_tokens, c.in) << c.usage.dump();
    EXPECT_EQ(app.output_tokens, c.out) << c.usage.dump();
    // Allows for rounding, as the stored sum 0.30000000000000004 + 2 need not be the double
    // nearest to 2.3.
    EXPECT_DOUBLE_EQ(app.session_cost, c.cost) << c.usage.dump();
  }
  // A missing field and a field of the wrong kind raise different types. In the second call false
  // is refused as a number before the missing output_tokens is noticed.
  EXPECT_THROW(llm::update_session_usage(app, J{{"input_tokens", 1}}), runtime::KeyError);
  EXPECT_THROW(llm::update_session_usage(app, J{{"input_tokens", false}}), runtime::ValueError);
}

}  // namespace
