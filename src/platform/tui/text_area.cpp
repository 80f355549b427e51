// The multi-line text area: lines of code points, a cursor, soft wrap, auto height, own key
// handling.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "platform/text/text.hpp"
#include "platform/tui/internal.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

namespace {

// Edits and shows text held as lines of code points, with the cursor given as a line and a
// code-point column. handle_key() sends a key to insert() or to an entry of the Edits table; edits
// end in changed(), which makes the cached rows stale and asks for a frame, while vertical moves
// keep a goal cell instead. visual_rows() turns the lines into the wrapped rows that height,
// painting, cursor place and vertical moves share. lines_ must hold at least one line, and
// wrap_width_, view_height_ and scroll_ carry the last layout over to the next key.
constexpr int TAB = 4;

// Start of the last cluster that begins before col: a col inside a cluster gives that cluster's
// own start, and 0 stays 0. Stepping by clusters keeps a letter and its combining mark together.
std::size_t prev_cluster(const std::u32string& line, std::size_t col) {
  auto starts = grapheme_starts(line);
  std::size_t prev = 0;
  for (std::size_t s : starts) {
    if (s >= col) break;
    prev = s;
  }
  return prev;
}

std::size_t next_cluster(const std::u32string& line, std::size_t col) {
  for (std::size_t s : grapheme_starts(line))
    if (s > col) return s;
  return line.size();
}

bool is_word(char32_t c) {
  return !text::isspace(c) && c != U'\t';
}

int glyph_cells(const std::u32string& line, std::size_t a, std::size_t b, int col) {
  // A tab reaches to the next multiple of TAB, so its width hangs on where it stands: 3 cells at
  // col 1, 4 at col 4. Callers must pass the cells already used on the same row.
  if (b == a + 1 && line[a] == U'\t') return TAB - col % TAB;
  return detail::cluster_width(std::u32string_view(line).substr(a, b - a));
}

}  // namespace

TextArea::TextArea(std::string id, std::string_view text) : Widget(std::move(id)) {
  if (!text.empty()) set_text(text);
}

std::string TextArea::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += '\n';
    out += text::encode_utf8(lines_[i]);
  }
  return out;
}

void TextArea::set_text(std::string_view s) {
  runtime::assert_on_loop_thread();
  lines_.clear();
  const std::u32string cps = text::decode_utf8(s);
  for (auto line : detail::split_lines(cps)) lines_.emplace_back(line);
  // set_cursor() takes lines_.size() - 1, which would wrap round with no line at all.
  if (lines_.empty()) lines_.emplace_back();
  // The old cursor is kept as far as the new text allows: {4, 10} becomes {0, 2} in "ab".
  set_cursor(cursor_);
  changed();
}

void TextArea::set_cursor(Cursor c) {
  c.row = std::min(c.row, lines_.size() - 1);
  c.column = std::min(c.column, lines_[c.row].size());
  cursor_ = c;
  goal_cells_.reset();
  refresh();
}

void TextArea::changed() {
  ++revision_;
  goal_cells_.reset();
  refresh();
}

void TextArea::insert(std::string_view s) {
  runtime::assert_on_loop_thread();
  const std::u32string cps = text::decode_utf8(s);
  auto parts = detail::split_lines(cps);
  if (parts.empty()) return;
  // This reference is good only until lines are inserted below, which may move the vector's
  // storage.
  std::u32string& line = lines_[cursor_.row];
  std::u32string tail = line.substr(cursor_.column);
  line.erase(cursor_.column);
  line += parts[0];
  std::size_t row = cursor_.row;
  for (std::size_t i = 1; i < parts.size(); ++i)
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(++row), std::u32string(parts[i]));
  // The cursor is set before the tail is put back, so it lands between new text and old: X, a
  // newline and Y inserted after "ab" in "abcd" give "abX" and "Ycd" with the cursor at {1, 1}.
  cursor_ = {row, lines_[row].size()};
  lines_[row] += tail;
  changed();
}

