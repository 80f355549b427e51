// The o200k_base counter against the reference tokenizer's ids (fixtures/reference.json, made by
// fixtures/make_reference.mjs), its errors, its loading checks and its two merge paths.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "platform/tokens/ranks_format.hpp"
#include "platform/tokens/tokens.hpp"
#include "support/error_of.hpp"
#include "support/temp_project.hpp"

namespace tokens = velkor::platform::tokens;
namespace misc = velkor::platform::misc;
namespace runtime = velkor::platform::runtime;
namespace fs = std::filesystem;
using velkor::testing::error_of;
using velkor::testing::TempProject;
using Ids = std::vector<tokens::Rank>;

namespace {

// Set by the test main, so read only once tests run.
fs::path here() {
  return fs::path(std::getenv("VELKOR_SOURCE_DIR")) / "tests/platform/tokens";
}
fs::path bin() {
  return fs::path(std::getenv("VELKOR_BINARY_DIR")) / "bin";
}

// Tests share this one encoding, and SpecialTokensModelsAndNames compares its address with what
// the model lookup returns.
const tokens::Encoding& o200k() {
  return tokens::get_encoding("o200k_base");
}

// Parsed on the first call and kept, since several tests walk the cases. That first call must come
// from a running test, because here() reads the environment.
const nlohmann::json& reference() {
  static const nlohmann::json j =
      nlohmann::json::parse(misc::read_file(here() / "fixtures/reference.json"));
  return j;
}

// A case names a file under fixtures/texts or holds its text inline; the file wins if both are
// present.
std::string case_text(const nlohmann::json& c) {
  if (c.contains("file"))
    return misc::read_file(here() / "fixtures/texts" / c["file"].get<std::string>());
  return c["text"].get<std::string>();
}

// Commas between ids and none at the end, so {24912, 2375} gives "24912,2375". The digests of the
// large cases are taken over exactly this form, so any change to it breaks them all.
std::string joined(const Ids& ids) {
  std::string s;
  for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s;
}

// Overrides the merge path for the current thread while in scope. The destructor goes back to the
// default and not to an earlier override, so guards must not be nested.
struct ThresholdGuard {
  explicit ThresholdGuard(std::optional<std::size_t> t) {
    tokens::detail::set_long_piece_threshold_for_thread(t);
  }
  ~ThresholdGuard() { tokens::detail::set_long_piece_threshold_for_thread(std::nullopt); }
};

// Runs under whatever threshold the caller has set, with `label` naming it in failures. Large
// cases store a count and a digest in place of their ids, so a mismatch there shows that the ids
// differ but not where.
void check_ordinary_cases(const char* label) {
  int checked = 0;
  for (const auto& c : reference()["cases"]) {
    const std::string kind = c["kind"];
    if (kind != "ordinary" && kind != "ordinary_large") continue;
    const std::string text = case_text(c);
    const Ids ids = o200k().encode_ordinary(text);
    if (kind == "ordinary") {
      EXPECT_EQ(ids, c["ids"].get<Ids>()) << label << ": " << c["name"];
    } else {
      EXPECT_EQ(static_cast<std::int64_t>(ids.size()), c["count"].get<std::int64_t>()) << c["name"];
      EXPECT_EQ(misc::sha256_hex(joined(ids)), c["sha256"].get<std::string>())
          << label << ": " << c["name"];
    }
    EXPECT_EQ(o200k().count_ordinary(text), static_cast<std::int64_t>(ids.size()));
    ++checked;
  }
  // Guards against passing on nothing: if the fixture lost its cases or their kinds were renamed,
  // the loop would skip everything without an error.
  EXPECT_GT(checked, 3000);
}

TEST(Tokens, ReferenceCasesIdForId) {
  check_ordinary_cases("default");
}

TEST(Tokens, ReferenceCasesThroughEitherMergePath) {
  {
    // A threshold of 0 sends every piece to the queue merge and SIZE_MAX keeps every piece on the
    // linear one. The block ends this override before the other begins.
    ThresholdGuard queue_only(0);
    check_ordinary_cases("queue");
  }
  ThresholdGuard linear_only(SIZE_MAX);
  check_ordinary_cases("linear");
}

TEST(Tokens, MergePathsAgreeOnRandomPieces) {
  std::mt19937 rng(7);
  const std::string alphabet = "abcdeABCDE";
  for (int round = 0; round < 60; ++round) {
    std::string piece;
    // Odd rounds use only "a" and "b", so the whole text is one piece of up to 4096 bytes. Even
    // rounds mix cases, and the pattern starts a new piece where a capital follows a small letter:
    // "aBc" splits into "a" and "Bc".
    const std::size_t n = 1 + rng() % 4096;
    for (std::size_t i = 0; i < n; ++i)
      piece += alphabet[rng() % (round % 2 ? 2 : alphabet.size())];
    Ids queued, linear;
    {
      ThresholdGuard g(0);
      queued = o200k().encode_ordinary(piece);
    }
    {
      ThresholdGuard g(SIZE_MAX);
      linear = o200k().encode_ordinary(piece);
    }
    ASSERT_EQ(queued, linear) << n;
  }
}

// Made-up vocabularies whose ranks ignore how tokens are built, so merges often form pairs that
// rank below the merge that formed them: the long-piece path must still follow the reference.
TEST(Tokens, MergePathsAgreeOnVocabulariesOutOfOrder) {
  std::mt19937 rng(11);
  const std::string alphabet = "abcd";
  for (int vocab = 0; vocab < 40; ++vocab) {
    std::unordered_map<std::string, tokens::Rank> ranks;
    // A shuffled 0 to 199, from which the single letters draw too, so a letter may rank above the
    // longer tokens it is part of.
    std::vector<tokens::Rank> order(200);
    std::iota(order.begin(), order.end(), tokens::Rank{0});
    std::shuffle(order.begin(), order.end(), rng);
    std::size_t next_rank = 0;
    // Every letter gets a token before any longer one is made, so each piece can be encoded
    // whatever merges happen.
    for (char c : alphabet) ranks[std::string(1, c)] = order[next_rank++];
    // A repeated token is not inserted and uses up no rank, so each rank is given out once. The
    // loop ends because 2 to 5 letters out of four allow 1360 different tokens and only 196 are
    // needed.
    while (next_rank < order.size()) {
      std::string token;
      const std::size_t size = 2 + rng() % 4;
      for (std::size_t i = 0; i < size; ++i) token += alphabet[rng() % alphabet.size()];
      if (ranks.emplace(token, order[next_rank]).second) ++next_rank;
    }
    // These pieces go straight to the merge, with no pattern to split them first, so their full
    // length reaches it.
    for (int round = 0; round < 20; ++round) {
      std::string piece;
      const std::size_t n = 1 + rng() % 300;
      for (std::size_t i = 0; i < n; ++i) piece += alphabet[rng() % alphabet.size()];
      Ids queued, linear;
      {
        ThresholdGuard g(0);
        queued = tokens::detail::merge_with_ranks(ranks, piece);
      }
      {
        ThresholdGuard g(SIZE_MAX);
        linear = tokens::detail::merge_with_ranks(ranks, piece);
      }
      ASSERT_EQ(queued, linear) << "vocabulary " << vocab << ", piece " << piece;
    }
  }
}

// An encode row with null ids must be refused by encode and count alike; with ids, both must
// accept it.
TEST(Tokens, RejectionAndDecodeRows) {
  int seen = 0;
  for (const auto& c : reference()["cases"]) {
    if (c["kind"] == "encode") {
      const std::string text = c["text"];
      if (c["ids"].is_null()) {
        // Chooses by presence, not by place. The last check of this test covers a text with both
        // tokens, where the error names the one that comes first in the text.
        const std::string first =
            text.find("<|endoftext|>") != std::string::npos ? "<|endoftext|>" : "<|endofprompt|>";
        EXPECT_EQ(error_of([&] { o200k().encode(text); }),
                  "Text contains the special token '" + first + "'");
        EXPECT_EQ(error_of([&] { o200k().count(text); }),
                  "Text contains the special token '" + first + "'");
      } else {
        EXPECT_EQ(o200k().encode(text), c["ids"].get<Ids>());
        EXPECT_EQ(o200k().count(text), static_cast<std::int64_t>(c["ids"].size()));
      }
      ++seen;
    } else if (c["kind"] == "decode") {
      EXPECT_EQ(o200k().decode(c["ids"].get<Ids>()), c["text"].get<std::string>()) << c["name"];
      ++seen;
    }
  }
  // The exact number makes a lost or renamed fixture row fail the test instead of being skipped.
  EXPECT_EQ(seen, 8);
  // A token may end inside a character. These two hold a whole four-byte emoji and the first three
  // bytes of another: decode_bytes returns them as they are, and decode turns the cut character
  // into a single U+FFFD.
  EXPECT_EQ(o200k().decode_bytes(Ids{82514, 52622}), "\xf0\x9f\x91\x8d\xf0\x9f\x8f");
  EXPECT_EQ(o200k().decode(Ids{82514, 52622}), "\xf0\x9f\x91\x8d\uFFFD");
  EXPECT_EQ(error_of([] { o200k().encode("x <|endofprompt|> <|endoftext|>"); }),
            "Text contains the special token '<|endofprompt|>'");
}

TEST(Tokens, UnknownIdsAndInvalidUtf8) {
  // Ordinary ids end at 199997, and between 199998 and 200019 only 199999 and 200018 are in use.
  // The largest value lies beyond the signed 32-bit range. A known id comes first, to show that
  // one bad id fails the whole call.
  for (const tokens::Rank id : {199998u, 200000u, 200017u, 200019u, 4000000000u})
    EXPECT_EQ(error_of([&] { o200k().decode(Ids{24912, id}); }),
              "Unknown token id: " + std::to_string(id));
  EXPECT_EQ(o200k().decode(Ids{199999, 200018}), "<|endoftext|><|endofprompt|>");
  // The offset is where the bad sequence starts, not the byte that proves it bad: the cut
  // "\xf0\x9f\x91" reports 0, and the encoded surrogate after "ok " reports 3.
  for (const auto& [text, at] : std::vector<std::pair<std::string, int>>{
           {"ab\xff", 2}, {"\xc0\xaf", 0}, {"ok \xed\xa0\x80", 3}, {"\xf0\x9f\x91", 0}}) {
    const std::string want = "Text is not valid UTF-8 at byte " + std::to_string(at);
    EXPECT_EQ(error_of([&] { o200k().encode_ordinary(text); }), want);
    EXPECT_EQ(error_of([&] { o200k().count(text); }), want);
  }
}

// Sets how many bytes the counter gathers before it settles a part of the text, for this thread
// and while in scope. Like ThresholdGuard it ends at the default, so it must not be nested.
struct CounterStepGuard {
  explicit CounterStepGuard(std::size_t bytes) {
    tokens::detail::set_counter_step_for_thread(bytes);
  }
  ~CounterStepGuard() { tokens::detail::set_counter_step_for_thread(std::nullopt); }
};

// `text` fed to a counter in parts of 1 to `max_part` bytes, cut anywhere (inside characters
// too).
std::int64_t streamed(std::string_view text, std::mt19937& rng, std::size_t max_part,
                      bool refuse_specials = false) {
  tokens::TokenCounter counter(o200k(), refuse_specials);
  for (std::size_t at = 0; at < text.size();) {
    // n may run past the end: substr gives what is left and `at` then passes the size, which ends
    // the loop. At byte 4 of 5 with n = 3, one byte is added and `at` becomes 7.
    const std::size_t n = 1 + rng() % max_part;
    counter.add(text.substr(at, n));
    at += n;
  }
  // Part of the answer exists only here: a piece still open at the end is counted now, and a
  // character cut off by the end of the text can be told from one still arriving only once no more
  // parts follow.
  return counter.finish();
}

TEST(Tokens, StreamedCountsAreTheWholeTextsCounts) {
  // A step of one byte settles after nearly every part, so the text is cut at every kind of place.
  CounterStepGuard step(1);
  std::mt19937 rng(11);
  int checked = 0;
  for (const auto& c : reference()["cases"]) {
    const std::string kind = c["kind"];
    if (kind != "ordinary" && kind != "ordinary_large") continue;
    const std::string text = case_text(c);
    const std::int64_t whole = o200k().count_ordinary(text);
    // A maximum of 1 feeds the text byte by byte, so every character of more than one byte and
    // every piece is cut at each possible place.
    for (const std::size_t max_part : {1u, 5u, 300u})
      ASSERT_EQ(streamed(text, rng, max_part), whole) << c["name"] << " parts up to " << max_part;
    ++checked;
  }
  EXPECT_GT(checked, 3000);
  // Random texts of the characters where pieces end: letters of both cases, contractions, digits,
  // blanks before letters and line breaks, Unicode white space, marks and CJK.
  const std::vector<std::string> atoms = {"a",      "Z",
                                          "e",      "'s",
                                          "'LL",    "'",
                                          "1",      "23",
                                          " ",      "  ",
                                          "\t",     "\n",
                                          "\r",     "\r\n",
                                          "!",      "/",
                                          "\u00a0", "\u0301",
                                          "é",      "東",
                                          "😀",     ".",
                                          "-",      "\u3000",
                                          "x\n",    std::string(1, '\0')};
  // The seed is fixed and the text is printed on failure, so a differing round can be run again.
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t n = 1 + rng() % 120;
    for (std::size_t i = 0; i < n; ++i) text += atoms[rng() % atoms.size()];
    const std::int64_t whole = o200k().count_ordinary(text);
    ASSERT_EQ(streamed(text, rng, 1 + rng() % 9), whole) << text;
  }
}

