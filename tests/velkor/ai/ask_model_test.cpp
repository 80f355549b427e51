// The route table and the test for tools that change files.
#include "velkor/ai/ask_model.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace am = velkor::ai::ask_model;
using am::detail::Route;
using velkor::enums::LlmFamily;

// The generic flag wins over the family: QWEN is UNSUPPORTED without it, yet GENERIC with it.
TEST(AskModelRoute, EveryFamilyWithAndWithoutUseGeneric) {
  struct Case {
    LlmFamily family;
    // Expected route with the flag off. The flag-on result needs no column, since it is GENERIC
    // for each row.
    Route plain;
  };
  const Case cases[] = {
      {LlmFamily::OPENAI, Route::OPENAI},    {LlmFamily::ANTHROPIC, Route::GENERIC},
      {LlmFamily::XAI, Route::GENERIC},      {LlmFamily::GEMINI, Route::GEMINI},
      {LlmFamily::QWEN, Route::UNSUPPORTED}, {LlmFamily::OPENROUTER, Route::GENERIC},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the family name is streamed to tell which
    // row failed.
    EXPECT_EQ(am::detail::choose_route(c.family, false), c.plain) << c.family.name();
    EXPECT_EQ(am::detail::choose_route(c.family, true), Route::GENERIC) << c.family.name();
  }
}

TEST(AskModelRoute, UnsupportedMessageNamesTheQualifiedMember) {
  // The whole text is compared, so a change to the wording or to the "LlmFamily." prefix fails
  // here.
  EXPECT_EQ(am::detail::unsupported_family_message(LlmFamily::QWEN),
            "Unsupported LLM family: LlmFamily.QWEN");
}

// One matching name anywhere in the list is enough: view_file, open_shell, remove_file gives true
// through its last entry. Shell tools alone give false.
TEST(AskModelTools, OnlyFileChangingToolsNeedAnAttemptLayer) {
  using Tools = std::optional<std::vector<std::string>>;
  struct Case {
    Tools tools;
    bool changing;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {std::vector<std::string>{}, false},
      {std::vector<std::string>{"fetch_summaries", "view_file"}, false},
      {std::vector<std::string>{"save_file"}, true},
      {std::vector<std::string>{"patch_file"}, true},
      {std::vector<std::string>{"pattern_replace"}, true},
      {std::vector<std::string>{"remove_file"}, true},
      {std::vector<std::string>{"safe_shell", "open_shell"}, false},
      {std::vector<std::string>{"view_file", "open_shell", "remove_file"}, true},
      // Names are compared whole.
      {std::vector<std::string>{"save_file2", "Save_file", "save"}, false},
  };
  for (const auto& c : cases) {
    velkor::ai::model_call::ModelParams params;
    params.tools = c.tools;
    // Row label for failures. It keeps a missing list ("absent") apart from an empty one ("0
    // tools"); the shell row reads "2 tools safe_shell open_shell".
    std::string shown = c.tools ? std::to_string(c.tools->size()) + " tools" : "absent";
    if (c.tools)
      for (const auto& t : *c.tools) shown += " " + t;
    EXPECT_EQ(am::detail::offers_file_changing_tool(params), c.changing) << shown;
  }
}