// Layout, painting and the cursor all ask for the rows of one text at one width: computed once.
const std::vector<TextArea::VisualRow>& TextArea::visual_rows(int width) const {
  width = std::max(1, width);
  // The width is at least 1 and rows_width_ starts at -1, so the first call computes. The caller
  // gets a reference to the cache, which a later call with another width or a newer revision
  // overwrites.
  if (width == rows_width_ && rows_revision_ == revision_) return rows_;
  rows_width_ = width;
  rows_revision_ = revision_;
  std::vector<VisualRow>& rows = rows_;
  rows.clear();
  // Rows break after the last blank that fits, as the output pane wraps; blanks at a break stay
  // at the end of their row (every code point keeps a place for the cursor), and a word longer
  // than the row breaks at the edge.
  for (std::size_t li = 0; li < lines_.size(); ++li) {
    const auto& line = lines_[li];
    auto starts = grapheme_starts(line);
    std::size_t row_start = 0, row_first = 0;  // code point and cluster where the row begins
    std::optional<std::size_t> word_start;     // cluster after the row's last blank
    int col = 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      std::size_t a = starts[k], b = k + 1 < starts.size() ? starts[k + 1] : line.size();
      const bool blank = b == a + 1 && (line[a] == U' ' || line[a] == U'\t');
      int w = glyph_cells(line, a, b, col);
      // At width 5, "ab cdef" overflows at e; the word began at cluster 3, so the rows are [0, 3)
      // and [3, 7). Blanks may run past the width, and col > 0 keeps a glyph wider than the row
      // from leaving an empty row before it.
      if (col + w > width && col > 0 && !blank) {
        // A word that began on this row moves down whole; otherwise the row breaks here.
        const std::size_t from = word_start && *word_start > row_first ? *word_start : k;
        rows.push_back({li, row_start, starts[from]});
        row_start = starts[from];
        row_first = from;
        word_start.reset();
        col = 0;
        for (std::size_t j = from; j < k; ++j)
          col += glyph_cells(line, starts[j], starts[j + 1], col);
        w = glyph_cells(line, a, b, col);
        // A wide glyph may still not fit: at width 4, a blank, "abc" and a two-cell glyph need 3 +
        // 2 cells after the move, so the glyph takes a third row.
        if (col + w > width && col > 0) {
          rows.push_back({li, row_start, a});
          row_start = a;
          row_first = k;
          col = 0;
          w = glyph_cells(line, a, b, col);
        }
      }
      col += w;
      if (blank) word_start = k + 1;
    }
    // Also reached for an empty line, which gets one row with an empty range, so the cursor has a
    // row to stand on.
    rows.push_back({li, row_start, line.size()});
  }
  return rows;
}

std::size_t TextArea::visual_row_of_cursor(const std::vector<VisualRow>& rows) const {
  // The row that holds the cursor's column; at a soft-wrap edge the end of a row is the start of
  // the next, so the last row of the line takes only what is left.
  std::size_t found = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].line != cursor_.row) continue;
    found = i;
    const bool last_of_line = i + 1 >= rows.size() || rows[i + 1].line != cursor_.row;
    // With rows [0, 3) and [3, 7), column 3 passes the first row and stops at the second.
    if (cursor_.column < rows[i].end || last_of_line) break;
  }
  return found;
}

// Cells are counted from 0 at start, not at the line's beginning, so with a row's start tabs come
// out as wide as visual_rows() made them.
int TextArea::column_cells(std::size_t li, std::size_t start, std::size_t end) const {
  const auto& line = lines_[li];
  int col = 0;
  auto starts = grapheme_starts(line);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t a = starts[k], b = k + 1 < starts.size() ? starts[k + 1] : line.size();
    if (a < start) continue;
    if (a >= end) break;
    col += glyph_cells(line, a, b, col);
  }
  return col;
}

std::size_t TextArea::index_at_cells(std::size_t li, std::size_t start, std::size_t end,
                                     int cells) const {
  const auto& line = lines_[li];
  int col = 0;
  auto starts = grapheme_starts(line);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t a = starts[k], b = k + 1 < starts.size() ? starts[k + 1] : line.size();
    if (a < start) continue;
    if (a >= end) return end;
    int w = glyph_cells(line, a, b, col);
    // A goal inside a glyph gives the glyph's start: cell 1 of a two-cell glyph at cell 0 gives
    // that glyph.
    if (col + w > cells) return a;
    col += w;
  }
  return end;
}

void TextArea::move_vertical(int delta) {
  const auto& rows = visual_rows(wrap_width_);
  std::size_t vr = visual_row_of_cursor(rows);
  const auto& cur = rows[vr];
  // The first vertical move records its cell; later ones reuse it, so going from cell 10 through a
  // row of 3 cells comes back to cell 10.
  int cells = goal_cells_.value_or(column_cells(cur.line, cur.start, cursor_.column));
  long target = static_cast<long>(vr) + delta;
  if (target < 0) {
    cursor_ = {0, 0};
  } else if (target >= static_cast<long>(rows.size())) {
    cursor_ = {lines_.size() - 1, lines_.back().size()};
  } else {
    const auto& t = rows[static_cast<std::size_t>(target)];
    std::size_t idx = index_at_cells(t.line, t.start, t.end, cells);
    // At a soft-wrap edge the end of a row is the start of the next: stay on this row.
    bool last_of_line = static_cast<std::size_t>(target) + 1 >= rows.size() ||
                        rows[static_cast<std::size_t>(target) + 1].line != t.line;
    // Going up from "cdef" to "ab " with goal 4 gives index 3, which counts as the start of "cdef"
    // again; stepping back to 2 lets the cursor leave that row.
    if (idx == t.end && !last_of_line && idx > t.start) idx = prev_cluster(lines_[t.line], idx);
    cursor_ = {t.line, idx};
  }
  goal_cells_ = cells;
  refresh();
}