// Each text has a run far longer than ordinary pieces, and where it ends depends on what follows.
// With 150000 blanks before "x", the pattern leaves the last blank to the word: 149999 blanks,
// then " x". A counter that closed the run at the end of a part would count differently.
TEST(Tokens, StreamedCountsWithTheDefaultStepAndLongPieces) {
  std::mt19937 rng(5);
  for (const std::string& text :
       {std::string(300000, 'a'), std::string(200000, '\0') + "tail",
        std::string(150000, ' ') + "x", "start " + std::string(140000, '\n') + " end"}) {
    const std::int64_t whole = o200k().count_ordinary(text);
    EXPECT_EQ(streamed(text, rng, 70000), whole) << text.size();
  }
}

TEST(Tokens, StreamedSpecialTextsAndInvalidUtf8) {
  CounterStepGuard step(1);
  std::mt19937 rng(3);
  const std::string text = "before <|endofprompt|> and <|endoftext|> after";
  // With parts of one byte a special token arrives over 13 or 15 calls, so the counter must
  // recognise it across parts. The same text without refusal counts as ordinary text.
  for (std::size_t max_part : {1u, 2u, 7u}) {
    EXPECT_EQ(error_of([&] { streamed(text, rng, max_part, true); }),
              "Text contains the special token '<|endofprompt|>'");
    EXPECT_EQ(streamed(text, rng, max_part), o200k().count_ordinary(text));
    EXPECT_EQ(streamed("a <|endof|> b", rng, max_part, true), o200k().count("a <|endof|> b"));
    // Starts of a special token that never complete, next to characters of two to four bytes: text
    // held back as a possible token must still be counted once it proves ordinary.
    const std::string wide = "\u00e9\u6771\U0001f600 <|endof <|\u6771";
    EXPECT_EQ(streamed(wide, rng, max_part, true), o200k().count(wide));
    // Offsets count from the start of the whole text, not of the part that held the bad byte:
    // "long text here " is 15 bytes, so the character cut off after it reports 15.
    for (const auto& [bad, at] :
         std::vector<std::pair<std::string, int>>{{"ab\xff", 2},
                                                  {"\xc0\xaf", 0},
                                                  {"ok \xed\xa0\x80", 3},
                                                  {"\xf0\x9f\x91", 0},
                                                  {"long text here \xe2\x82", 15}}) {
      EXPECT_EQ(error_of([&] { streamed(bad, rng, max_part); }),
                "Text is not valid UTF-8 at byte " + std::to_string(at))
          << bad;
    }
  }
}

