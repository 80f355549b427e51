// Our ids against the pinned tiktoken's, run through node: fresh random strings and samples of
// this repository's own sources and docs.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/misc/misc.hpp"
#include "platform/text/text.hpp"
#include "platform/tokens/tokens.hpp"
#include "support/temp_project.hpp"

namespace fs = std::filesystem;
namespace misc = velkor::platform::misc;
namespace tokens = velkor::platform::tokens;
using velkor::testing::TempProject;

namespace {

// An empty variable counts as unset, and both fall back to the path compiled in.
std::string npm_prefix() {
  const char* p = std::getenv("VELKOR_NPM_PREFIX");
  return p && *p ? p : VELKOR_NPM_PREFIX_DEFAULT;
}

// All texts go to node as one JSON array and come back as an array of id lists, so text i is
// matched with answer i by position alone.
TEST(TokensReference, SameIdsAsTiktoken) {
  const fs::path source = std::getenv("VELKOR_SOURCE_DIR");
  // The clock gives each run new texts, so every failure message prints the seed: it is needed to
  // build the same random strings again.
  const auto seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  // Each entry meets a branch of the split pattern. U+017F matches the s of a contraction when
  // case is ignored, and U+0663 and U+0967 are digits outside ASCII. U+0085 is Unicode white
  // space, while U+001C, U+180E, U+200B and U+FEFF are not, a point on which regex engines differ.
  // The special token's text must come out as ordinary text here.
  const std::vector<std::string> alphabet = {"a",
                                             "z",
                                             "A",
                                             "Z",
                                             "\u0301",
                                             "\u4e2d",
                                             "\u6587",
                                             "0",
                                             "9",
                                             "\u0663",
                                             "\u0967",
                                             "'s",
                                             "'S",
                                             "'\u017f",
                                             "\u0131",
                                             "\u0130",
                                             "\t",
                                             "\n",
                                             "\r",
                                             " ",
                                             "\u0085",
                                             "\u00a0",
                                             "\u1680",
                                             "\u2000",
                                             "\u2028",
                                             "\u202f",
                                             "\u3000",
                                             "\u180e",
                                             "\ufeff",
                                             "\u200b",
                                             "\u001c",
                                             "\r\n",
                                             "\U0001F44D",
                                             "\U0001F3FD",
                                             "\u200d",
                                             "!",
                                             ".",
                                             "/",
                                             "<|endoftext|>",
                                             "\u00df",
                                             "\u0928\u092e",
                                             "\u0e2a"};
  nlohmann::json texts = nlohmann::json::array();
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    // n is drawn once, in the initialiser, giving 1 to 16 entries; in the condition it would be
    // drawn anew on each pass.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 16); k < n; ++k)
      s += alphabet[rng() % alphabet.size()];
    texts.push_back(s);
  }
  // Random code points from every plane, surrogates left out.
  for (int i = 0; i < 1000; ++i) {
    std::string s;
    for (int k = 0; k < 6; ++k) {
      char32_t cp = rng() % 0x110000;
      // Surrogates have no valid UTF-8 form, and dump() throws on invalid UTF-8. Putting an x in
      // their place keeps the string at six characters.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'x';
      velkor::platform::text::append_utf8(s, cp);
    }
    texts.push_back(s);
  }
  // A directory gives only the files directly in it, in no fixed order, which does no harm since
  // both sides read the same array. The files are repaired first because dump() would throw on a
  // stray byte.
  for (const char* dir :
       {"src/platform/tokens", "src/velkor/ai", "README.md", "tests/platform/text"}) {
    const fs::path p = source / dir;
    std::vector<fs::path> files;
    if (fs::is_regular_file(p))
      files.push_back(p);
    else
      for (const auto& e : fs::directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    for (const auto& f : files)
      texts.push_back(velkor::platform::text::repair_utf8(misc::read_file(f)));
  }
  TempProject project;
  const fs::path in = project.root() / "in.json", out = project.root() / "out.json",
                 err = project.root() / "err";
  TempProject::write(in, texts.dump());
  // Node's stderr goes to a file so that the assertion below can quote it; std::system returns
  // only the status.
  const std::string cmd = "VELKOR_NPM_PREFIX='" + npm_prefix() + "' node '" +
                          (source / "bench/tokens/ref_encode.cjs").string() + "' '" + in.string() +
                          "' '" + out.string() + "' 2> '" + err.string() + "'";
  const int status = std::system(cmd.c_str());
  // Without node or its packages the test fails rather than skips, and it stops here because there
  // would be no answers to read.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the reference tokenizer did not run (" << TempProject::read(err)
      << "); deps/install puts node's packages under VELKOR_NPM_PREFIX (" << npm_prefix() << ")";
  const auto want = nlohmann::json::parse(misc::read_file(out));
  // The loop indexes `want` by the position in `texts`, so a short answer must stop the test
  // first.
  ASSERT_EQ(want.size(), texts.size());
  const auto& enc = tokens::get_encoding("o200k_base");
  int differing = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto ids = enc.encode_ordinary(texts[i].get<std::string>());
    // The count rises only on a mismatch, thanks to the order of the && operands. It goes on past
    // five, so the first five texts are printed while the final check still shows the full number.
    if (ids != want[i].get<std::vector<tokens::Rank>>() && ++differing <= 5)
      ADD_FAILURE() << "seed " << seed << ", text " << texts[i].dump();
  }
  EXPECT_EQ(differing, 0) << "seed " << seed;
}

}  // namespace
