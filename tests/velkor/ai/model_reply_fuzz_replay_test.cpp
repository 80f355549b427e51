// Replays the reply-reading fuzz entry over seed payloads and their random mutations (a fixed
// seed, so every run sees the same inputs).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fuzz_corpus.hpp"

namespace {

// Feeds reply payloads, whole and damaged, to the fuzz entry as an ordinary test. The seeds
// resemble the replies of the three families, and each is replayed and then mutated under the
// fixed random seed. There is nothing to compare: the entry traps on a JSON library error, so a
// bad input ends the test process.
TEST(ModelReplyFuzz, SeedsAndMutations) {
  // Well-formed replies take the mutations deep into the readers, while the others start with
  // wrong types, null members, broken argument text or empty lists.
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
  // Six modes match the entry's choices: the low bit asks for a schema and the remaining bits
  // modulo 3 pick the family. Mode 5, for example, has its low bit set and 5 >> 1 = 2, so it reads
  // as Gemini with a schema. The alphabet is JSON punctuation, digits and the letters of its
  // literals, so that many edits still get past the parser.
  velkor::test_support::replay_seeds_and_mutations(
      seeds, {.random_seed = 4242,
              .modes = 6,
              .rounds = 200,
              .max_edits = 4,
              .alphabet = "{}[]\":,0123456789.-eE truefalsnul\\abc_"});
  // Nesting beyond the decoder's limit is refused, never overflows the stack.
  velkor::test_support::feed_fuzz_entry(0, std::string(5000, '[') + std::string(5000, ']'));
}

}  // namespace