// 262144 letters form a single piece and come out as one token for every eight of them.
TEST(Tokens, LongRunStaysFast) {
  EXPECT_EQ(o200k().count_ordinary(std::string(256 * 1024, 'a')), 32768);
}

std::string base64(std::string_view s) {
  return velkor::platform::tokens::format::base64_encode(s);
}

// Rebuilds the canonical text from the loaded encoding, in the form the converter test uses:
// base64, a blank, the rank and a line break, in rank order. It needs decode_bytes, since decode
// would replace the bytes of tokens that are not whole characters.
TEST(Tokens, LoadedRanksHaveTheCanonicalDigest) {
  std::string canonical;
  for (tokens::Rank r = 0; r < 199998; ++r)
    canonical += base64(o200k().decode_bytes(Ids{r})) + " " + std::to_string(r) + "\n";
  // Checked before the digest because a wrong size hints at lost or altered tokens, where the
  // digest says only that something differs.
  EXPECT_EQ(canonical.size(), 3613922u);
  EXPECT_EQ(misc::sha256_hex(canonical),
            "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d");
}

TEST(Tokens, SpecialTokensModelsAndNames) {
  const std::vector<std::pair<std::string, tokens::Rank>> specials = {{"<|endoftext|>", 199999},
                                                                      {"<|endofprompt|>", 200018}};
  // The comparison covers order as well: the tokens are listed by rising id.
  EXPECT_EQ(o200k().special_tokens(), specials);
  EXPECT_EQ(o200k().name(), "o200k_base");
  const auto names = tokens::detail::model_names(o200k());
  EXPECT_EQ(names.size(), 50u);
  // Addresses are compared, so a model name must lead to the shared encoding and not to an equal
  // copy.
  for (const char* m : {"gpt-4o", "gpt-4o-mini", "gpt-4.1", "gpt-4.1-mini", "o3", "o4-mini",
                        "gpt-5", "gpt-5-mini", "gpt-5-nano"})
    EXPECT_EQ(&tokens::encoding_for_model(m), &o200k()) << m;
  // Names must match exactly: another case, an empty name or a model without an entry is an error
  // whose message is the name in quotes.
  for (const char* m : {"codex-mini-latest", "gpt-4", "gpt-3.5-turbo", "", "GPT-4O"})
    EXPECT_EQ(error_of([&] { tokens::encoding_for_model(m); }), "'" + std::string(m) + "'") << m;
  EXPECT_EQ(error_of([] { tokens::get_encoding("cl100k_base"); }), "'cl100k_base'");
  EXPECT_THROW(tokens::get_encoding("cl100k_base"), runtime::KeyError);
}

