// Regex over PCRE2 against Python's re results (fixtures/regex.json) plus its limits.

#include <gtest/gtest.h>

#include <chrono>

#include "platform/text/fixtures.hpp"
#include "platform/text/text.hpp"

namespace velkor::platform::text {
namespace {

using testing::fixture;
using testing::runtime_error;
using testing::str;
using testing::table;
using testing::value_error;

// Designated initialisers would have to name every field of SubBounds under -Werror.
SubBounds window_of(std::size_t window) {
  SubBounds b;
  b.window = window;
  return b;
}
SubBounds deadline_of(std::chrono::steady_clock::time_point deadline) {
  SubBounds b;
  b.deadline = deadline;
  return b;
}

// Compares the whole string, so one letter sets one flag and any other text, a combination such as
// "im" included, sets none.
RegexFlags flags_of(const std::string& f) {
  return {.ignore_case = f == "i", .multiline = f == "m", .dotall = f == "s"};
}

TEST(TextRegex, SubWithPythonTemplates) {
  const Json all = fixture("regex.json");
  for (const auto& c : table(all["sub"])) {
    const std::string pattern = c["pattern"], repl = c["repl"], in = c["in"];
    SCOPED_TRACE(pattern + " / " + repl + " / " + in);
    const Regex re(pattern, flags_of(c["flags"]));
    // Error rows carry no "out" member, so they are finished here, before the lines that read it.
    if (c.contains("error")) {
      EXPECT_EQ(value_error([&] { re.sub(repl, in, c["count"].get<std::size_t>()); }),
                str(c["error"]));
      continue;
    }
    std::size_t n = 0;
    EXPECT_EQ(re.sub(repl, in, c["count"].get<std::size_t>(), &n), str(c["out"][0]));
    EXPECT_EQ(n, c["out"][1].get<std::size_t>());
    // A count of 0 means no limit, as in Python's re.sub. The bounded form is called without a
    // count, so rows that have a limit cannot be compared with it.
    if (c["count"].get<std::size_t>() != 0) continue;
    // The windowed form finds the same matches, also with windows of one code point.
    for (std::size_t window : {std::size_t{1}, std::size_t{64}}) {
      // Reset before each run, so a count left by the previous one cannot satisfy the check.
      n = 0;
      EXPECT_EQ(re.sub_bounded(repl, in, window_of(window), &n), str(c["out"][0]));
      EXPECT_EQ(n, c["out"][1].get<std::size_t>());
    }
  }
}

TEST(TextRegex, PythonOnlyFlagsAndErrorPositions) {
  // In "(?L)a" the closing parenthesis is at index 3, just behind the refused letter.
  EXPECT_EQ(value_error([] { Regex("(?L)a"); }),
            "bad inline flags: cannot use 'L' flag with a str pattern at position 3");
  // Compile errors count code points of the pattern as given.
  const std::string plain = value_error([] { Regex("(abc"); });
  // The accented letter takes two bytes but is one code point, so the end of this pattern is
  // position 5 and not 6.
  const std::string behind = value_error([] { Regex("\u00e9(abc"); });
  ASSERT_TRUE(plain.ends_with(" at position 4")) << plain;
  EXPECT_TRUE(behind.ends_with(" at position 5")) << behind;  // \u00e9 is translated first
  // Apart from the position, the message must be the same as for the plain pattern.
  EXPECT_TRUE(
      value_error([] { Regex("\u00e9(abc"); }).starts_with(plain.substr(0, plain.find(" at "))));
  const std::string after_e = value_error([] { Regex("\xc3\xa9(abc"); });
  EXPECT_TRUE(after_e.ends_with(" at position 5")) << after_e;
}

TEST(TextRegex, BoundedSubStopsPathologicalPatterns) {
  // The run of 40 letters can be divided among the nested repeats in exponentially many ways, and
  // the final "!" makes each of them fail.
  const Regex nested("(a+)+$");
  EXPECT_EQ(runtime_error([&] { nested.sub_bounded("x", std::string(40, 'a') + "!", {}); }),
            "regular expression is too complex for this text: match limit exceeded");
  // Builds 128 KiB of "ab" with no "c" in it. Each start can run through the remaining pairs
  // before it fails, so the work can grow with the square of the length and outlast the 100 ms.
  std::string line;
  for (int i = 0; i < 64 * 1024; ++i) line += "ab";
  const Regex pairs("(?:ab)*c");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  EXPECT_THROW(pairs.sub_bounded("x", line, deadline_of(deadline)),
               velkor::platform::runtime::TimeoutError);
  // (?:a|b)*c over a long line overflows the JIT stack; the interpreter then answers.
  std::string mixed(300 * 1024, 'a');
  // This last letter makes the entire text one match, so the result is a single "x" and the count
  // is 1, although the window asked for is only one wide.
  mixed += 'c';
  std::size_t n = 0;
  EXPECT_EQ(Regex("(?:a|b)*c").sub_bounded("x", mixed, window_of(1), &n), "x");
  EXPECT_EQ(n, 1u);
}

TEST(TextRegex, EmptyMatchesInFindallSplitFinditer) {
  const Json all = fixture("regex.json");
  for (const auto& c : table(all["scan"])) {
    const std::string pattern = c["pattern"], in = c["in"];
    SCOPED_TRACE(pattern + " / " + in);
    const Regex re(pattern);
    EXPECT_EQ(re.findall(in), c["findall"].get<std::vector<std::string>>());
    EXPECT_EQ(re.split(in), c["split"].get<std::vector<std::string>>());
    // Python's spans count code points; ours are bytes, so compare through the text.
    const auto matches = re.finditer(in);
    // Has to stop the test on a mismatch, since the loop below indexes the spans by the position
    // of each match.
    ASSERT_EQ(matches.size(), c["spans"].size());
    for (std::size_t k = 0; k < matches.size(); ++k) {
      // Turns a byte offset into a code point count by measuring the text before it: one two-byte
      // letter in front of a match gives offset 2 but length 1.
      EXPECT_EQ(length(in.substr(0, matches[k].start())), c["spans"][k][0].get<std::size_t>());
      EXPECT_EQ(length(in.substr(0, matches[k].end())), c["spans"][k][1].get<std::size_t>());
    }
  }
}

TEST(TextRegex, EscapeLikePython) {
  const Json all = fixture("regex.json");
  for (const auto& c : table(all["escape"])) {
    EXPECT_EQ(regex_escape(c["in"].get<std::string>()), str(c["out"]));
    // The escaped text, used as a pattern, must match the original in full, which would catch a
    // special character left unescaped.
    EXPECT_TRUE(
        Regex(regex_escape(c["in"].get<std::string>())).fullmatch(c["in"].get<std::string>()));
  }
}

TEST(TextRegex, MatchGroupsAndPositions) {
  const Regex re(R"((?P<key>\w+)=(\d+)?)");
  // The search starts at byte 1, but positions still count from the start of the subject: the key
  // begins at byte 2 and, with its two-byte letter, ends at byte 6.
  const auto m = re.search("  k\u00e9y= x", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(), "k\u00e9y=");
  EXPECT_EQ(m->group("key"), "k\u00e9y");
  // The optional group took no part in the match. That is reported as no value, and its start as
  // npos, which keeps it apart from a group that matched empty text.
  EXPECT_EQ(m->group(2), std::nullopt);
  EXPECT_EQ(m->start(), 2u);
  EXPECT_EQ(m->end(1), 6u);
  EXPECT_EQ(m->start(2), std::string::npos);
  EXPECT_EQ(m->group_count(), 2u);
  EXPECT_EQ(value_error([&] { m->group(3); }), "no such group");
  EXPECT_EQ(value_error([&] { m->group("nope"); }), "no such group");
  EXPECT_FALSE(re.match("  a=1"));
  EXPECT_TRUE(re.match("a=1"));
  EXPECT_FALSE(Regex("a|ab").fullmatch("abc"));
  // The first alternative alone would stop after "a"; a full match has to go on to the second one.
  EXPECT_TRUE(Regex("a|ab").fullmatch("ab"));
  // A start beyond the three bytes of the subject gives no match and no exception.
  EXPECT_FALSE(re.search("a=1", 4));
  EXPECT_EQ(re.pattern(), R"((?P<key>\w+)=(\d+)?)");
}

TEST(TextRegex, BadPatternIsAValueError) {
  EXPECT_THROW(Regex("(unclosed"), runtime::ValueError);
  // The lower bound of the repeat is above the upper one.
  EXPECT_THROW(Regex("a{2,1}"), runtime::ValueError);
}

TEST(TextRegex, InvalidUtf8SubjectStillMatches) {
  // The invalid bytes come through unchanged and are not turned into U+FFFD. The literals are
  // split so that the letter b is not read as another hex digit of the escape.
  EXPECT_EQ(Regex("b+").sub("-",
                            "a\xff"
                            "bb\xfe"),
            "a\xff-\xfe");
}

TEST(TextRegex, CatastrophicBacktrackingFailsFast) {
  const Regex re("(a+)+$");
  const std::string subject = std::string(40, 'a') + "!";
  const auto t0 = std::chrono::steady_clock::now();
  // The plain search has a limit of its own: no bounds are passed here, and it still gives up with
  // an error.
  EXPECT_THROW(re.search(subject), runtime::RuntimeError);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(TextRegex, CopiesShareThePattern) {
  Regex a("x+");
  // The copy is made before the original is moved from, and both it and the move target must still
  // work afterwards.
  Regex b = a;
  Regex c(std::move(a));
  EXPECT_EQ(b.sub("y", "axxb"), "ayb");
  EXPECT_EQ(c.sub("y", "axxb"), "ayb");
}

}  // namespace
}  // namespace velkor::platform::text