// The edit actions, one per key; they may reach the area's private state.
struct TextArea::Edits {
  using Action = void (*)(TextArea&);
  static const std::unordered_map<std::string_view, Action>& table();

  static std::u32string& line(TextArea& t) { return t.lines_[t.cursor_.row]; }

  static void enter(TextArea& t) { t.insert("\n"); }

  static void tab(TextArea& t) {
    if (t.tab_ == TabBehaviour::FOCUS) {
      if (App* a = t.app()) a->focus_next();
      return;
    }
    // Fills to the next multiple of TAB code points: column 5 gets 3 spaces.
    t.insert(std::string(TAB - t.cursor_.column % TAB, ' '));
  }

  static void backspace(TextArea& t) {
    auto& c = t.cursor_;
    if (c.column > 0) {
      std::size_t p = prev_cluster(line(t), c.column);
      line(t).erase(p, c.column - p);
      c.column = p;
    } else if (c.row > 0) {
      // The join point is read before the append. line(t) follows the cursor, so c may change only
      // after the old row is merged and erased.
      std::size_t len = t.lines_[c.row - 1].size();
      t.lines_[c.row - 1] += line(t);
      t.lines_.erase(t.lines_.begin() + static_cast<std::ptrdiff_t>(c.row));
      c = {c.row - 1, len};
    }
    t.changed();
  }

  static void del(TextArea& t) {
    auto& c = t.cursor_;
    auto& l = line(t);
    if (c.column < l.size()) {
      l.erase(c.column, next_cluster(l, c.column) - c.column);
    } else if (c.row + 1 < t.lines_.size()) {
      l += t.lines_[c.row + 1];
      t.lines_.erase(t.lines_.begin() + static_cast<std::ptrdiff_t>(c.row + 1));
    }
    t.changed();
  }

  static void left(TextArea& t) {
    auto& c = t.cursor_;
    if (c.column > 0)
      c.column = prev_cluster(line(t), c.column);
    else if (c.row > 0)
      c = {c.row - 1, t.lines_[c.row - 1].size()};
    t.changed();
  }

  static void right(TextArea& t) {
    auto& c = t.cursor_;
    if (c.column < line(t).size())
      c.column = next_cluster(line(t), c.column);
    else if (c.row + 1 < t.lines_.size())
      c = {c.row + 1, 0};
    t.changed();
  }

  static void up(TextArea& t) { t.move_vertical(-1); }
  static void down(TextArea& t) { t.move_vertical(1); }
  static void page_up(TextArea& t) { t.move_vertical(-std::max(1, t.view_height_)); }
  static void page_down(TextArea& t) { t.move_vertical(std::max(1, t.view_height_)); }

  // Works on the whole line up to its newlines, not on the wrapped row; end, ctrl+u and ctrl+k do
  // the same.
  static void home(TextArea& t) {
    t.cursor_.column = 0;
    t.changed();
  }

  static void end(TextArea& t) {
    t.cursor_.column = line(t).size();
    t.changed();
  }

  // Where the word before the cursor starts: blanks, then the word itself.
  static std::size_t word_start(TextArea& t) {
    const auto& l = line(t);
    // In "foo bar" followed by two blanks, a cursor at 9 goes to 7 over the blanks and to 4 over
    // the word.
    std::size_t c = t.cursor_.column;
    while (c > 0 && !is_word(l[c - 1])) --c;
    while (c > 0 && is_word(l[c - 1])) --c;
    return c;
  }

  static void word_left(TextArea& t) {
    auto& c = t.cursor_;
    if (c.column == 0) {
      if (c.row > 0) c = {c.row - 1, t.lines_[c.row - 1].size()};
    } else {
      c.column = word_start(t);
    }
    t.changed();
  }

  static void delete_word_back(TextArea& t) {
    if (t.cursor_.column == 0) {
      backspace(t);
      return;
    }
    std::size_t c = word_start(t);
    line(t).erase(c, t.cursor_.column - c);
    t.cursor_.column = c;
    t.changed();
  }

  static void word_right(TextArea& t) {
    auto& cur = t.cursor_;
    const auto& l = line(t);
    std::size_t c = cur.column;
    // From the end of a line the move stops at the start of the next; otherwise it stops after a
    // word: 3 goes to 7 in "foo bar".
    if (c == l.size()) {
      if (cur.row + 1 < t.lines_.size()) cur = {cur.row + 1, 0};
    } else {
      while (c < l.size() && !is_word(l[c])) ++c;
      while (c < l.size() && is_word(l[c])) ++c;
      cur.column = c;
    }
    t.changed();
  }