// Naming the property fixes what counts as a blank, whatever the regex library means by its
// shorthand. The lookahead lets a run of blanks give its last one to the word after it, so "a  b"
// splits into "a", " " and " b".
TEST(Tokens, CompiledPatternUsesUnicodeWhiteSpace) {
  EXPECT_EQ(
      tokens::detail::compiled_pattern(),
      R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\p{White_Space}\p{L}\p{N}]+[\r\n/]*|\p{White_Space}*[\r\n]+|\p{White_Space}+(?!\P{White_Space})|\p{White_Space}+)");
}

TEST(Tokens, ThreadsCountingDifferentTextsAgree) {
  const std::vector<std::string> units = {"a", "b", " ", "c\n", "!", "\u00e9", "\u4e2d", "x1"};
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) {
    std::string t;
    // The stride i + 1 gives each text its own mix: text 0 goes through all eight units, text 1
    // through every second one, and text 7 repeats "a" alone.
    for (int k = 0; k < 1000 + 97 * i; ++k) t += units[(k * (i + 1)) % units.size()];
    texts.push_back(t + " end " + std::to_string(i));
  }
  // `multi` has its full size before the threads start, so each writes only its own element and
  // nothing is moved meanwhile. The expected ids come from this one thread beforehand.
  std::vector<Ids> single, multi(texts.size());
  for (const auto& t : texts) single.push_back(o200k().encode_ordinary(t));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < texts.size(); ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) multi[i] = o200k().encode_ordinary(texts[i]);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(multi, single);
}

