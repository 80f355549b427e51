#pragma once
// Seeds of the fuzz replay tests, shared with libFuzzer: when VELKOR_FUZZ_CORPUS names a folder,
// every seed given here is also written there as one file, so the fuzzer starts from the same
// inputs the replay test checks (CI runs the fuzzers from that folder).

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// The fuzz entry linked into the replay test beside this header.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace velkor::test_support {

inline void save_fuzz_seed(std::string_view input) {
  const char* dir = std::getenv("VELKOR_FUZZ_CORPUS");
  if (dir == nullptr || *dir == '\0') return;
  const std::string name =
      std::string(dir) + "/seed-" + std::to_string(std::hash<std::string_view>{}(input));
  std::ofstream(name, std::ios::binary)
      .write(input.data(), static_cast<std::streamsize>(input.size()));
}

// Runs the fuzz entry on `payload` behind one byte that picks the entry's mode.
inline int feed_fuzz_entry(std::uint8_t mode, const std::string& payload) {
  std::string input(1, static_cast<char>(mode));
  input += payload;
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// How a replay test mutates its seeds: a fixed random seed, so every run sees the same inputs.
struct MutationPlan {
  std::uint32_t random_seed;
  std::uint8_t modes;    // the entry reads its mode from the first byte: 0 to modes - 1
  int rounds;            // mutations per seed
  int max_edits;         // each mutation makes 1 to max_edits edits
  std::string alphabet;  // what an insertion inserts
};

// Feeds every seed in every mode (saving each as a corpus file), then `plan.rounds` mutations of
// it, each one a few single-character erasures and insertions, in a random mode.
inline void replay_seeds_and_mutations(const std::vector<std::string>& seeds,
                                       const MutationPlan& plan) {
  std::mt19937 rng(plan.random_seed);
  for (const auto& seed : seeds) {
    for (std::uint8_t mode = 0; mode < plan.modes; ++mode) {
      save_fuzz_seed(std::string(1, static_cast<char>(mode)) + seed);
      feed_fuzz_entry(mode, seed);
    }
    for (int round = 0; round < plan.rounds; ++round) {
      std::string s = seed;
      const int edits = 1 + static_cast<int>(rng() % static_cast<unsigned>(plan.max_edits));
      for (int e = 0; e < edits; ++e) {
        const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        if (rng() % 3 == 0 && !s.empty() && pos < s.size()) {
          s.erase(pos, 1);
        } else {
          s.insert(pos, 1, plan.alphabet[rng() % plan.alphabet.size()]);
        }
      }
      feed_fuzz_entry(static_cast<std::uint8_t>(rng() % plan.modes), s);
    }
  }
}

}  // namespace velkor::test_support
