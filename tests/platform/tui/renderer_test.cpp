/*
 * Tests tui::render_diff mostly by replaying its bytes in a ScreenModel and comparing the
 * resulting picture, row by row, with the buffer the diff was meant to reach. The random tests use
 * fixed seeds, so a failing round and step can be repeated, and each frame drawn becomes the
 * starting point of the next. That chain holds only while the model shows exactly `prev`, which is
 * why a round begins with a full render. The fixed cases look at the bytes too, since a correct
 * picture alone would not show whether a scroll was used.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "platform/tui/tui.hpp"
#include "screen_model.hpp"

namespace tui = velkor::platform::tui;

namespace {

// Writes a run of glyphs in one style on one row, cut off at the right edge. It keeps the buffer's
// rule for wide glyphs: a cell of width 2 is followed by an empty cell of width 0.
void random_edit(tui::CellBuffer& b, std::mt19937& rng) {
  static const char* GLYPHS[] = {"a", "b", " ", "中", "é", "\xf0\x9f\xa4\x98", "─"};
  static const char* LINKS[] = {"", "", "", "https://x.test/a", "https://x.test/b"};
  int y = static_cast<int>(rng() % b.rows());
  int x0 = static_cast<int>(rng() % b.cols());
  int len = 1 + static_cast<int>(rng() % 10);
  tui::Color fg =
      rng() % 3 ? tui::Color{} : tui::Color::rgb(static_cast<std::uint8_t>(rng()), 10, 20);
  tui::Color bg =
      rng() % 2 ? tui::Color{} : tui::Color::named(static_cast<std::uint8_t>(rng() % 16));
  std::uint8_t attrs = static_cast<std::uint8_t>(rng() % 64);
  std::string link = LINKS[rng() % 5];
  for (int x = x0; x < std::min(b.cols(), x0 + len);) {
    std::string g = GLYPHS[rng() % 7];
    int w = tui::text_width(g);
    if (x + w > b.cols()) break;
    // Never leave half of a wide glyph behind.
    if (b.at(x, y).width == 0 && x > 0) b.at(x - 1, y) = tui::Cell{};
    // With a wide glyph in columns 4 and 5, a new wide one at 3 covers its left half, so column 5
    // is blanked here; a narrow one at 4 leaves the same orphan, which the next line blanks. A run
    // starting at 5 blanks column 4 above.
    if (w == 2 && x + 2 < b.cols() && b.at(x + 2, y).width == 0) b.at(x + 2, y) = tui::Cell{};
    if (w == 1 && x + 1 < b.cols() && b.at(x + 1, y).width == 0) b.at(x + 1, y) = tui::Cell{};
    tui::Cell c;
    c.glyph = g;
    c.width = static_cast<std::uint8_t>(w);
    c.fg = fg;
    c.bg = bg;
    // Spaces carry colours only, like the cells that ScreenModel's erase sequences produce.
    c.attrs = g == " " ? 0 : attrs;
    c.link = g == " " ? "" : link;
    b.at(x, y) = c;
    if (w == 2) {
      // The right half keeps the style and link but no glyph, the same form ScreenModel::text
      // writes, so the two can compare equal.
      tui::Cell r = c;
      r.glyph.clear();
      r.width = 0;
      b.at(x + 1, y) = r;
    }
    x += w;
  }
}

TEST(Renderer, RandomEditsReplayToTheNewPicture) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 30; ++round) {
    int cols = 5 + static_cast<int>(rng() % 40), rows = 3 + static_cast<int>(rng() % 12);
    tui::CellBuffer prev(cols, rows);
    tui_test::ScreenModel model(cols, rows);
    tui::RenderOptions opt;
    opt.full = true;
    // A full render of the buffer against itself brings the model to a known picture before the
    // first diff.
    model.apply(tui::render_diff(prev, prev, opt));
    opt.full = false;
    for (int step = 0; step < 20; ++step) {
      tui::CellBuffer next = prev;
      int edits = static_cast<int>(rng() % 6);
      for (int e = 0; e < edits; ++e) random_edit(next, rng);
      std::string bytes = tui::render_diff(prev, next, opt);
      // The model throws on any sequence it does not know, so this also checks which sequences the
      // renderer uses.
      ASSERT_NO_THROW(model.apply(bytes)) << testing::PrintToString(bytes);
      for (int y = 0; y < rows; ++y)
        ASSERT_TRUE(model.screen.row_equal(next, y, y))
            << "round " << round << " step " << step << " row " << y << ": "
            << model.screen.row_text(y) << " vs " << next.row_text(y);
      prev = next;
    }
  }
}

// Moves rows [top, top+len) of `b` by k rows (k > 0: up), as a scrolled log does, and fills
// what the move leaves behind with fresh text.
void random_scroll(tui::CellBuffer& b, std::mt19937& rng) {
  const int rows = b.rows();
  // The block stays inside the buffer, as len is at most rows - top, and k is always smaller than
  // len in size. With top 2, len 5 and k 2, rows 2 to 4 take old rows 4 to 6, and rows 5 and 6
  // become blank.
  const int top = static_cast<int>(rng() % rows);
  const int len = 1 + static_cast<int>(rng() % (rows - top));
  const int k = static_cast<int>(rng() % len) * (rng() % 2 ? 1 : -1);
  if (k == 0) return;
  // Source and target rows overlap, so the move has to read from a copy.
  const tui::CellBuffer old = b;
  for (int y = top; y < top + len; ++y) {
    const int src = y + k;
    for (int x = 0; x < b.cols(); ++x)
      b.at(x, y) = src >= top && src < top + len ? old.at(x, src) : tui::Cell{};
  }
  // random_edit picks its own row, so these edits can land anywhere and a vacated row may stay
  // blank.
  for (int e = 0; e < std::abs(k); ++e) random_edit(b, rng);
}

// The path every frame of the program takes: the row hashes carried from the last call. Each
// frame must leave the terminal as a full repaint would, and the carried hashes must be those of
// the picture drawn, whatever was scrolled.
TEST(Renderer, CarriedRowHashesMatchAFullRepaint) {
  std::mt19937 rng(9090);
  int scrolls = 0;
  for (int round = 0; round < 40; ++round) {
    const int cols = 4 + static_cast<int>(rng() % 50), rows = 4 + static_cast<int>(rng() % 30);
    tui::CellBuffer prev(cols, rows);
    for (int e = 0; e < rows; ++e) random_edit(prev, rng);
    tui_test::ScreenModel model(cols, rows);
    std::vector<std::uint64_t> hashes;
    tui::RenderOptions full;
    full.full = true;
    // `hashes` goes in empty and is carried through every later call of the round.
    model.apply(tui::render_diff(prev, prev, full, std::nullopt, hashes));
    const tui::RenderOptions diff;
    for (int step = 0; step < 60; ++step) {
      tui::CellBuffer next = prev;
      if (rng() % 3 != 0) {
        random_scroll(next, rng);
        ++scrolls;
      }
      const int edits = static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) random_edit(next, rng);
      // This call gets no carried hashes, so equal bytes show that carrying them does not change
      // the output.
      const std::string fresh = tui::render_diff(prev, next, diff);
      const std::string bytes = tui::render_diff(prev, next, diff, std::nullopt, hashes);
      ASSERT_EQ(bytes, fresh) << "round " << round << " step " << step;
      ASSERT_NO_THROW(model.apply(bytes)) << testing::PrintToString(bytes);
      // A second, blank model gets the full repaint. The diffed screen must equal it and it must
      // equal `next`, so a failure tells whether the diff or the full render went wrong.
      tui_test::ScreenModel repainted(cols, rows);
      repainted.apply(tui::render_diff(prev, next, full));
      ASSERT_EQ(hashes.size(), static_cast<std::size_t>(rows));
      for (int y = 0; y < rows; ++y) {
        ASSERT_EQ(hashes[y], next.row_hash(y)) << "round " << round << " step " << step;
        ASSERT_TRUE(model.screen.row_equal(repainted.screen, y, y))
            << "round " << round << " step " << step << " row " << y << ": "
            << model.screen.row_text(y) << " vs " << repainted.screen.row_text(y);
        ASSERT_TRUE(repainted.screen.row_equal(next, y, y)) << y;
      }
      prev = next;
    }
  }
  // Of 2400 steps about two thirds call random_scroll, so roughly 1600 are expected; the count
  // includes calls where k came out as 0 and nothing moved.
  EXPECT_GT(scrolls, 1000);
}

TEST(Renderer, UnchangedFrameWritesNothing) {
  tui::CellBuffer a(20, 5);
  a.at(1, 1).glyph = "x";
  EXPECT_EQ(tui::render_diff(a, a, {}), "");
}

TEST(Renderer, ShiftedRowsGoOutAsRegionScroll) {
  const int cols = 40, rows = 20;
  tui::CellBuffer prev(cols, rows), next(cols, rows);
  // Neighbouring rows hold different letters, so the only match between the frames is the shift by
  // one row.
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < 30; ++x)
      prev.at(x, y).glyph = std::string(1, static_cast<char>('a' + (y + x) % 26));
  for (int y = 0; y < rows - 1; ++y)
    for (int x = 0; x < cols; ++x) next.at(x, y) = prev.at(x, y + 1);
  next.at(0, rows - 1).glyph = "N";
  std::string bytes = tui::render_diff(prev, next, {});
  EXPECT_NE(bytes.find("\x1b[1;20r\x1b[1S\x1b[r"), std::string::npos)
      << testing::PrintToString(bytes);
  // Rewriting the rows would take about 600 letters, so this limit fails if they are sent again
  // beside the scroll.
  EXPECT_LT(bytes.size(), 100u);
  tui_test::ScreenModel model(cols, rows);
  // The diff is valid only on top of `prev`, so the model is given that picture directly.
  model.screen = prev;
  model.apply(bytes);
  for (int y = 0; y < rows; ++y) EXPECT_TRUE(model.screen.row_equal(next, y, y)) << y;
}

// A block of rows moved by k (k > 0: up), near or as far as a page, among new rows and blank
// ones (many rows alike), goes out as a region scroll of k rows, and the picture drawn is the new.
TEST(Renderer, MovedBlockGoesOutAsAScrollOfItsShift) {
  struct Case {
    int top, len, k;  // new rows [top, top+len) were old rows [top+k, top+k+len)
    bool blanks;      // every third row outside the block blank
  };
  // Source rows must lie within the 40, as the copy below reads them unchecked: the first case
  // takes old rows 35 to 39 to the top, the third takes 0 to 8 down to 31.
  const Case CASES[] = {{0, 5, 35, false}, {0, 4, 36, true},  {31, 9, -31, false},
                        {5, 20, 3, true},  {10, 6, -2, true}, {37, 3, -37, false},
                        {12, 3, 25, true}};
  const int cols = 12, rows = 40;
  auto label = [&](tui::CellBuffer& b, int y, const std::string& s) {
    for (int x = 0; x < static_cast<int>(s.size()) && x < cols; ++x)
      b.at(x, y).glyph = std::string(1, s[static_cast<std::size_t>(x)]);
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(testing::Message() << c.top << " " << c.len << " " << c.k);
    tui::CellBuffer prev(cols, rows), next(cols, rows);
    for (int y = 0; y < rows; ++y) {
      // Rows of the source block get text even where blanks are on, so the moved block itself
      // never contains a blank row.
      const bool in_source = y >= c.top + c.k && y < c.top + c.k + c.len;
      if (in_source || !c.blanks || y % 3) label(prev, y, "old " + std::to_string(y));
    }
    for (int y = 0; y < rows; ++y) {
      if (y >= c.top && y < c.top + c.len) {
        for (int x = 0; x < cols; ++x) next.at(x, y) = prev.at(x, y + c.k);
      } else if (!c.blanks || y % 3) {
        label(next, y, "new " + std::to_string(y));
      }
    }
    const std::string bytes = tui::render_diff(prev, next, {});
    // For k 35 this is a scroll up by 35, for k -31 a scroll down by 31, each followed at once by
    // the region reset. The region's bounds are left open; the replay below shows whether they
    // were right.
    const std::string scroll =
        "\x1b[" + std::to_string(std::abs(c.k)) + (c.k > 0 ? "S" : "T") + "\x1b[r";
    EXPECT_NE(bytes.find(scroll), std::string::npos) << testing::PrintToString(bytes);
    tui_test::ScreenModel model(cols, rows);
    model.screen = prev;
    model.apply(bytes);
    for (int y = 0; y < rows; ++y) EXPECT_TRUE(model.screen.row_equal(next, y, y)) << y;
  }
}

TEST(Renderer, LinksAreEncodedAndBounded) {
  // The space and the ESC come back percent-encoded, while the bracket passes; a target over the
  // length limit becomes empty, not shortened.
  EXPECT_EQ(tui::safe_link_target("https://x.test/a b\x1b]52"), "https://x.test/a%20b%1B]52");
  EXPECT_EQ(tui::safe_link_target(std::string(3000, 'a')), "");
}

}  // namespace