TEST(TokensLoad, CorruptTruncatedAndMissingFilesAreRefused) {
  TempProject project;
  const std::string good = misc::read_file(bin() / "../share/velkor/o200k_base.ranks");
  std::string flipped = good;
  // One changed bit in the middle leaves the length as it was, so only the digest can reveal it.
  flipped[flipped.size() / 2] ^= 0x01;
  const struct {
    std::string name, bytes, fragment;
  } cases[] = {
      {"flipped.ranks", flipped, "sha256 mismatch: expected "},
      {"truncated.ranks", good.substr(0, good.size() - 100), "sha256 mismatch"},
      {"empty.ranks", "", "empty file"},
  };
  for (const auto& c : cases) {
    const std::string path = (project.root() / c.name).string();
    TempProject::write(path, c.bytes);
    const std::string error = error_of([&] { tokens::detail::load_encoding_file(path); });
    EXPECT_NE(error.find("Cannot load token ranks from '" + path + "': "), std::string::npos)
        << error;
    EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
  }
  const std::string missing = (project.root() / "missing.ranks").string();
  EXPECT_EQ(error_of([&] { tokens::detail::load_encoding_file(missing); }),
            "Cannot load token ranks from '" + missing + "': No such file or directory");
  // A directory can be opened for reading on some systems and fail only later, so its message is
  // checked apart from that of a missing file.
  EXPECT_EQ(error_of([&] { tokens::detail::load_encoding_file(project.root().string()); }),
            "Cannot load token ranks from '" + project.root().string() + "': Is a directory");
  // A good copy loads into a fresh encoding that counts as the shared one.
  const std::string copy = (project.root() / "copy.ranks").string();
  TempProject::write(copy, good);
  const auto fresh = tokens::detail::load_encoding_file(copy);
  EXPECT_EQ(fresh->encode_ordinary("hello world"), (Ids{24912, 2375}));
}

