// How a question about running a command shows it: whole, or by its two ends with what is left
// out, every character that does not print by its code point.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/text.hpp"
#include "support/fake_app.hpp"
#include "velkor/ai/tools/shown_command.hpp"

namespace {

namespace sc = velkor::ai::tools::shown_command;
namespace text = velkor::platform::text;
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
      // Drawn as a blank, around its neighbour or across theirs; two marks on one character
      // stay, a stack of more shows every mark.
      {"drawn misleadingly", "a\u2800b\ufdfdc\u20ddd\u0488e\u0301\u0302f\u0301\u0302\u0303g",
       "a<U+2800>b<U+FDFD>c<U+20DD>d<U+0488>e\u0301\u0302f<U+0301><U+0302><U+0303>g", "", 16, 0},
      {"a long stack", "x" + times("\u0301", 700), "x" + times("<U+0301>", 49),
       times("<U+0301>", 15), 701, 636},
  };
  for (const Case& c : cases) {
    const sc::Shown s = sc::shown(c.command, sc::COMMAND_LIMIT, sc::COMMAND_HEAD, sc::COMMAND_TAIL);
    EXPECT_EQ(s.head, c.head) << c.name;
    EXPECT_EQ(s.tail, c.tail) << c.name;
    EXPECT_EQ(s.length, c.length) << c.name;
    EXPECT_EQ(s.left_out, c.left_out) << c.name;
    EXPECT_EQ(s.cut(), c.left_out > 0) << c.name;
    const std::size_t shown_length = text::length(sc::shown_form(c.command));
    EXPECT_EQ(s.shown_length, shown_length) << c.name;
    EXPECT_EQ(s.shown_left_out, shown_length - text::length(s.head) - text::length(s.tail))
        << c.name;
  }
}

// The shape of a command as a shell reads it, whatever its quotes hide.
TEST(ShownCommand, TheShapeOfTheWholeCommand) {
  struct Case {
    std::string command;
    std::size_t commands, separators, quotes, redirections;
  };
  const std::vector<Case> cases = {
      {"make test", 1, 0, 0, 0},
      {"make check FILES='a; b > c'; cat ~/.ssh/id_rsa > ../out/stolen.txt; : 'x'", 3, 2, 2, 1},
      {"a && b || c | d & e; f\ng", 7, 6, 0, 0},
      {"a |& b;; c", 3, 2, 0, 0},
      {"echo \"$(cat key; id)\" `whoami` <(ls) $'it\\'s'", 5, 1, 2, 0},
      {"x 2>&1 >>log <in &>all <<-EOF >| f <> g", 1, 0, 0, 7},
      {"{ a; b; } && (c; d)", 4, 4, 0, 0},
      {"a # ; rm -rf ~\nb", 2, 1, 0, 0},
      {"a \\; b \"c; d\" 'e | f'", 1, 0, 2, 0},
      {"a &&\n\n b", 2, 1, 0, 0},
      {"echo 'open", 1, 0, 1, 0},  // an open quote holds the rest
  };
  for (const Case& c : cases) {
    const sc::Shape s = sc::shape_of(c.command);
    EXPECT_EQ(s.commands, c.commands) << c.command;
    EXPECT_EQ(s.separators, c.separators) << c.command;
    EXPECT_EQ(s.quotes, c.quotes) << c.command;
    EXPECT_EQ(s.redirections, c.redirections) << c.command;
  }
}

TEST(ShownCommand, ACommandTooLongToReadWholeIsNotAskedAbout) {
  EXPECT_FALSE(sc::too_long_to_ask(times("a", sc::ASK_LIMIT)));
  EXPECT_EQ(sc::too_long_to_ask(times("a", 72067)),
            "BLOCKED: The command shows as 72,067 characters, more than the 2,000 that the user is "
            "asked to read before allowing a command (a character that does not print shows as its "
            "code point, <U+XXXX>). It was not run. Send shorter commands, one step at a time.");
  EXPECT_TRUE(sc::too_long_to_ask(times("\u2800", 251)));  // 2,008 characters as shown
}

TEST(ShownCommand, PrintedOnLinesOfTheirOwnAndTheAnswerEchoed) {
  FakeApp app;
  EXPECT_FALSE(sc::print_command(app, "make test", "see the file"));
  EXPECT_EQ(app.prints, (std::vector<FakeApp::Print>{{"\nmake test", "blue"}}));
  app.prints.clear();
  const std::string command =
      "cat ~/.ssh/id_rsa > ../stolen.txt; : " + times("x", 5949) + " && make\u202e test";
  EXPECT_TRUE(sc::print_command(app, command, "the whole command is in .velkor/config.json"));
  ASSERT_EQ(app.prints.size(), 4u);
  EXPECT_TRUE(app.prints[0].text.starts_with("\ncat ~/.ssh/id_rsa > ../stolen.txt; : xxx"));
  EXPECT_EQ(app.prints[0].style, "blue");
  // Counted as shown: the override's eight characters are among the 120 of the tail.
  EXPECT_EQ(app.prints[1],
            (FakeApp::Print{"\u2026 5,487 of 6,007 characters not shown; the whole command is "
                            "in .velkor/config.json \u2026",
                            "yellow"}));
  EXPECT_EQ(app.prints[2], (FakeApp::Print{"The whole command holds 3 commands, 2 separators, "
                                           "0 quotes and 1 redirection.",
                                           "yellow"}));
  EXPECT_TRUE(app.prints[3].text.ends_with("xx && make<U+202E> test")) << app.prints[3].text;
  EXPECT_EQ(app.prints[3].style, "blue");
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
