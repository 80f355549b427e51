// Replays the model-proxy fuzz entry over request envelopes the real clients send (and broken
// ones) and their random mutations, with a fixed seed.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fuzz_corpus.hpp"

namespace {

// Feeds the fuzz entry with fixed envelopes and seeded mutations of them, so the same inputs run
// on each execution and a failure can be reproduced. The seeds cover the three proxies and some
// malformed shapes. There is no assertion here: a crash or the entry's own trap is what fails the
// run.
TEST(ModelProxyFuzz, SeedsAndMutations) {
  // These are envelope texts without the selector byte. The entry takes byte 0 as the selector and
  // parses what follows it as JSON.
  const std::vector<std::string> seeds = {
      R"({"call_type":"create","call_params":{"model":"gpt-4.1","temperature":0.1,"input":[{"role":"user","content":"Hi"}]}})",
      R"({"call_type":"parse","call_params":{"model":"gpt-5-mini","reasoning":{"effort":"low"},"text_format":"Selections","input":[{"role":"user","content":"Hi"}]}})",
      R"({"call_type":"create","call_params":{"model":"gpt-4.1","temperature":0.1,"tools":[{"type":"function","name":"view_file","description":"d","parameters":{"type":"object","properties":{}},"strict":true}],"tool_choice":"auto","input":[{"type":"function_call_output","call_id":"call_emu_1_1","output":"x"}],"previous_response_id":"resp_emu_1"}})",
      R"({"llm_family":"ANTHROPIC","call_type":"create","call_params":{"model":"claude-3-5-haiku-20241022","temperature":0.1,"messages":[{"role":"user","content":"Hi"}]}})",
      R"({"llm_family":"OPENROUTER","call_type":"create","call_params":{"model":"m","tools":[{"type":"function","function":{"name":"view_file","description":"d","parameters":{"type":"object"}}}],"tool_choice":"auto","extra_body":{"provider":{"order":["P"],"allow_fallbacks":false}},"messages":[{"role":"user","content":"Hi"},{},{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"view_file","arguments":"{}"}}]},{"role":"tool","tool_call_id":null,"content":"x"}]}})",
      R"({"model":"gemini-2.5-flash","contents":"Hi","config":{"temperature":0.15,"tools":[],"thinking_config":{"thinking_budget":-1}}})",
      R"({"model":"gemini-2.5-flash","contents":"Hi","config":{"response_mime_type":"application/json","response_schema":"Selections","temperature":0.15,"thinking_config":{}}})",
      R"({"model":"gemini-2.5-flash","contents":[{"parts":[{"text":"Hi","thought":null}],"role":"user"},{"parts":[],"role":"model"},{"parts":[{"function_response":{"id":null,"name":"view_file","response":{"output":"x"}}}],"role":"tool"}],"config":{"temperature":0.15,"tools":[{"function_declarations":[{"name":"view_file","description":"d","parameters":{"type":"object"}}]}],"automatic_function_calling":{"disable":true,"maximum_remote_calls":10},"thinking_config":{"thinking_budget":-1}}})",
      R"({"call_type":5,"call_params":[]})",
      R"({})",
      R"([])",
  };
  // The entry's first byte has 48 distinct meanings: 3 proxies times 2 shape-check modes times 8
  // scripted steps. Byte 47, for example, gives 47 % 3 = 2 (gemini_proxy), 47 / 3 % 2 = 1 (no
  // shape rejection) and 47 / 6 % 8 = 7 (the last step). Adding a step or a proxy to the entry
  // changes this number. The alphabet is mostly JSON punctuation, digits and the letters of true,
  // false and null.
  velkor::test_support::replay_seeds_and_mutations(
      seeds, {.random_seed = 777,
              .modes = 48,
              .rounds = 200,
              .max_edits = 4,
              .alphabet = "{}[]\":,0123456789.-eE truefalsnul\\abc_"});
}

}  // namespace
