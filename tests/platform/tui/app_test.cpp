#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "mini_app.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tui/testing.hpp"

namespace tui = velkor::platform::tui;
namespace rt = velkor::platform::runtime;
using tui::testing::Headless;
using tui_test::Hook;
using tui_test::MiniApp;

namespace {

TEST(App, LayoutOfTheScreen) {
  struct Case {
    int cols, rows, lines;
    int box_rows, band_rows;
  };
  const std::vector<Case> cases = {
      {80, 24, 0, 1, 3},    {80, 24, 1, 1, 3},    {80, 24, 5, 5, 7},
      {80, 24, 10, 10, 12}, {80, 24, 12, 10, 12}, {200, 50, 30, 10, 12},
      {40, 10, 3, 3, 5},    {20, 5, 12, 10, 12},  {1, 1, 0, 1, 3},
  };
  for (const auto& c : cases) {
    MiniApp app;
    Headless h(app, c.cols, c.rows);
    h.start();
    std::string text;
    for (int i = 0; i < c.lines; ++i) text += (i ? "\n" : "") + std::string("line");
    app.input->set_text(text);
    h.flush();
    auto& band = app.query_one<tui::Container>("#input-container");
    auto& log = app.log();
    EXPECT_EQ(app.input->region().height, c.box_rows)
        << c.cols << "x" << c.rows << " lines " << c.lines;
    EXPECT_EQ(band.region().height, c.band_rows) << c.cols << "x" << c.rows;
    EXPECT_EQ(log.region().height, std::max(0, c.rows - c.band_rows)) << c.cols << "x" << c.rows;
  }
}

TEST(App, ColoursAndBusyLook) {
  MiniApp app;
  Headless h(app, 80, 24);
  h.start();
  h.type("hi");
  // Band #3f3f3f at row 21, box #2f2f2f at row 22 with white text.
  EXPECT_EQ(h.cell(0, 21).bg.hex(), "#3f3f3f");
  EXPECT_EQ(h.cell(1, 22).bg.hex(), "#2f2f2f");
  EXPECT_EQ(h.cell(1, 22).glyph, "h");
  EXPECT_EQ(h.cell(1, 22).fg.hex(), "#ffffff");
  EXPECT_EQ(h.cell(0, 0).bg.hex(), "#2f2f2f");
  app.input->set_disabled(true);
  app.input->set_opacity(0.5);
  app.input->set_background("#404040");
  h.flush();
  EXPECT_EQ(h.cell(1, 22).fg.hex(), "#9f9f9f");
  EXPECT_EQ(h.cell(1, 22).bg.hex(), "#404040");
  EXPECT_FALSE(app.input->has_focus());
  // Disabled: keys go straight to on_key; set_text still works.
  h.press("x");
  EXPECT_EQ(app.input->text(), "hi");
  EXPECT_EQ(app.rec.app.back(), "x");
  app.input->set_text("Working... ⢎ ");
  h.flush();
  EXPECT_EQ(h.row(22).substr(0, 1 + std::string("Working... ⢎").size()), " Working... ⢎");
  app.input->set_disabled(false);
  app.input->set_opacity(1.0);
  app.input->set_background("#2f2f2f");
  app.input->focus();
  h.flush();
  EXPECT_TRUE(app.input->has_focus());
  EXPECT_EQ(h.cell(1, 22).fg.hex(), "#ffffff");
  EXPECT_EQ(h.cell(1, 22).bg.hex(), "#2f2f2f");
}

TEST(App, CascadeTypeIdAndInline) {
  MiniApp app;
  Headless h(app, 80, 24);
  h.start();
  // The subclass takes the TextArea rule.
  EXPECT_EQ(app.input->style().max_height, 10);
  EXPECT_EQ(app.input->style().background->hex(), "#2f2f2f");
  EXPECT_EQ(app.query_one<tui::Log>("#output-area").style().padding[0], 1);
  EXPECT_EQ(&app.query_one<tui::TextArea>("TextArea"), app.input);
  EXPECT_THROW(app.query_one("#nope"), rt::KeyError);
  app.input->set_background("#123456");
  EXPECT_EQ(app.input->style().background->hex(), "#123456");
}

TEST(App, DuplicateIdsAndBadSheets) {
  struct Dup : tui::App {
    void compose(tui::Compose& c) override {
      c.add<tui::Log>("a");
      c.add<tui::Log>("a");
    }
  } dup;
  Headless h(dup, 20, 5);
  h.start();
  EXPECT_TRUE(h.finished());
  EXPECT_THROW(h.exit_code(), rt::ValueError);
  EXPECT_THROW(tui::App("Screen { color: nope; }"), rt::ValueError);
}

TEST(App, HookPreventStopTable) {
  struct Case {
    Hook hook;
    std::string key;
    bool own, app;
  };
  const std::vector<Case> cases = {
      {Hook::NOTHING, "a", true, false},
      {Hook::NOTHING, "enter", true, false},
      {Hook::NOTHING, "ctrl+r", false, true},
      {Hook::NOTHING, "up", true, false},
      {Hook::PREVENT, "a", false, true},
      {Hook::PREVENT, "enter", false, true},
      {Hook::PREVENT, "ctrl+r", false, true},
      {Hook::PREVENT, "up", false, true},
      {Hook::STOP, "a", true, false},
      {Hook::STOP, "enter", true, false},
      {Hook::STOP, "ctrl+r", false, false},
      {Hook::STOP, "up", true, false},
      {Hook::NOTHING, "ctrl+return", false, true},
      {Hook::NOTHING, "f2", false, true},
  };
  for (const auto& c : cases) {
    MiniApp app;
    Headless h(app, 80, 24);
    h.start();
    app.input->hook = c.hook;
    h.press(c.key);
    EXPECT_EQ(app.rec.box, std::vector<std::string>{c.key});
    EXPECT_EQ(!app.rec.own.empty(), c.own) << c.key << " hook " << static_cast<int>(c.hook);
    EXPECT_EQ(!app.rec.app.empty(), c.app) << c.key << " hook " << static_cast<int>(c.hook);
  }
}

TEST(App, KeysQueueBehindAnAwaitingHandlerAndQuitStillActs) {
  MiniApp app;
  rt::Event gate;
  app.gate = &gate;
  Headless h(app, 80, 24);
  h.start();
  h.press("ctrl+s");
  h.press("ctrl+j");
  h.press("f2");
  EXPECT_EQ(app.rec.app, std::vector<std::string>{"ctrl+s"});
  EXPECT_EQ(app.rec.box, std::vector<std::string>{"ctrl+s"});
  gate.set();
  h.settle();
  EXPECT_EQ(app.rec.app, (std::vector<std::string>{"ctrl+s", "ctrl+j", "f2"}));
  gate.clear();
  h.press("ctrl+r");
  h.press("ctrl+q");
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(h.exit_code(), 0);
  EXPECT_TRUE(h.stopped());
}

// A terminal whose writes, once `hold` is set, complete only when the test lets them.
struct HeldWrites : Headless {
  using Headless::Headless;
  bool hold = false;
  std::vector<std::function<void()>> held;
  void write(std::string bytes, std::function<void()> done) override {
    if (!hold) return Headless::write(std::move(bytes), std::move(done));
    Headless::write(std::move(bytes), nullptr);
    held.push_back(std::move(done));
  }
};

// Work handed over while a frame's bytes are still going out runs once they are out, in the order
// given; with no frame on its way it is posted at once.
TEST(App, WorkAfterTheFrameBeingWrittenRunsOnceItIsOutInOrder) {
  MiniApp app;
  HeldWrites h(app, 80, 24);
  h.start();
  h.set_auto_settle(false);
  std::vector<std::string> ran;
  const auto note = [&](std::string name) {
    return [&, name] { ran.push_back(name + (app.writing_frame() ? " while writing" : "")); };
  };
  app.after_frame_written(note("idle"));
  EXPECT_TRUE(ran.empty()) << "posted, not run in place";
  while (h.run_one()) {
  }
  EXPECT_EQ(ran, std::vector<std::string>{"idle"});

  ran.clear();
  h.hold = true;
  app.input->set_text("changed");
  app.flush_frame();
  ASSERT_TRUE(app.writing_frame());
  ASSERT_EQ(h.held.size(), 1u);
  for (const char* name : {"first", "second", "third"}) app.after_frame_written(note(name));
  while (h.run_one()) {
  }
  EXPECT_TRUE(ran.empty()) << "the frame is not out yet";
  h.hold = false;
  rt::post_to_loop(std::move(h.held.front()));
  while (h.run_one()) {
  }
  EXPECT_FALSE(app.writing_frame());
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(App, ThrowingHandlerEndsTheRun) {
  MiniApp app;
  Headless h(app, 80, 24);
  h.start();
  h.press("f9");
  EXPECT_TRUE(h.finished());
  EXPECT_TRUE(h.stopped());
  EXPECT_THROW(h.exit_code(), rt::RuntimeError);
}

TEST(App, PasteIsOneEdit) {
  MiniApp app;
  Headless h(app, 80, 24);
  h.start();
  h.type("x");
  h.feed("\x1b[200~one\rtwo\rthree\x1b[201~");
  EXPECT_EQ(app.rec.pastes, std::vector<std::string>{"one\ntwo\nthree"});
  EXPECT_EQ(app.input->text(), "xone\ntwo\nthree");
  EXPECT_EQ(app.rec.app, std::vector<std::string>{});
  EXPECT_EQ(app.input->cursor(), (tui::Cursor{2, 5}));
}

TEST(App, EditingTable) {
  struct Case {
    std::string text;
    tui::Cursor at;
    std::string key;
    std::string out;
    tui::Cursor after;
  };
  const std::vector<Case> cases = {
      {"", {0, 0}, "a", "a", {0, 1}},
      {"ab", {0, 1}, "enter", "a\nb", {1, 0}},
      {"ab", {0, 1}, "tab", "a   b", {0, 4}},
      {"abcd", {0, 4}, "tab", "abcd    ", {0, 8}},
      {"ab", {0, 1}, "backspace", "b", {0, 0}},
      {"a\nb", {1, 0}, "backspace", "ab", {0, 1}},
      {"a\nb", {0, 1}, "delete", "ab", {0, 1}},
      {"ab", {0, 0}, "ctrl+h", "ab", {0, 0}},
      {"e\u0301x", {0, 2}, "left", "e\u0301x", {0, 0}},
      {"ab\ncd", {0, 2}, "right", "ab\ncd", {1, 0}},
      {"abc\nd", {0, 3}, "down", "abc\nd", {1, 1}},
      {"a\nbcd", {1, 3}, "up", "a\nbcd", {0, 1}},
      {"abc", {0, 1}, "home", "abc", {0, 0}},
      {"abc", {0, 1}, "end", "abc", {0, 3}},
      {"foo bar", {0, 7}, "ctrl+left", "foo bar", {0, 4}},
      {"foo bar", {0, 0}, "ctrl+right", "foo bar", {0, 3}},
      {"foo bar", {0, 7}, "ctrl+w", "foo ", {0, 4}},
      {"foo bar", {0, 4}, "ctrl+u", "bar", {0, 0}},
      {"foo bar", {0, 3}, "ctrl+k", "foo", {0, 3}},
      {"ab", {0, 2}, "ctrl+j", "ab", {0, 2}},
      {"ab", {0, 2}, "ctrl+s", "ab", {0, 2}},
  };
  for (const auto& c : cases) {
    MiniApp app;
    Headless h(app, 80, 24);
    h.start();
    app.input->set_text(c.text);
    app.input->set_cursor(c.at);
    h.press(c.key);
    EXPECT_EQ(app.input->text(), c.out) << c.text << " + " << c.key;
    EXPECT_EQ(app.input->cursor(), c.after) << c.text << " + " << c.key;
  }
}

TEST(App, CursorClampsAndWrapGrowsTheBox) {
  MiniApp app;
  Headless h(app, 20, 24);
  h.start();
  app.input->set_text("hello\nworld");
  app.input->set_cursor({0, 11});
  EXPECT_EQ(app.input->cursor(), (tui::Cursor{0, 5}));
  app.input->set_cursor({9, 0});
  EXPECT_EQ(app.input->cursor(), (tui::Cursor{1, 0}));
  app.input->set_text("");
  EXPECT_EQ(app.input->cursor(), (tui::Cursor{0, 0}));
  // Content width 18: 40 characters soft-wrap to 3 rows, never sideways.
  app.input->set_text(std::string(40, 'x'));
  h.flush();
  EXPECT_EQ(app.input->region().height, 3);
  // Lines past 10 scroll the box instead of growing it; the cursor row stays in view.
  std::string many;
  for (int i = 0; i < 15; ++i) many += "l" + std::to_string(i) + "\n";
  app.input->set_text(many);
  app.input->set_cursor({15, 0});
  h.flush();
  EXPECT_EQ(app.input->region().height, 10);
  EXPECT_EQ(app.query_one<tui::Container>("#input-container").region().height, 12);
  EXPECT_GT(app.input->scroll_offset(), 0);
}

// The box wraps at word boundaries as the output pane does: a word that does not fit moves to
// the next row whole, blanks at a break stay at the end of their row, and a word longer than
// the row breaks at its edge.
TEST(App, BoxWrapsAtWords) {
  struct Case {
    std::string text;
    std::vector<std::string> rows;  // content width 10, trailing blanks dropped
    tui::Cursor end_at;             // the cursor after End on the last line: its screen place
    std::pair<int, int> cursor_cell;
  };
  const std::vector<Case> cases = {
      {"hello world foo", {"hello", "world foo"}, {0, 15}, {9, 1}},
      {"abcdefghijklmno", {"abcdefghij", "klmno"}, {0, 15}, {5, 1}},
      {"abcde fghi", {"abcde fghi"}, {0, 10}, {9, 0}},
      {"abcd efghij", {"abcd", "efghij"}, {0, 11}, {6, 1}},
      {"abcdefghij klm", {"abcdefghij", "klm"}, {0, 14}, {3, 1}},
      {"a verylongwordhere x", {"a", "verylongwo", "rdhere x"}, {0, 20}, {8, 2}},
      {"one two three four five", {"one two", "three four", "five"}, {0, 23}, {4, 2}},
  };
  for (const auto& c : cases) {
    MiniApp app;
    Headless h(app, 12, 24);
    h.start();
    app.input->set_text(c.text);
    app.input->set_cursor({0, 0});
    h.press("end");
    h.flush();
    const auto& r = app.input->region();
    std::vector<std::string> rows;
    for (int y = r.y; y < r.y + r.height; ++y) {
      std::string row = h.row(y);
      row = row.substr(std::min<std::size_t>(row.size(), static_cast<std::size_t>(r.x)));
      while (!row.empty() && row.back() == ' ') row.pop_back();
      rows.push_back(row);
    }
    EXPECT_EQ(rows, c.rows) << c.text;
    EXPECT_EQ(app.input->cursor(), c.end_at) << c.text;
    const auto at = app.input->cursor_position();
    ASSERT_TRUE(at) << c.text;
    EXPECT_EQ(*at, std::make_pair(r.x + c.cursor_cell.first, r.y + c.cursor_cell.second)) << c.text;
  }
}

// Up and Down move by the rows the words made, and a row's end is the next row's start.
TEST(App, BoxMovesOverWordRows) {
  MiniApp app;
  Headless h(app, 12, 24);
  h.start();
  app.input->set_text("hello world foo");
  app.input->set_cursor({0, 2});
  h.press("down");
  EXPECT_EQ(app.input->cursor(), (tui::Cursor{0, 8}));
  h.press("up");
  EXPECT_EQ(app.input->cursor(), (tui::Cursor{0, 2}));
  app.input->set_cursor({0, 6});  // the start of "world": shown on the second row
  h.flush();
  const auto at = app.input->cursor_position();
  ASSERT_TRUE(at);
  EXPECT_EQ(at->first, app.input->region().x);
  EXPECT_EQ(at->second, app.input->region().y + 1);
}

// Whether the box has rows out of view: the application leaves plain PageUp and PageDown to it
// only then.
TEST(App, BoxShowsAllRowsUntilItScrolls) {
  MiniApp app;
  Headless h(app, 20, 24);
  h.start();
  app.input->set_text("one\ntwo");
  h.flush();
  EXPECT_TRUE(app.input->shows_all_rows());
  std::string many;
  for (int i = 0; i < 15; ++i) many += "l" + std::to_string(i) + "\n";
  app.input->set_text(many);
  h.flush();
  EXPECT_FALSE(app.input->shows_all_rows());
}

TEST(App, FocusAtStartAndTabIndents) {
  MiniApp app;
  Headless h(app, 80, 24);
  h.start();
  EXPECT_TRUE(app.input->has_focus());
  h.press("tab");
  EXPECT_EQ(app.input->text(), "    ");
  EXPECT_TRUE(app.input->has_focus());
  h.type("q");
  EXPECT_EQ(app.input->text(), "    q");
}

TEST(Log, RowsWrapAutoScrollAndCap) {
  MiniApp app;
  Headless h(app, 30, 12);
  h.start();
  auto& log = app.log();
  log.write(tui::StyledText("abc\n"));
  log.write(tui::StyledText(""));
  log.write(tui::StyledText("[bold] literal"));
  h.flush();
  // Padding 1: rows start at y=1, x=1; the log has 12 - 3 - 2 = 7 content rows, 28 columns.
  EXPECT_EQ(log.visible_rows(), (std::vector<std::string>{"abc", "", "", "[bold] literal"}));
  EXPECT_EQ(h.row(1), " abc");
  for (int i = 0; i < 20; ++i) log.write(tui::StyledText("entry " + std::to_string(i)));
  h.flush();
  EXPECT_EQ(log.visible_rows().back(), "entry 19");
  EXPECT_EQ(log.visible_rows().size(), 7u);
  log.write(tui::StyledText(std::string(60, 'w')));
  h.flush();
  EXPECT_EQ(log.visible_rows().back(), std::string(4, 'w'));
  log.set_max_entries(5);
  EXPECT_EQ(log.entry_count(), 5u);
}

TEST(Log, ResizeRewrapsAndKeepsTheAnchor) {
  MiniApp app;
  Headless h(app, 40, 12);
  h.start();
  auto& log = app.log();
  for (int i = 0; i < 30; ++i)
    log.write(tui::StyledText("entry " + std::to_string(i) + " " + std::string(30, 'z')));
  h.flush();
  log.scroll_by(-20);
  h.flush();
  auto before = log.visible_rows();
  ASSERT_FALSE(before.empty());
  std::string first_entry;
  for (const auto& r : before)
    if (r.starts_with("entry")) {
      first_entry = r.substr(0, r.find(' ', 6));
      break;
    }
  h.resize(25, 12);
  auto after = log.visible_rows();
  ASSERT_FALSE(after.empty());
  bool kept = false;
  for (const auto& r : after) kept = kept || r.starts_with(first_entry + " ") || r == first_entry;
  EXPECT_TRUE(kept) << first_entry;
  for (const auto& r : after) EXPECT_LE(tui::text_width(r), 23);
  // Scrolling back to the end follows again.
  log.scroll_by(1000);
  log.write(tui::StyledText("newest"));
  h.flush();
  EXPECT_EQ(log.visible_rows().back(), "newest");
}

// Paging moves by the rows in view; reaching the end by paging follows the end again, and so
// does scroll_to_end from anywhere.
TEST(Log, PagesAndFollowsTheEndAgain) {
  MiniApp app;
  Headless h(app, 30, 12);
  h.start();
  auto& log = app.log();
  for (int i = 0; i < 40; ++i) log.write(tui::StyledText("row " + std::to_string(i)));
  h.flush();
  // 12 rows less the band (3) and the log's padding (2): 7 rows in view.
  ASSERT_EQ(log.visible_rows().size(), 7u);
  EXPECT_EQ(log.visible_rows().back(), "row 39");
  EXPECT_TRUE(log.scroll_pages(-1));
  h.flush();
  EXPECT_EQ(log.visible_rows().back(), "row 32");
  EXPECT_FALSE(log.auto_scroll());
  log.write(tui::StyledText("row 40"));
  h.flush();
  EXPECT_EQ(log.visible_rows().back(), "row 32");  // not following: the view stays
  log.scroll_pages(-10);
  h.flush();
  EXPECT_EQ(log.visible_rows().front(), "row 0");
  log.scroll_pages(1);
  h.flush();
  EXPECT_EQ(log.visible_rows().front(), "row 7");
  log.scroll_pages(10);
  h.flush();
  EXPECT_TRUE(log.auto_scroll());
  log.write(tui::StyledText("row 41"));
  h.flush();
  EXPECT_EQ(log.visible_rows().back(), "row 41");
  log.scroll_pages(-2);
  log.scroll_to_end();
  EXPECT_TRUE(log.auto_scroll());
  h.flush();
  EXPECT_EQ(log.visible_rows().back(), "row 41");
}

// Pages scrolled up and down, one a frame (onto rows laid out between the frames, in the storage
// of rows that left the view) or several (onto rows not laid out), paint what a layout of the
// whole log at that width shows, row for row and style for style.
TEST(Log, PagesPaintTheRowsOfAWholeLayout) {
  MiniApp app;
  Headless h(app, 40, 16);
  h.start();
  auto& log = app.log();
  // 16 rows less the band (3) and the padding (2); 40 columns less the padding.
  constexpr int H = 11, W = 38;
  struct Row {
    std::string text;
    bool red = false;
  };
  std::vector<Row> all;
  std::mt19937 rng(77);
  const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda ";
  for (int i = 0; i < 600; ++i) {
    const unsigned kind = rng() % 10;
    std::vector<tui::LaidRow> rows;
    bool red = false;
    if (kind == 9) {
      const std::string md =
          "## Note " + std::to_string(i) + "\n\n- " + words.substr(0, rng() % 60);
      log.write_markdown(md);
      rows = tui::Markdown(md).layout(W);
    } else {
      tui::StyledText t("entry " + std::to_string(i) + (kind < 5 ? "" : "\t") + " ");
      if (kind >= 5) t.append(words.substr(0, rng() % words.size()) + "中文字", "red");
      if (kind == 8) t.append(" here", "blue link https://x.test/" + std::to_string(i));
      red = kind >= 5 && kind < 8;  // a link ends the others
      log.write(t);
      rows = tui::wrap(t, W);
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::string text;
      for (const auto& c : rows[r]) text += c.glyph;
      all.push_back({text, red && r > 0});
    }
  }
  h.flush();
  ASSERT_EQ(log.visible_rows().size(), static_cast<std::size_t>(H));
  const long last_top = static_cast<long>(all.size()) - H;
  long top = last_top;
  auto trimmed = [](std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  for (int step = 0; step < 300; ++step) {
    for (int y = 0; y < H; ++y) {
      const Row& want = all[static_cast<std::size_t>(top + y)];
      ASSERT_EQ(h.row(1 + y), trimmed(" " + want.text)) << "step " << step << " row " << y;
      // A wrapped row of a red entry is red from its first cell.
      if (want.red && !want.text.empty() && want.text[0] != ' ')
        ASSERT_EQ(h.cell(1, 1 + y).fg, tui::Color::named(1)) << "step " << step << " row " << y;
    }
    const int n = 1 + static_cast<int>(rng() % 3);
    const bool up = top > 0 && (top == last_top || rng() % 2 == 0);
    const int pages = up ? -n : n;
    log.scroll_pages(pages);
    top = std::clamp<long>(top + static_cast<long>(pages) * H, 0, last_top);
    h.flush();
  }
}

// Scrolled up, an entry that arrives below puts the marker on the last row in view; back at the
// end (by Ctrl+End or by paging down) it is gone, and a log that follows never shows it.
TEST(Log, MarksEntriesArrivedBelowUntilTheEnd) {
  MiniApp app;
  Headless h(app, 30, 12);
  h.start();
  auto& log = app.log();
  log.set_unseen_marker(tui::StyledText("more below", "reverse"));
  for (int i = 0; i < 40; ++i) log.write(tui::StyledText("row " + std::to_string(i)));
  h.flush();
  EXPECT_EQ(log.visible_rows().back(), "row 39");
  log.scroll_pages(-1);
  h.flush();
  EXPECT_FALSE(log.shows_unseen_marker());  // nothing new yet
  EXPECT_EQ(log.visible_rows().back(), "row 32");
  log.write(tui::StyledText("row 40"));
  h.flush();
  EXPECT_TRUE(log.shows_unseen_marker());
  ASSERT_EQ(log.visible_rows().size(), 7u);
  EXPECT_EQ(log.visible_rows().front(), "row 26");
  EXPECT_EQ(log.visible_rows().back(), "more below");
  bool drawn = false;
  for (const auto& row : h.rows()) drawn = drawn || row.find("more below") != std::string::npos;
  EXPECT_TRUE(drawn);
  log.scroll_to_end();
  h.flush();
  EXPECT_FALSE(log.shows_unseen_marker());
  EXPECT_EQ(log.visible_rows().back(), "row 40");
  log.scroll_pages(-1);
  log.write(tui::StyledText("row 41"));
  EXPECT_TRUE(log.shows_unseen_marker());
  log.scroll_pages(10);
  EXPECT_FALSE(log.shows_unseen_marker());
  log.write(tui::StyledText("row 42"));
  h.flush();
  EXPECT_FALSE(log.shows_unseen_marker());
  EXPECT_EQ(log.visible_rows().back(), "row 42");
}

// After a width change the rows in view are re-wrapped for the first frame; the rest of the log is
// re-counted in slices between events, so a key is handled long before the count is done.
TEST(Log, ResizeRecountsInSlicesBetweenKeys) {
  MiniApp app;
  Headless h(app, 40, 12);
  h.start();
  auto& log = app.log();
  std::vector<tui::StyledText> texts;
  constexpr int N = 8000;
  for (int i = 0; i < N; ++i) {
    texts.emplace_back("entry " + std::to_string(i) + " " + std::string(i % 50, 'z'));
    log.write(texts.back());
  }
  h.settle();
  auto expected = [&](int width) {
    std::size_t n = 0;
    for (const auto& t : texts) n += tui::wrapped_row_count(t, width);
    return n;
  };
  ASSERT_FALSE(log.recounting());
  EXPECT_EQ(log.total_rows(), expected(38));

  h.set_auto_settle(false);
  h.resize(25, 12);
  EXPECT_TRUE(log.recounting());
  auto rows = log.visible_rows();
  ASSERT_EQ(rows.size(), 7u);
  for (const auto& r : rows) EXPECT_LE(tui::text_width(r), 23);
  EXPECT_EQ(h.row(7), " " + rows.back());

  h.type("k");
  int steps = 0;
  while (app.input->text() != "k" && h.run_one()) ++steps;
  EXPECT_EQ(app.input->text(), "k");
  EXPECT_TRUE(log.recounting()) << "the key waited for the whole re-count (" << steps << " steps)";
  while (log.recounting() && h.run_one()) {
  }
  h.set_auto_settle(true);
  h.settle();
  EXPECT_FALSE(log.recounting());
  EXPECT_EQ(log.total_rows(), expected(23));
  // Appends and the entry cap keep the total exact.
  log.set_max_entries(N - 10);
  log.write(tui::StyledText(std::string(60, 'y')));
  h.settle();
  std::size_t want = expected(23) + 3;
  for (int i = 0; i < 11; ++i)
    want -= tui::wrapped_row_count(texts[static_cast<std::size_t>(i)], 23);
  EXPECT_EQ(log.total_rows(), want);
}

// overflow-y: auto reserves the content box's right column for a scroll bar only while the
// content is taller than the view; the text wraps at the width that is left.
TEST(ScrollBar, OnlyWhenNeededWithTrackAndThumb) {
  class Bars : public tui::App {
   public:
    Bars() : App("Log { overflow-y: auto; } Container { overflow-y: auto; height: 3; }") {}
    void compose(tui::Compose& c) override {
      log = &c.add<tui::Log>("log");
      c.open<tui::Container>("band");
      box = &c.add<tui::TextArea>("box");
      c.close();
    }
    tui::Log* log = nullptr;
    tui::TextArea* box = nullptr;
  };
  Bars app;
  Headless h(app, 20, 13);
  h.start();
  // The log has rows 0-9, the band rows 10-12.
  const std::string line20(20, 'x');
  app.log->write(tui::StyledText(line20));
  h.flush();
  EXPECT_FALSE(app.log->has_scroll_bar());
  EXPECT_EQ(h.row(0), line20);

  for (int i = 0; i < 98; ++i) app.log->write(tui::StyledText("line " + std::to_string(i)));
  app.log->write(tui::StyledText(line20));
  h.flush();
  EXPECT_TRUE(app.log->has_scroll_bar());
  // 19 columns left: the 20-cell line wraps.
  EXPECT_EQ(h.row(8), std::string(19, 'x') + "│");
  EXPECT_EQ(h.row(9), "x                  ┃");
  auto bar = [&](int top, int rows) {
    std::string s;
    for (int y = top; y < top + rows; ++y) s += h.cell(19, y).glyph == "┃" ? '#' : '|';
    return s;
  };
  // 101 rows in a 10-row view, following the end: a one-row thumb at the bottom on a dim track.
  EXPECT_EQ(bar(0, 10), "|||||||||#");
  EXPECT_TRUE(h.cell(19, 0).attrs & tui::DIM);
  EXPECT_FALSE(h.cell(19, 9).attrs & tui::DIM);
  app.log->scroll_by(-1000);
  h.flush();
  EXPECT_EQ(bar(0, 10), "#|||||||||");
  app.log->scroll_by(45);
  h.flush();
  EXPECT_EQ(bar(0, 10), "||||#|||||");

  // The band: no bar while its text fits, then one in its right column.
  app.box->set_text("a\nb");
  h.flush();
  EXPECT_FALSE(app.box->parent()->has_scroll_bar());
  EXPECT_EQ(app.box->region().width, 20);
  app.box->set_text("a\nb\nc\nd\ne\nf");
  h.flush();
  EXPECT_TRUE(app.box->parent()->has_scroll_bar());
  EXPECT_EQ(app.box->region().width, 19);
  // 6 rows in a 3-row view at the top: a thumb of round(3 * 3 / 6) = 2 rows.
  EXPECT_EQ(bar(10, 3), "##|");
  // The wheel over the band scrolls it, 3 rows a notch, no further than its end.
  h.feed("\x1b[<65;5;12M");
  EXPECT_EQ(bar(10, 3), "|##");
  EXPECT_EQ(h.row(10), "d                  │");
  h.feed("\x1b[<65;5;12M");
  EXPECT_EQ(h.row(10), "d                  │");
  h.feed("\x1b[<64;5;12M");
  EXPECT_EQ(h.row(10), "a                  ┃");
}

// Entries are kept in a compact form of their own: what is shown must come back whole.
TEST(Log, EntriesKeepTheirCharactersAndStylesAcrossAClear) {
  MiniApp app;
  Headless h(app, 40, 12);
  h.start();
  auto& log = app.log();
  tui::StyledText text("é 漢 ", "red");
  // A code point that is no character is shown as U+FFFD, in its place and style.
  text.append_style(std::u32string{char32_t{0xD800}, U'x'}, tui::parse_style("bold"));
  log.write(text);
  log.write(tui::StyledText("plain"));
  tui::StyledText linked("a ");
  linked.append_style(U"doc", tui::parse_style("link https://example.test/d on blue"));
  linked.append_style(U" z", tui::parse_style("link https://example.test/z"));
  log.write(linked);
  h.flush();
  EXPECT_EQ(log.visible_rows(), (std::vector<std::string>{"é 漢 \uFFFDx", "plain", "a doc z"}));
  EXPECT_EQ(h.cell(1, 3).link.str(), "");
  EXPECT_EQ(h.cell(3, 3).link.str(), "https://example.test/d");
  EXPECT_EQ(h.cell(3, 3).bg, *tui::parse_style("on blue").bg);
  EXPECT_EQ(h.cell(6, 3).link.str(), "https://example.test/z");
  EXPECT_NE(h.cell(6, 3).bg, *tui::parse_style("on blue").bg);
  const auto red = *tui::parse_style("red").fg;
  EXPECT_EQ(h.cell(1, 1).fg, red);                       // é
  EXPECT_EQ(h.cell(3, 1).fg, red);                       // 漢, two cells wide
  EXPECT_EQ(h.cell(6, 1).attrs & tui::BOLD, tui::BOLD);  // U+FFFD
  EXPECT_EQ(h.cell(7, 1).attrs & tui::BOLD, tui::BOLD);  // x
  EXPECT_NE(h.cell(1, 2).fg, red);
  log.clear();
  log.write(tui::StyledText("after", "bold"));
  h.flush();
  EXPECT_EQ(log.visible_rows(), (std::vector<std::string>{"after"}));
  EXPECT_EQ(h.cell(1, 1).attrs & tui::BOLD, tui::BOLD);
}

// Older entries are packed as the log grows: scrolled back to, they come back as written, with
// their styles and links, and the cap lets go of them in order.
TEST(Log, PackedEntriesComeBackWholeAndTheCapDropsThem) {
  MiniApp app;
  Headless h(app, 40, 12);
  h.start();
  auto& log = app.log();
  tui::StyledText linked("a ", "red");
  linked.append_style(U"doc", tui::parse_style("link https://example.test/d on blue"));
  log.write(linked);
  log.write_markdown("Some *text*");
  // One entry larger than a chunk, then enough lines for many chunks.
  log.write(tui::StyledText(std::string(50000, 'w')));
  constexpr int N = 3000;
  for (int i = 0; i < N; ++i) log.write(tui::StyledText("filler line " + std::to_string(i)));
  h.settle();
  EXPECT_EQ(log.total_rows(), 1 + 1 + (50000 + 37) / 38 + static_cast<std::size_t>(N));
  log.scroll_by(-1000000);
  h.flush();
  ASSERT_GE(log.visible_rows().size(), 3u);
  EXPECT_EQ(log.visible_rows()[0], "a doc");
  EXPECT_EQ(log.visible_rows()[1], "Some text");
  EXPECT_EQ(log.visible_rows()[2], std::string(38, 'w'));
  EXPECT_EQ(h.cell(1, 1).fg, *tui::parse_style("red").fg);
  EXPECT_EQ(h.cell(3, 1).link.str(), "https://example.test/d");
  EXPECT_EQ(h.cell(3, 1).bg, *tui::parse_style("on blue").bg);
  log.scroll_by(1000000);
  h.flush();
  EXPECT_EQ(log.visible_rows().back(), "filler line " + std::to_string(N - 1));

  log.set_max_entries(1000);
  h.settle();
  EXPECT_EQ(log.total_rows(), 1000u);
  log.scroll_by(-1000000);
  h.flush();
  EXPECT_EQ(log.visible_rows().front(), "filler line " + std::to_string(N - 1000));
  log.write(tui::StyledText("newest"));
  log.scroll_to_end();
  h.flush();
  EXPECT_EQ(log.visible_rows().back(), "newest");
}

TEST(Log, ControlsAreShownNotSent) {
  MiniApp app;
  Headless h(app, 60, 12);
  h.start();
  h.clear_written();
  app.log().write(
      tui::StyledText("x\x1b]52;c;AAAA\x07\x1b]2;title\x1b\\\x9b"
                      "1m\x7f"));
  app.log().write_markdown("a \x1b[31m b");
  h.flush();
  std::string w = h.written();
  EXPECT_EQ(w.find("\x1b]52"), std::string::npos);
  EXPECT_EQ(w.find("\x1b]2;"), std::string::npos);
  EXPECT_EQ(w.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(h.row(1).find("␛]52;c;AAAA␇␛]2;title␛\\"), std::string::npos);
}

TEST(Frames, CoalescingAndBytes) {
  MiniApp app;
  Headless h(app, 200, 50);
  h.start();
  auto writes = h.write_count();
  for (int i = 0; i < 1000; ++i) app.log().write(tui::StyledText("line " + std::to_string(i)));
  h.settle();
  EXPECT_EQ(h.write_count(), writes + 1);
  // Nothing changes: nothing written.
  writes = h.write_count();
  h.flush();
  EXPECT_EQ(h.write_count(), writes);
  h.press("a");
  EXPECT_LE(h.last_write().size(), 160u);
  app.log().write(tui::StyledText(std::string(80, 'n')));
  h.flush();
  EXPECT_LE(h.last_write().size(), 1024u);
  EXPECT_NE(h.last_write().find("S\x1b[r"), std::string::npos);
}

TEST(Frames, HyperlinksAsOsc8) {
  MiniApp app;
  Headless h(app, 60, 12);
  h.start();
  tui::StyledText t("go ");
  t.append("https://example.com", "blue");
  t.stylize("link https://example.com", 3);
  app.log().write(t);
  h.flush();
  EXPECT_NE(h.written().find("\x1b]8;;https://example.com\x1b\\https://example.com\x1b]8;;\x1b\\"),
            std::string::npos);
  EXPECT_EQ(h.cell(4, 1).link, "https://example.com");
}

}  // namespace
