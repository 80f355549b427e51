// Replays the reply-reading fuzz entry over seed payloads and their random mutations (a fixed
// seed, so every run sees the same inputs).

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fuzz_corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int feed(std::uint8_t mode, const std::string& payload) {
  std::string input(1, static_cast<char>(mode));
  input += payload;
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST(ModelReplyFuzz, SeedsAndMutations) {
  const std::vector<std::string> seeds = {
      R"({"id":"resp_emu_1","object":"response","output":[{"type":"function_call","id":"fc_1","call_id":"call_1","name":"final_response","arguments":"{\"files\":[\"a\"]}","status":"completed"}],"velkor_billing":{"input_tokens":100,"output_tokens":20,"cost":0.001}})",
      R"({"output":[{"type":"message","content":[{"type":"output_text","text":"hi","annotations":[]}]},{"type":"function_call","name":5,"arguments":7,"call_id":null}],"velkor_billing":{"input_tokens":1,"output_tokens":true,"cost":"x"}})",
      R"({"output":[{"type":"function_call","name":"view_file","arguments":"{"},{"type":"function_call","name":"final_response","arguments":"[1]"}],"refusal":"no","output_parsed":{"files":[]}})",
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"refusal":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"final_response","arguments":"{\"files\":[]}"}}]},"finish_reason":"tool_calls"}],"velkor_billing":{"input_tokens":1,"output_tokens":2,"cost":3}})",
      R"({"choices":[{"message":{"tool_calls":[{"function":{"name":null,"arguments":{}}},{"id":5},7]}}]})",
      R"({"choices":[],"velkor_billing":null})",
      R"({"candidates":[{"content":{"parts":[{"text":"T","thought":true,"thought_signature":"x"},{"function_call":{"name":"final_response","args":{"files":["a"]}}},{"functionCall":{"name":"view_file"}}],"role":"model"},"finish_reason":"STOP","grounding_metadata":{"search_entry_point":{"rendered_content":"<div>"}}}],"sdk_http_response":{},"velkor_billing":{"input_tokens":1,"output_tokens":1,"cost":0.5}})",
      R"({"candidates":[{"content":{"parts":[{"text":5}]},"groundingMetadata":{"searchEntryPoint":{}}}],"velkor_billing":{"cost":1}})",
      R"({"candidates":{}})",
      R"({"candidates":[]})",
      R"([[[[[[[[[[1]]]]]]]]]])",
      R"(null)",
  };
  const std::string alphabet = "{}[]\":,0123456789.-eE truefalsnul\\abc_";
  std::mt19937 rng(4242);
  for (const auto& seed : seeds) {
    for (std::uint8_t mode = 0; mode < 6; ++mode) {
      velkor::test_support::save_fuzz_seed(std::string(1, static_cast<char>(mode)) + seed);
      feed(mode, seed);
    }
    for (int round = 0; round < 200; ++round) {
      std::string s = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        if (rng() % 3 == 0 && !s.empty() && pos < s.size()) {
          s.erase(pos, 1);
        } else {
          s.insert(pos, 1, alphabet[rng() % alphabet.size()]);
        }
      }
      feed(static_cast<std::uint8_t>(rng() % 6), s);
    }
  }
  // Nesting beyond the decoder's limit is refused, never overflows the stack.
  feed(0, std::string(5000, '[') + std::string(5000, ']'));
}

}  // namespace
