// Replays the fuzz entry over seeds and their random mutations (a fixed seed, so every run sees
// the same inputs). How the policy's time grows with the command's length is measured in the
// tools benchmark.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fuzz_corpus.hpp"

namespace {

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
      "cat out/x src/in src/deep/up/a.txt loop",
      "cd src/deep/up && cat out/* ; ls -RL . | grep -R x",
      "cd s* || cat */x .*/* [o]ut/{x,y}",
      "find -H -L . -xtype f -printf %Y -files0-from a.txt",
      "cat .git/config ; du --files0-from=- ; tree -l",
      "cat [^q]/x [[.q.] [[=q=] [[:alpha:]]* s[!r]c/* {a,b} ~ ~/x ~root",
      "cd src; ls * && echo '|' ls ; ls */ src/*/in",
      "sed s*^** a.txt ; sed 1r* a.txt | uniq [AM]* ; sed -n 1w* a.txt",
      "echo \"\\$x\" a # b \\\n c ''~ ~'' \\~",
  };
  const velkor::test_support::MutationPlan plan{
      .random_seed = 12345,
      .modes = 8,
      .rounds = 300,
      .max_edits = 6,
      .alphabet = " \t\n'\"\\$`|&;<>()[]{}#-~!=/sedfindpsauxeiwWlo0123456789*?.LRH"};
  velkor::test_support::replay_seeds_and_mutations(seeds, plan);
  // From the root "/" (modes 4 to 7), a cd whose wildcards would reach the whole file system: each
  // run ends at the policy's bound, so its mutations are fewer.
  auto few = plan;
  few.rounds = 20;
  velkor::test_support::replay_seeds_and_mutations({"cd */* -o]u\xaf\xaf\xaft/ srm-vr Rs\xdby}"},
                                                   few);
}

}  // namespace
