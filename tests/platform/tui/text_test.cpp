/*
 * Exercises the text layer of the terminal interface: style strings, style sheets, column widths,
 * colour blending, wrapping and Markdown layout. Tests that care about characters reduce the
 * laid-out rows to plain strings through texts and row_text, so a mismatch prints readable rows;
 * tests that care about styles look at individual cells instead. The table-driven tests print the
 * offending input with a failure and carry on with the next case. No state is shared between
 * tests, so each can run alone or in any order.
 */
#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "platform/tui/tui.hpp"

namespace tui = velkor::platform::tui;
using velkor::platform::runtime::ValueError;

namespace {

// Keeps only the glyphs, so styles are lost and padding cells stay in the result as trailing
// spaces.
std::string row_text(const tui::LaidRow& r) {
  std::string s;
  for (const auto& c : r) s += c.glyph;
  return s;
}

std::vector<std::string> texts(const std::vector<tui::LaidRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(row_text(r));
  return out;
}

TEST(StyleStrings, Table) {
  struct Case {
    std::string s;
    std::optional<std::string> fg, bg;
    std::uint8_t attrs;
    std::optional<std::string> link;
  };
  const std::vector<Case> cases = {
      {"bold", {}, {}, tui::BOLD, {}},
      {"bold green", "#00cd00", {}, tui::BOLD, {}},
      {"BOLD Underline", {}, {}, tui::BOLD | tui::UNDERLINE, {}},
      {"on blue", {}, "#0000ee", 0, {}},
      {"#12abEF", "#12abef", {}, 0, {}},
      {"red", "#cd0000", {}, 0, {}},
      {"bright_white on #404040", "#ffffff", "#404040", 0, {}},
      {"dim italic reverse strike",
       {},
       {},
       tui::DIM | tui::ITALIC | tui::REVERSE | tui::STRIKE,
       {}},
      {"blue link https://Example.com/A", "#0000ee", {}, 0, "https://Example.com/A"},
      {"default", "default", {}, 0, {}},
      {"", {}, {}, 0, {}},
  };
  for (const auto& c : cases) {
    const tui::Style& st = tui::parse_style(c.s);
    // An unset colour becomes nullopt while the colour "default" yields the text "default", so the
    // comparison tells "not given" from "given as default".
    EXPECT_EQ(st.fg ? std::optional(st.fg->hex()) : std::nullopt, c.fg) << c.s;
    EXPECT_EQ(st.bg ? std::optional(st.bg->hex()) : std::nullopt, c.bg) << c.s;
    EXPECT_EQ(st.attrs, c.attrs) << c.s;
    EXPECT_EQ(st.link, c.link) << c.s;
  }
  // An unknown word, "on" without a colour, "on" with an unknown colour, "link" without a target,
  // and a hex colour with five digits.
  for (std::string bad : {"bolder", "on", "on nothing", "link", "#12345"}) {
    EXPECT_THROW(tui::parse_style(bad), ValueError) << bad;
  }
  try {
    tui::parse_style("bold sparkly");
    FAIL();
  } catch (const ValueError& e) {
    // The valid "bold" comes first, so the message has to name the word that failed rather than
    // just the start of the string.
    EXPECT_NE(std::string(e.what()).find("sparkly"), std::string::npos);
  }
}

TEST(StyleSheet, BadSheetsNameLineAndColumn) {
  struct Case {
    std::string css, where;
  };
  // Lines and columns count from 1 and point at the offending token. In "Screen { layout:
  // horizontal; }" the value starts at column 18. A bad list of values is reported at its first
  // value, a missing closing brace one past the end (26 characters, so column 27), and an
  // unterminated comment where it opens.
  const std::vector<Case> cases = {
      {"Screen { layout: horizontal; }", "line 1, column 18"},
      {"Screen {\n  colour: red;\n}", "line 2, column 3"},
      {"#x {\n  padding: 1 2 3;\n}", "line 2, column 12"},
      {"#x { width: 10px; }", "line 1, column 13"},
      {"#x { opacity: 1.5; }", "line 1, column 15"},
      {"#x { border: solid; }", "line 1, column 14"},
      {"#x { background: #12; }", "line 1, column 18"},
      {"#x { overflow-y: sideways; }", "line 1, column 18"},
      {"Screen { layout: vertical;", "line 1, column 27"},
      {"/* open", "line 1, column 1"},
      {"{ }", "line 1, column 1"},
      {"screen { }", "line 1, column 1"},
  };
  for (const auto& c : cases) {
    try {
      tui::StyleSheet sheet(c.css);
      // ADD_FAILURE records the failure and goes on; FAIL would return and leave the later cases
      // untested.
      ADD_FAILURE() << "accepted: " << c.css;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos)
          << c.css << " -> " << e.what();
    }
  }
  // Covers what must be accepted: a leading comment, a last declaration without a semicolon, and a
  // rule with no spaces around its punctuation.
  tui::StyleSheet ok(
      "/* c */ Screen { layout: vertical; background: #2f2f2f }\n#a{padding:1 "
      "2;height:50%;max-height:3}");
  EXPECT_EQ(ok.rules().size(), 2u);
}