  static void delete_to_start(TextArea& t) {
    line(t).erase(0, t.cursor_.column);
    t.cursor_.column = 0;
    t.changed();
  }

  static void delete_to_end(TextArea& t) {
    line(t).erase(t.cursor_.column);
    t.changed();
  }
};

const std::unordered_map<std::string_view, TextArea::Edits::Action>& TextArea::Edits::table() {
  static const std::unordered_map<std::string_view, Action> actions = {
      {"enter", enter},
      {"tab", tab},
      {"backspace", backspace},
      {"ctrl+h", backspace},
      {"delete", del},
      {"left", left},
      {"right", right},
      {"up", up},
      {"down", down},
      {"pageup", page_up},
      {"pagedown", page_down},
      {"home", home},
      {"end", end},
      {"ctrl+left", word_left},
      {"ctrl+w", delete_word_back},
      {"ctrl+right", word_right},
      {"ctrl+u", delete_to_start},
      {"ctrl+k", delete_to_end},
  };
  return actions;
}

bool TextArea::handle_key(KeyEvent& ev) {
  if (disabled()) return false;
  if (!ev.character.empty()) {
    insert(ev.character);
    return true;
  }
  const auto& actions = Edits::table();
  auto it = actions.find(ev.key);
  if (it == actions.end()) return false;
  it->second(*this);
  return true;
}

void TextArea::handle_paste(PasteEvent& ev) {
  if (disabled()) return;
  insert(ev.text);
}

int TextArea::content_height(int width) {
  wrap_width_ = std::max(1, width);
  return static_cast<int>(visual_rows(wrap_width_).size());
}

bool TextArea::shows_all_rows() const {
  return visual_rows(wrap_width_).size() <= static_cast<std::size_t>(view_height_);
}

Widget::ScrollState TextArea::scroll_state(int content_width) {
  return {visual_rows(std::max(1, content_width)).size(), static_cast<std::size_t>(scroll_)};
}

void TextArea::paint(Canvas& canvas) {
  Region cr = content_region();
  wrap_width_ = std::max(1, cr.width);
  view_height_ = std::max(1, cr.height);
  const auto& rows = visual_rows(wrap_width_);
  int vr = static_cast<int>(visual_row_of_cursor(rows));
  // Past the maximum height the area scrolls to keep the cursor row in view.
  if (vr < scroll_) scroll_ = vr;
  // With 5 rows in view and the cursor on row 12, scroll_ goes from 0 to 8, showing rows 8 to 12.
  if (vr >= scroll_ + view_height_) scroll_ = vr - view_height_ + 1;
  // After deletions this pulls the view back so that no blank rows stay below the text: 10 rows at
  // height 5 allow 5 at most.
  scroll_ = std::clamp(scroll_, 0, std::max(0, static_cast<int>(rows.size()) - view_height_));
  for (int i = 0; i < cr.height; ++i) {
    std::size_t r = static_cast<std::size_t>(scroll_ + i);
    if (r >= rows.size()) break;
    const auto& row = rows[r];
    const auto& line = lines_[row.line];
    LaidRow laid;
    auto starts = grapheme_starts(line);
    int col = 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      std::size_t a = starts[k], b = k + 1 < starts.size() ? starts[k + 1] : line.size();
      if (a < row.start) continue;
      if (a >= row.end) break;
      int w = glyph_cells(line, a, b, col);
      if (b == a + 1 && line[a] == U'\t') {
        for (int t = 0; t < w; ++t) laid.push_back({" ", 1, {}});
      } else {
        std::string g;
        // Controls become visible glyphs here, so the terminal does not get them as commands.
        for (std::size_t q = a; q < b; ++q) text::append_utf8(g, visible_char(line[q]));
        laid.push_back({std::move(g), static_cast<std::uint8_t>(w), {}});
      }
      col += w;
    }
    canvas.put_row(cr.x, cr.y + i, laid, canvas.fg, canvas.bg, cr.width);
  }
}

std::optional<std::pair<int, int>> TextArea::cursor_position() const {
  if (disabled() || !has_focus()) return std::nullopt;
  Region cr = content_region();
  const auto& rows = visual_rows(wrap_width_);
  std::size_t vr = visual_row_of_cursor(rows);
  const auto& row = rows[vr];
  // A cursor after the last cell of a full row, or after blanks that run past the width, is held
  // on the last column.
  int x =
      cr.x + std::min(column_cells(row.line, row.start, cursor_.column), std::max(0, cr.width - 1));
  int y = cr.y + static_cast<int>(vr) - scroll_;
  if (y < cr.y || y >= cr.y + cr.height || cr.width <= 0) return std::nullopt;
  return std::make_pair(x, y);
}

}  // namespace velkor::platform::tui
