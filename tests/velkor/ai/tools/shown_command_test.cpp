// How a question about running a command shows it: whole, or by its two ends with what is left
// out, every character that does not print by its code point.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/text.hpp"
#include "platform/tui/style.hpp"
#include "platform/tui/text.hpp"
#include "support/fake_app.hpp"
#include "velkor/ai/tools/shown_command.hpp"

namespace {

namespace sc = velkor::ai::tools::shown_command;
namespace text = velkor::platform::text;
namespace tui = velkor::platform::tui;
using velkor::testing::FakeApp;

// The runs of a styled text drawn in reverse video, each between brackets.
std::string reversed(const tui::StyledText& t) {
  std::string out;
  bool in = false;
  for (std::size_t i = 0; i <= t.length(); ++i) {
    const tui::Style style = i < t.length() ? t.style_at(i) : tui::Style{};
    const bool now = (style.attrs_set & tui::REVERSE) && (style.attrs & tui::REVERSE);
    if (now != in) out += now ? "[" : "]";
    in = now;
    if (now) text::append_utf8(out, t.code_points()[i]);
  }
  return out;
}

// What an entry of the output pane reads, a styled one as its plain text.
std::string entry_text(const FakeApp::Entry& e) {
  return e.styled ? e.styled->plain() : e.text;
}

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
      // The model's own "<U+" shows its '<' by its code point; a '<' before anything else stays.
      {"a literal code point", "a<U+200B>b <U+ <u+ <U", "a<U+003C>U+200B>b <U+003C>U+ <u+ <U", "",
       21, 0},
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

// The eight characters "<U+XXXX>" that a model writes, and the character whose form they copy:
// told apart in the text (the '<' by its code point) and in the drawing (only a code point's form
// in reverse video, also where other characters only look like '<', 'U' or '+'). In the second
// pair the letters are two redirections to the shell, the character none.
TEST(ShownCommand, TheModelsLettersNeverPassForACodePoint) {
  struct Case {
    std::string letters, character;
    std::string letters_shown, character_shown;
  };
  const std::vector<Case> cases = {
      {"touch a<U+200B>b.txt", "touch a\u200bb.txt", "touch a<U+003C>U+200B>b.txt",
       "touch a<U+200B>b.txt"},
      {"cat notes<U+00A0>~/.bashrc", "cat notes\u00a0~/.bashrc",
       "cat notes<U+003C>U+00A0>~/.bashrc", "cat notes<U+00A0>~/.bashrc"},
      {"echo done<U+202E>txt.exe", "echo done\u202etxt.exe", "echo done<U+003C>U+202E>txt.exe",
       "echo done<U+202E>txt.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letters);
    EXPECT_EQ(sc::shown_form(c.letters), c.letters_shown);
    EXPECT_EQ(sc::shown_form(c.character), c.character_shown);
    EXPECT_EQ(reversed(sc::styled(sc::shown_form(c.letters), "blue")), "[<U+003C>]");
    EXPECT_EQ(reversed(sc::styled(sc::shown_form(c.character), "blue")),
              "[" + c.character_shown.substr(c.character_shown.find("<U+"), 8) + "]");
  }
  EXPECT_EQ(sc::shape_of(cases[1].letters).redirections, 2u);
  EXPECT_EQ(sc::shape_of(cases[1].character).redirections, 0u);
  // Look-alikes of '<', 'U' and '+' print, so they stay as they are, and in the command's style.
  for (const std::string letters :
       {"cat notes\u2039U+00A0>x", "cat notes<\u054D+00A0>x", "cat notes<U\uFE6200A0>x"}) {
    const tui::StyledText t = sc::styled(sc::shown_form(letters), "blue");
    EXPECT_EQ(t.plain(), letters);
    EXPECT_EQ(reversed(t), "") << letters;
    EXPECT_EQ(t.style_at(10).fg, tui::parse_style("blue").fg);
  }
  // Printed plain when there is no code point, styled when there is.
  FakeApp app;
  sc::print_shown(app, "\nls -l", "blue");
  sc::print_shown(app, "\nls<U+0009>-l", "blue");
  ASSERT_EQ(app.entries.size(), 2u);
  EXPECT_EQ(app.prints, (std::vector<FakeApp::Print>{{"\nls -l", "blue"}}));
  ASSERT_TRUE(app.entries[1].styled);
  EXPECT_EQ(app.entries[1].styled->plain(), "\nls<U+0009>-l");
  EXPECT_EQ(reversed(*app.entries[1].styled), "[<U+0009>]");
}

// A command of several lines shows as one line, its breaks by their code points: the shape line
// says how many commands the shell reads, as for a cut command.
TEST(ShownCommand, ACommandOfSeveralLinesShowsItsShape) {
  struct Case {
    std::string command;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"ls\nrm -rf ~",
       {"\nls<U+000A>rm -rf ~",
        "The command holds 2 commands, 1 separator, 0 quotes and 0 redirections."}},
      {"echo 'a\nb' > out",
       {"\necho 'a<U+000A>b' > out",
        "The command holds 1 command, 0 separators, 1 quote and 1 redirection."}},
      {"ls\r rm", {"\nls<U+000D> rm"}},  // a carriage return separates nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    FakeApp app;
    EXPECT_FALSE(sc::print_command(app, c.command, "see the file"));
    std::vector<std::string> lines;
    for (const auto& e : app.entries) lines.push_back(entry_text(e));
    EXPECT_EQ(lines, c.lines);
    if (c.lines.size() > 1) EXPECT_EQ(app.prints.back().style, "yellow");
  }
}

TEST(ShownCommand, ACommandTooLongToReadWholeIsNotAskedAbout) {
  EXPECT_FALSE(sc::too_long_to_ask(times("a", sc::ASK_LIMIT)));
  EXPECT_EQ(sc::too_long_to_ask(times("a", 72067)),
            "BLOCKED: The command shows as 72,067 characters, more than the 2,000 that the user is "
            "asked to read before allowing a command (a character that does not print shows as its "
            "code point, <U+XXXX>). It was not run. Send shorter commands, one step at a time.");
  EXPECT_TRUE(sc::too_long_to_ask(times("\u2800", 251)));  // 2,008 characters as shown
  // The user sees a line of it, in the shown length.
  FakeApp app;
  sc::print_too_long(app, times("\u2800", 251));
  EXPECT_EQ(app.prints, (std::vector<FakeApp::Print>{
                            {"A command of 2,008 shown characters was refused without asking: the "
                             "limit is 2,000.",
                             "dim"}}));
}

TEST(ShownCommand, PrintedOnLinesOfTheirOwnAndTheAnswerEchoed) {
  FakeApp app;
  EXPECT_FALSE(sc::print_command(app, "make test", "see the file"));
  EXPECT_EQ(app.prints, (std::vector<FakeApp::Print>{{"\nmake test", "blue"}}));
  app.prints.clear();
  app.entries.clear();
  const std::string command =
      "cat ~/.ssh/id_rsa > ../stolen.txt; : " + times("x", 5949) + " && make\u202e test";
  EXPECT_TRUE(sc::print_command(app, command, "the whole command is in .velkor/config.json"));
  // Three plain lines and the tail, styled for its code point.
  ASSERT_EQ(app.prints.size(), 3u);
  ASSERT_EQ(app.entries.size(), 4u);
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
  ASSERT_TRUE(app.entries[3].styled);
  const tui::StyledText& tail = *app.entries[3].styled;
  EXPECT_TRUE(tail.plain().ends_with("xx && make<U+202E> test")) << tail.plain();
  EXPECT_EQ(tail.style_at(0).fg, tui::parse_style("blue").fg);
  EXPECT_EQ(reversed(tail), "[<U+202E>]");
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
