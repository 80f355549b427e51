// Replays the fuzz entry over seeds and their random mutations (a fixed seed, so every run sees
// the same inputs). How the policy's time grows with the command's length is measured in the
// tools benchmark.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fuzz_corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int feed(std::uint8_t config, const std::string& command) {
  std::string input(1, static_cast<char>(config));
  input += command;
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST(ShellPolicyFuzz, SeedsAndMutations) {
  const std::vector<std::string> seeds = {
      "ls -la | wc -l",
      "sed -n '/a/{p;q}' f",
      "find . -name '*.py' -print",
      "make test -k x",
      "echo \"$(id)\"",
      "sed 's/[[:space:]]/x/e' a",
      "uniq -f 1 a b",
      "ls 'x",
      "a\\",
      "ps axe",
      "sed -e 's/a/b/' -e",
      "sort -o",
      "sed --expression=p --line-length 5 f",
      "\xff\xfe",
      "grep -E \"a|b\" ; ls && cd x || true &",
      "sed 'y/ab/'",
      "echo \\$HOME \"\\$x\"",
      "cat src/../README.md",
      "ls ./src",
      "grep -rn \"/api/\" src",
      "cd src && ls",
      "sed -n '1,5p' a.txt",
      "cat ~/.config/velkor/settings.yaml",
      "head ~/.ssh/id_rsa",
      "grep -r token /home",
      "cat /proc/self/environ",
      "cd .. && cat x",
      "cd src && cat ../../x | cd - ; cd ~ || cd",
      "grep -f /etc/passwd -e x --file=../y a",
      "sed 'r ../x' a.txt",
      "find -L .. -newer /x -samefile ./y",
      "ls .* src/[.][.]/x",
      "find . -exe[c] rm -rf {} +",
      "find . -de[l]ete -de{l,}ete",
      "date -f ../x --reference=/y",
  };
  const std::string alphabet = " \t\n'\"\\$`|&;<>()[]{}#-~!=/sedfindpsauxeiwWlo0123456789";
  std::mt19937 rng(12345);
  for (const auto& seed : seeds) {
    for (std::uint8_t c = 0; c < 8; ++c) {
      velkor::test_support::save_fuzz_seed(std::string(1, static_cast<char>(c)) + seed);
      feed(c, seed);
    }
    for (int round = 0; round < 300; ++round) {
      std::string s = seed;
      const int edits = 1 + static_cast<int>(rng() % 6);
      for (int e = 0; e < edits; ++e) {
        const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        if (rng() % 3 == 0 && !s.empty() && pos < s.size()) {
          s.erase(pos, 1);
        } else {
          s.insert(pos, 1, alphabet[rng() % alphabet.size()]);
        }
      }
      feed(static_cast<std::uint8_t>(rng() % 8), s);
    }
  }
}

}  // namespace
