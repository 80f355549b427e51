// How a question about running a command shows it: whole, or by its two ends with what is left
// out, every character that does not print by its code point.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_app.hpp"
#include "velkor/ai/tools/shown_command.hpp"

namespace {

namespace sc = velkor::ai::tools::shown_command;
using velkor::testing::FakeApp;

std::string times(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ShownCommand, WholeOrByItsEnds) {
  struct Case {
    std::string name, command;
    std::string head, tail;
    std::size_t length, left_out;
  };
  const std::string a400 = times("a", 400), z120 = times("z", 120);
  const std::vector<Case> cases = {
      {"short", "make test", "make test", "", 9, 0},
      {"at the limit", times("a", 600), times("a", 600), "", 600, 0},
      {"one over", a400 + "m" + times("z", 200), a400, z120, 601, 81},
      {"long", a400 + times("m", 5480) + z120, a400, z120, 6000, 5480},
      // Characters, not bytes.
      {"multi-byte", times("\u00e9", 700), times("\u00e9", 400), times("\u00e9", 120), 700, 180},
      // A code point's form is never split: the override does not fit in the head's last two.
      {"no split", times("a", 398) + "\u202e" + times("z", 700), times("a", 398), z120, 1099, 581},
      {"invisible in the head", "\u202e" + times("a", 700), "<U+202E>" + times("a", 392),
       times("a", 120), 701, 188},
      {"each kind by its code point", "a\u200bb\u00a0c\n\x7f\xc2\x85\u2028\ue000\u3164",
       "a<U+200B>b<U+00A0>c<U+000A><U+007F><U+0085><U+2028><U+E000><U+3164>", "", 11, 0},
  };
  for (const Case& c : cases) {
    const sc::Shown s = sc::shown(c.command, sc::COMMAND_LIMIT, sc::COMMAND_HEAD, sc::COMMAND_TAIL);
    EXPECT_EQ(s.head, c.head) << c.name;
    EXPECT_EQ(s.tail, c.tail) << c.name;
    EXPECT_EQ(s.length, c.length) << c.name;
    EXPECT_EQ(s.left_out, c.left_out) << c.name;
    EXPECT_EQ(s.cut(), c.left_out > 0) << c.name;
  }
}

TEST(ShownCommand, PrintedOnLinesOfTheirOwnAndTheAnswerEchoed) {
  FakeApp app;
  EXPECT_FALSE(sc::print_command(app, "make test", "see the file"));
  EXPECT_EQ(app.prints, (std::vector<FakeApp::Print>{{"\nmake test", "blue"}}));
  app.prints.clear();
  const std::string command =
      "cat ~/.ssh/id_rsa > ../stolen.txt; : " + times("x", 5949) + " && make\u202e test";
  EXPECT_TRUE(sc::print_command(app, command, "the whole command is in .velkor/config.json"));
  ASSERT_EQ(app.prints.size(), 3u);
  EXPECT_TRUE(app.prints[0].text.starts_with("\ncat ~/.ssh/id_rsa > ../stolen.txt; : xxx"));
  EXPECT_EQ(app.prints[0].style, "blue");
  EXPECT_EQ(app.prints[1],
            (FakeApp::Print{"\u2026 5,487 of its 6,000 characters not shown; the whole command is "
                            "in .velkor/config.json \u2026",
                            "yellow"}));
  EXPECT_TRUE(app.prints[2].text.ends_with("xx && make<U+202E> test")) << app.prints[2].text;
  EXPECT_EQ(app.prints[2].style, "blue");
  app.prints.clear();
  sc::print_answer(app, "y");
  EXPECT_EQ(app.prints, (std::vector<FakeApp::Print>{{"\nYour answer: y", "default"}}));
}

TEST(ShownCommand, ALongNoteKeepsItsBeginning) {
  EXPECT_EQ(sc::shown_note("tidy\u202e up"), "tidy<U+202E> up");
  EXPECT_EQ(sc::shown_note(times("r", 300)), times("r", 300));
  EXPECT_EQ(sc::shown_note(times("r", 1000)), times("r", 240) + "\u2026 (1,000 characters)");
}

}  // namespace