// The command goes through the shell, so redirections and variable settings work in it. A program
// killed by a signal gives -1, which no expected exit code equals.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Needs its own process, because other tests here may already have loaded the encoding and the
// load count would not start at 0. An exit code of 10 to 13 tells which check of
// first_use_main.cpp failed.
TEST(TokensLoad, FirstUseInAFreshProcessLoadsOnce) {
  EXPECT_EQ(run((bin() / "tokens_first_use").string() + " > /dev/null"), 0);
}

TEST(TokensLoad, CountTokensProgram) {
  TempProject project;
  const fs::path a = project.root() / "a.txt", b = project.root() / "b.txt";
  TempProject::write(a, "hello world");
  TempProject::write(b, "<|endoftext|> literal\xff");
  const std::string out = (project.root() / "out").string(),
                    err = (project.root() / "err").string();
  const std::string prog = (bin() / "count-tokens").string();
  EXPECT_EQ(run(prog + " " + a.string() + " " + b.string() + " > " + out), 0);
  // The invalid byte reads as U+FFFD, as Node's readFileSync does.
  const auto b_ids = o200k().count_ordinary("<|endoftext|> literal\uFFFD");
  EXPECT_EQ(misc::read_file(out), "2\t" + a.string() + "\n" + std::to_string(b_ids) + "\t" +
                                      b.string() + "\n" + std::to_string(2 + b_ids) + "\ttotal\n");
  // A file that cannot be read does not stop the run: the files around it are counted, the total
  // covers those alone (2 + 2), and the exit code becomes 1. A file named twice counts twice.
  EXPECT_EQ(run(prog + " " + a.string() + " nope " + a.string() + " > " + out + " 2> " + err), 1);
  EXPECT_EQ(misc::read_file(out), "2\t" + a.string() + "\n2\t" + a.string() + "\n4\ttotal\n");
  EXPECT_EQ(misc::read_file(err),
            "count-tokens: nope: [Errno 2] No such file or directory: 'nope'\n");
  // The variable replaces the ranks file. When that cannot be loaded nothing reaches stdout, not
  // even a total, though a.txt itself is readable.
  EXPECT_EQ(run("VELKOR_TOKEN_RANKS_FILE=/nonexistent " + prog + " " + a.string() + " > " + out +
                " 2> " + err),
            1);
  EXPECT_EQ(misc::read_file(out), "");
  EXPECT_NE(misc::read_file(err).find("'/nonexistent'"), std::string::npos) << misc::read_file(err);
  EXPECT_EQ(run(prog + " 2> " + err), 2);
  EXPECT_EQ(misc::read_file(err), "usage: count-tokens [--time] [--max-bytes N] FILE...\n");
  EXPECT_EQ(run(prog + " --time " + a.string() + " > " + out + " 2> " + err), 0);
  EXPECT_NE(misc::read_file(err).find("load_ms="), std::string::npos);
  // A file above the size limit is refused unread, however large (sparse: nothing is written).
  const fs::path huge = project.root() / "huge.bin";
  TempProject::write(huge, "");
  // 2 GiB against a limit of 8 MiB; growing the file this way sets its size without writing the
  // data.
  fs::resize_file(huge, std::uintmax_t{2} << 30);
  for (const std::string mode : {"", "--time "}) {
    EXPECT_EQ(
        run(prog + " " + mode + huge.string() + " " + a.string() + " > " + out + " 2> " + err), 1);
    EXPECT_EQ(misc::read_file(out), "2\t" + a.string() + "\n2\ttotal\n");
    // Only the start is compared, because --time adds its own lines to stderr.
    EXPECT_TRUE(misc::read_file(err).starts_with("count-tokens: " + huge.string() +
                                                 ": larger than 8 MiB\n"))
        << misc::read_file(err);
  }
  // "hello world" is 11 bytes, over the limit of 4. A limit of 0, tried next, is a usage error
  // with code 2 and not a limit that refuses everything.
  EXPECT_EQ(run(prog + " --max-bytes 4 " + a.string() + " > " + out + " 2> " + err), 1);
  EXPECT_EQ(misc::read_file(err), "count-tokens: " + a.string() + ": larger than 4 bytes\n");
  EXPECT_EQ(run(prog + " --max-bytes 0 " + a.string() + " 2> " + err), 2);
  // Read in steps, a file counts as it does whole: characters cut at a step's end included.
  const fs::path steps = project.root() / "steps.txt";
  // Each line is 18 bytes, so the loop stops at 16667 lines or 300006 bytes. It mixes characters
  // of two and three bytes with an invalid one, which the expected count sees as U+FFFD through
  // repair_utf8.
  std::string text;
  while (text.size() < 300000) text += "caf\xc3\xa9 \xe6\x9d\xb1 \xff word\r\n";
  TempProject::write(steps, text);
  EXPECT_EQ(run(prog + " " + steps.string() + " > " + out), 0);
  // The count is what stands before the first tab; the path and the total line are left out.
  EXPECT_EQ(misc::read_file(out).substr(0, misc::read_file(out).find('\t')),
            std::to_string(o200k().count_ordinary(velkor::platform::text::repair_utf8(text))));
}

}  // namespace