TEST(Width, CharactersAndSpinnerFrames) {
  EXPECT_EQ(tui::text_width("abc"), 3);
  EXPECT_EQ(tui::text_width("中文"), 4);
  EXPECT_EQ(tui::text_width("\U0001F918"), 2);
  // The combining accent takes no column of its own, so two code points measure 1.
  EXPECT_EQ(tui::text_width("e\u0301"), 1);
  EXPECT_EQ(tui::text_width("\x1b"), 1);  // shown as its picture
  // Escape and delete have control pictures to stand for them; 0x9b, from the upper control range,
  // has none and becomes the replacement character.
  EXPECT_EQ(tui::visible_char(0x1b), U'\u241B');
  EXPECT_EQ(tui::visible_char(0x7f), U'\u2421');
  EXPECT_EQ(tui::visible_char(0x9b), U'\uFFFD');
  // Frames padded with a blank must measure the same as the full ones, or text after the spinner
  // would shift as it turns.
  for (const char* frame : {"⢎ ", "⠎⠁", "⠊⠑", "⠈⠱", " ⡱", "⢀⡰", "⢄⡠", "⢆⡀"})
    EXPECT_EQ(tui::text_width(frame), 2) << frame;
}

TEST(Opacity, BlendPairs) {
  // The number weights the first colour. Per channel, 255 and 63 at 0.5 give 159, which is 9f;
  // below, 64 and 63 give 63.5, which rounds to 64, or 40. At 1.0 the first colour comes back
  // unchanged.
  EXPECT_EQ(tui::blend(tui::parse_color("#ffffff"), tui::parse_color("#3f3f3f"), 0.5).hex(),
            "#9f9f9f");
  EXPECT_EQ(tui::blend(tui::parse_color("#404040"), tui::parse_color("#3f3f3f"), 0.5).hex(),
            "#404040");
  EXPECT_EQ(tui::blend(tui::parse_color("#ffffff"), tui::parse_color("#2f2f2f"), 1.0).hex(),
            "#ffffff");
  // The named white is darker than #ffffff, which would give at least 127 per channel here instead
  // of 115 (73).
  EXPECT_EQ(tui::blend(tui::parse_color("white"), tui::parse_color("black"), 0.5).hex(), "#737373");
}

