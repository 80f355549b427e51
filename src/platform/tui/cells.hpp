#pragma once
// The screen picture: cells, cell buffers, regions and the canvas widgets paint on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/style.hpp"
#include "platform/tui/text.hpp"

namespace velkor::platform::tui {

// ---- cells ----
struct Cell {
  std::string glyph = " ";  // one grapheme cluster, UTF-8; empty for the right half of a wide glyph
  std::uint8_t width = 1;   // 1, 2, or 0 for the right half of a wide glyph
  std::uint8_t attrs = 0;
  Color fg, bg;
  std::string link;
  friend bool operator==(const Cell&, const Cell&) = default;
};

class CellBuffer {
 public:
  CellBuffer() = default;
  CellBuffer(int cols, int rows);
  int cols() const { return cols_; }
  int rows() const { return rows_; }
  Cell& at(int x, int y) { return cells_[static_cast<std::size_t>(y) * cols_ + x]; }
  const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y) * cols_ + x]; }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < cols_ && y < rows_; }
  std::string row_text(int y) const;  // glyphs of a row, trailing blanks kept
  std::uint64_t row_hash(int y) const;
  bool row_equal(const CellBuffer& other, int y, int other_y) const;
  // Every cell back to a blank, keeping the storage (frames reuse their buffers).
  void clear();

 private:
  int cols_ = 0, rows_ = 0;
  std::vector<Cell> cells_;
};

// A rectangle in screen cells.
struct Region {
  int x = 0, y = 0, width = 0, height = 0;
};

// ---- painting ----
// What a widget paints on: the frame's buffer, clipped to the widget.
class Canvas {
 public:
  Canvas(CellBuffer& buffer, Region clip, Color fg = {}, Color bg = {})
      : fg(fg), bg(bg), buf_(buffer), clip_(clip) {}
  Color fg, bg;  // the widget's resolved colours
  const Region& clip() const { return clip_; }
  // Writes laid-out glyphs at (x, y) in screen coordinates, clipped; base colours for unset fields.
  int put_row(int x, int y, const LaidRow& row, Color fg, Color bg, int max_width);
  void fill(Region r, Color bg);
  void put_text(int x, int y, std::string_view text, Color fg, Color bg);
  CellBuffer& buffer() { return buf_; }

 private:
  CellBuffer& buf_;
  Region clip_;
};

}  // namespace velkor::platform::tui
