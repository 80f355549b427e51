#pragma once
// The screen picture: cells, cell buffers, regions and the canvas widgets paint on.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/style.hpp"
#include "platform/tui/text.hpp"

namespace velkor::platform::tui {

// ---- cells ----
// One grapheme cluster in UTF-8. Clusters of up to INLINE bytes (nearly all of them) live in the
// value itself, so a screen of cells is one allocation; longer ones (long emoji sequences) go to
// the heap whole, never cut. A default glyph is a blank " ". The inline bytes past the cluster
// are always zero, so two inline glyphs compare and hash as their 16 bytes.
class Glyph {
 public:
  static constexpr std::size_t INLINE = 15;

  Glyph() noexcept : bytes_{' '}, tag_(1) {}
  explicit Glyph(std::string_view s) : bytes_{}, tag_(0) { assign(s); }
  Glyph(const Glyph& other) : Glyph(other.view()) {}
  Glyph(Glyph&& other) noexcept : tag_(other.tag_) {
    std::memcpy(bytes_, other.bytes_, INLINE);
    other.reset();
  }
  Glyph& operator=(const Glyph& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  Glyph& operator=(Glyph&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, INLINE);
      tag_ = other.tag_;
      other.reset();
    }
    return *this;
  }
  Glyph& operator=(std::string_view s) { return assign(s); }
  Glyph& operator=(const char* s) { return assign(std::string_view(s)); }
  ~Glyph() { release(); }

  // `s` may point into this glyph.
  Glyph& assign(std::string_view s) {
    if (s.size() > INLINE || on_heap()) return assign_slow(s);
    char copy[INLINE] = {};
    if (!s.empty()) std::memcpy(copy, s.data(), s.size());
    std::memcpy(bytes_, copy, INLINE);
    tag_ = static_cast<std::uint8_t>(s.size());
    return *this;
  }
  Glyph& assign(std::size_t n, char c);
  void clear() noexcept {
    release();
    reset();
  }
  // A blank " ", as a default glyph.
  void set_blank() noexcept {
    clear();
    bytes_[0] = ' ';
    tag_ = 1;
  }
  bool is_inline() const noexcept { return !on_heap(); }

  bool empty() const noexcept { return tag_ == 0; }
  std::size_t size() const noexcept { return on_heap() ? heap_size() : tag_; }
  const char* data() const noexcept { return on_heap() ? heap_data() : bytes_; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads like a string

  // A hash of the text: equal glyphs hash alike.
  std::uint64_t hash() const noexcept {
    if (on_heap()) return std::hash<std::string_view>{}(view());
    std::uint64_t lo, hi;
    std::memcpy(&lo, this, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(this) + sizeof lo, sizeof hi);
    return (lo ^ (hi * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL;
  }

  friend bool operator==(const Glyph& a, const Glyph& b) noexcept {
    if (!a.on_heap() && !b.on_heap()) return std::memcmp(&a, &b, sizeof(Glyph)) == 0;
    return a.view() == b.view();
  }
  friend bool operator==(const Glyph& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const Glyph& g);

 private:
  // On the heap, bytes_ holds the text's pointer then its 32-bit length.
  static constexpr std::uint8_t HEAP = 0xff;
  bool on_heap() const noexcept { return tag_ == HEAP; }
  char* heap_data() const noexcept {
    char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  std::size_t heap_size() const noexcept {
    std::uint32_t n;
    std::memcpy(&n, bytes_ + sizeof(char*), sizeof n);
    return n;
  }
  void release() noexcept {
    if (on_heap()) delete[] heap_data();
  }
  Glyph& assign_slow(std::string_view s);
  // Empty, its bytes zero (after release() or a move).
  void reset() noexcept {
    std::memset(bytes_, 0, INLINE);
    tag_ = 0;
  }

  char bytes_[INLINE];
  std::uint8_t tag_;  // the length when inline, HEAP when on the heap
};
static_assert(sizeof(Glyph) == 16 && sizeof(char*) + sizeof(std::uint32_t) <= Glyph::INLINE);

// A cell's hyperlink target: one pointer, null when empty (nearly every cell), else a shared,
// reference-counted text; copies share it. Equality compares the texts, so cells of different
// buffers compare by what they show.
class Link {
 public:
  Link() noexcept = default;
  explicit Link(std::string_view s) { assign(s); }
  Link(const Link& other) noexcept : text_(other.text_) { retain(); }
  Link(Link&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
  Link& operator=(const Link& other) noexcept {
    if (text_ != other.text_) {
      release();
      text_ = other.text_;
      retain();
    }
    return *this;
  }
  Link& operator=(Link&& other) noexcept {
    if (this != &other) {
      release();
      text_ = other.text_;
      other.text_ = nullptr;
    }
    return *this;
  }
  Link& operator=(std::string_view s) { return assign(s); }
  Link& operator=(const char* s) { return assign(std::string_view(s)); }
  ~Link() { release(); }

  Link& assign(std::string_view s);
  void reset() noexcept { release(); }
  bool empty() const noexcept { return text_ == nullptr; }
  const std::string& str() const noexcept { return text_ ? text_->text : empty_text(); }
  operator const std::string&() const noexcept { return str(); }  // NOLINT: reads like a string
  std::string::const_iterator begin() const noexcept { return str().begin(); }
  std::string::const_iterator end() const noexcept { return str().end(); }

  friend bool operator==(const Link& a, const Link& b) noexcept {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend bool operator==(const Link& a, std::string_view b) noexcept { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& os, const Link& l);

 private:
  struct Text {
    std::atomic<std::size_t> refs;
    std::string text;
  };
  static const std::string& empty_text() noexcept;
  void retain() const noexcept {
    if (text_) text_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (text_ && text_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete text_;
    text_ = nullptr;
  }
  Text* text_ = nullptr;
};

struct Cell {
  Glyph glyph;             // one grapheme cluster, UTF-8; empty for the right half of a wide glyph
  std::uint8_t width = 1;  // 1, 2, or 0 for the right half of a wide glyph
  std::uint8_t attrs = 0;
  Color fg, bg;
  // Spelt out and always zero: a cell has no padding, so equal bytes mean equal cells.
  std::uint8_t unused[4] = {};
  Link link;

  // Back to a blank on `background`, as Cell{} with that background.
  void reset(Color background = {}) noexcept {
    glyph.set_blank();
    width = 1;
    attrs = 0;
    fg = {};
    bg = background;
    link.reset();
  }
  // Nearly every pair of cells compares by its bytes; a glyph on the heap, or two links to one
  // target, by their texts.
  friend bool operator==(const Cell& a, const Cell& b) noexcept {
    std::uint64_t x[sizeof(Cell) / 8], y[sizeof(Cell) / 8];
    std::memcpy(x, &a, sizeof x);
    std::memcpy(y, &b, sizeof y);
    std::uint64_t differ = 0;
    for (std::size_t i = 0; i < sizeof(Cell) / 8; ++i) differ |= x[i] ^ y[i];
    if (differ == 0) return true;
    return a.glyph == b.glyph && a.width == b.width && a.attrs == b.attrs && a.fg == b.fg &&
           a.bg == b.bg && a.link == b.link;
  }
};
// A frame keeps two full-screen buffers of these: every byte here is paid per cell at start-up.
static_assert(sizeof(Color) == 5 && sizeof(Cell) == 40 && sizeof(Cell) % 8 == 0);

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