TEST(Wrap, Rules) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> rows;
  };
  // A newline at the end opens an empty row, and spaces at a wrap point are dropped while leading
  // indentation stays. A tab fills up to column 8, so "a" is followed by seven spaces. At width 5
  // two wide characters use four columns and the third cannot be split, so it moves down.
  // Markup-like brackets stay literal, and a lone carriage return is shown as a picture, not
  // treated as a break.
  const std::vector<Case> cases = {
      {"abc\n", 10, {"abc", ""}},
      {"\nabc", 10, {"", "abc"}},
      {"", 10, {""}},
      {"a\r\nb", 10, {"a", "b"}},
      {"[bold]x[/]", 20, {"[bold]x[/]"}},
      {"hello world foo", 11, {"hello world", "foo"}},
      {"hello   world", 7, {"hello", "world"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"  indented text here", 10, {"  indented", "text here"}},
      {"a\tb", 20, {"a       b"}},
      {"中文中文", 5, {"中文", "中文"}},
      {"x\x1b]2;t\x07", 20, {"x␛]2;t␇"}},
      {"a\rb", 20, {"a␍b"}},
      {"abc", 1, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    tui::StyledText t(c.text);
    EXPECT_EQ(texts(tui::wrap(t, c.width)), c.rows)
        << testing::PrintToString(c.text) << " @" << c.width;
    // The count has to agree with the rows wrap really produces, at the same width.
    EXPECT_EQ(tui::wrapped_row_count(t, c.width), c.rows.size()) << c.text;
  }
}

TEST(StyledText, SpansAndLinksAcrossWraps) {
  tui::StyledText t("see ");
  t.append("https://example.com/page", "blue");
  // "see " is four characters long, so the span starts at the address. It is added before " now"
  // is appended, which therefore stays outside the link.
  t.stylize("link https://example.com/page", 4);
  t.append(" now", "");
  auto rows = tui::wrap(t, 12);
  ASSERT_GE(rows.size(), 3u) << testing::PrintToString(texts(rows));
  EXPECT_FALSE(rows[0][0].style.link.has_value()) << testing::PrintToString(texts(rows));
  // The link covers exactly the blue piece, on every row it wrapped onto.
  std::size_t linked = 0, rows_with_link = 0;
  for (const auto& row : rows) {
    bool any = false;
    for (const auto& c : row) {
      if (!c.style.link) continue;
      any = true;
      ++linked;
      EXPECT_EQ(*c.style.link, "https://example.com/page");
      ASSERT_TRUE(c.style.fg.has_value());
      EXPECT_EQ(c.style.fg->hex(), "#0000ee");
    }
    rows_with_link += any;
  }
  // The address has 24 characters, twice the wrap width of 12, so losing or gaining a single
  // linked cell at a row break shows up here.
  EXPECT_EQ(linked, 24u);
  EXPECT_GE(rows_with_link, 2u);
  // Later spans override earlier ones field by field.
  tui::StyledText s("ab", "bold red");
  s.stylize("green", 1);
  EXPECT_EQ(s.style_at(1).fg->hex(), "#00cd00");
  EXPECT_TRUE(s.style_at(1).attrs & tui::BOLD);
  EXPECT_EQ(s.style_at(0).fg->hex(), "#cd0000");
}

TEST(Markdown, SmallDocumentsAtTwoWidths) {
  struct Case {
    std::string md;
    std::vector<std::string> at40, at80;
  };
  // The title is centred: (40 - 5) / 2 leaves 17 spaces, and (80 - 5) / 2 leaves 37. "HR" stands
  // for a rule across the whole width, filled in below. Two spaces before a newline force a break,
  // while a plain newline becomes a space.
  const std::vector<Case> cases = {
      {"# Title", {"                 Title"}, {"                                     Title"}},
      {"para one\n\npara two", {"para one", "", "para two"}, {"para one", "", "para two"}},
      {"- a\n- b\n  - c", {"• a", "• b", "  • c"}, {"• a", "• b", "  • c"}},
      {"1. x\n2. y", {"1. x", "2. y"}, {"1. x", "2. y"}},
      {"- [ ] t\n- [x] u", {"• [ ] t", "• [x] u"}, {"• [ ] t", "• [x] u"}},
      {"> q", {"▌ q"}, {"▌ q"}},
      {"a\n\n---\n\nb", {"a", "", "HR", "", "b"}, {"a", "", "HR", "", "b"}},
      {"[t](http://u)", {"t (http://u)"}, {"t (http://u)"}},
      {"<http://u>", {"http://u"}, {"http://u"}},
      {"![alt](http://i)", {"alt (http://i)"}, {"alt (http://i)"}},
      {"a <b>x</b>", {"a <b>x</b>"}, {"a <b>x</b>"}},
      {"l1  \nl2\nl3", {"l1", "l2 l3"}, {"l1", "l2 l3"}},
      {"| a | b |\n|---|--:|\n| 1 | 22 |",
       {"a │  b", "──┼───", "1 │ 22"},
       {"a │  b", "──┼───", "1 │ 22"}},
  };
  for (const auto& c : cases) {
    tui::Markdown m(c.md);
    auto r40 = texts(m.layout(40)), r80 = texts(m.layout(80));
    // Strips only trailing padding, so the leading spaces that centre a title or indent a list are
    // still compared.
    auto trim = [](std::vector<std::string> v) {
      for (auto& s : v)
        while (!s.empty() && s.back() == ' ') s.pop_back();
      return v;
    };
    auto rule = [](std::vector<std::string> v, int w) {
      for (auto& s : v)
        if (s == "HR") {
          s.clear();
          for (int i = 0; i < w; ++i) s += "─";
        }
      return v;
    };
    auto e40 = rule(c.at40, 40), e80 = rule(c.at80, 80);
    EXPECT_EQ(trim(r40), e40) << c.md;
    EXPECT_EQ(trim(r80), e80) << c.md;
  }
}

TEST(Markdown, CodeBlocksFoldAndStylesApply) {
  tui::Markdown m("```\n" + std::string(50, 'x') + "\n```\n\n**b** *i* `c` ~~s~~\n\n## H2");
  auto rows = m.layout(20);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(row_text(rows[0]), std::string(20, 'x'));
  // Fifty characters fold at 20 into rows of 20, 20 and 10; the last is padded to the full width.
  EXPECT_EQ(row_text(rows[2]), std::string(10, 'x') + std::string(10, ' '));
  EXPECT_EQ(rows[0][0].style.bg->hex(), "#1e1e1e");
  // Three code rows and a blank one come before the paragraph. With the markers removed it reads
  // "b i c s", which puts the styled letters at cells 0, 2, 4 and 6.
  const auto& p = rows[4];
  EXPECT_TRUE(p[0].style.attrs & tui::BOLD);
  EXPECT_TRUE(p[2].style.attrs & tui::ITALIC);
  EXPECT_EQ(p[4].style.fg->hex(), "#00cdcd");
  EXPECT_TRUE(p[6].style.attrs & tui::STRIKE);
  EXPECT_TRUE(rows.back()[0].style.attrs & tui::UNDERLINE);
}

TEST(Markdown, DeepNestingDoesNotCrash) {
  // Ten thousand levels cannot all be indented within 80 columns, yet the innermost text must
  // still reach the last row. Running out of stack would end the whole test program.
  std::string quotes(10000, '>');
  quotes += " deep";
  auto rows = tui::Markdown(quotes).layout(80);
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(row_text(rows.back()).find("deep"), std::string::npos);
  std::string lists;
  for (int i = 0; i < 10000; ++i) lists += "- ";
  lists += "x";
  auto list_rows = tui::Markdown(lists).layout(80);
  ASSERT_FALSE(list_rows.empty());
  EXPECT_NE(row_text(list_rows.back()).find('x'), std::string::npos);
  // Alternates quotes and lists, so nesting that switches between the two kinds of block is
  // covered as well.
  std::string mixed;
  for (int i = 0; i < 10000; ++i) mixed += i % 2 ? "- " : "> ";
  EXPECT_FALSE(tui::Markdown(mixed + "y").layout(40).empty());
}

}  // namespace
