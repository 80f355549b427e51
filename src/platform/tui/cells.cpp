// Cell buffers and painting into them.
#include <algorithm>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "platform/text/text.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

Glyph& Glyph::assign_slow(std::string_view s) {
  if (s.size() <= INLINE) {
    char copy[INLINE] = {};  // s may point into this glyph's own heap text
    if (!s.empty()) std::memcpy(copy, s.data(), s.size());
    release();
    std::memcpy(bytes_, copy, INLINE);
    tag_ = static_cast<std::uint8_t>(s.size());
    return *this;
  }
  if (s.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("grapheme cluster too long");
  char* p = new char[s.size()];
  std::memcpy(p, s.data(), s.size());
  release();
  auto n = static_cast<std::uint32_t>(s.size());
  std::memcpy(bytes_, &p, sizeof p);
  std::memcpy(bytes_ + sizeof p, &n, sizeof n);
  tag_ = HEAP;
  return *this;
}

Glyph& Glyph::assign(std::size_t n, char c) {
  if (n <= INLINE) {
    char run[INLINE];
    std::memset(run, c, n);
    return assign(std::string_view(run, n));
  }
  return assign(std::string(n, c));
}

std::ostream& operator<<(std::ostream& os, const Glyph& g) {
  return os << g.view();
}

Link& Link::assign(std::string_view s) {
  Text* t = s.empty() ? nullptr : new Text{{1}, std::string(s)};  // s may be this link's text
  release();
  text_ = t;
  return *this;
}

const std::string& Link::empty_text() noexcept {
  static const std::string empty;
  return empty;
}

std::ostream& operator<<(std::ostream& os, const Link& l) {
  return os << l.str();
}

CellBuffer::CellBuffer(int cols, int rows)
    : cols_(std::max(0, cols)),
      rows_(std::max(0, rows)),
      cells_(static_cast<std::size_t>(cols_) * static_cast<std::size_t>(rows_)) {}

void CellBuffer::clear() {
  for (Cell& c : cells_) c.reset();
}

std::string CellBuffer::row_text(int y) const {
  std::string s;
  for (int x = 0; x < cols_; ++x) s += at(x, y).glyph;
  return s;
}

namespace {
inline void mix_hash(std::uint64_t& h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
}
// A colour in 30 bits: its kind, index and channels.
std::uint64_t color_bits(const Color& c) {
  return (static_cast<std::uint64_t>(c.kind) << 28) | (static_cast<std::uint64_t>(c.index) << 24) |
         (static_cast<std::uint64_t>(c.r) << 16) | (static_cast<std::uint64_t>(c.g) << 8) | c.b;
}
}  // namespace

std::uint64_t CellBuffer::row_hash(int y) const {
  std::uint64_t h = 1469598103934665603ULL;
  for (int x = 0; x < cols_; ++x) {
    const Cell& c = at(x, y);
    if (c.glyph.is_inline() && c.link.empty()) {
      // Nearly every cell: its first 32 bytes (glyph, width, attributes, colours, the zero
      // padding) are what it shows, so they hash as four words with one multiply on the chain.
      std::uint64_t w[4];
      std::memcpy(w, &c, sizeof w);
      const std::uint64_t a = (w[0] * 0x9e3779b97f4a7c15ULL) ^ w[1];
      const std::uint64_t b = (w[2] * 0xc2b2ae3d27d4eb4fULL) ^ w[3];
      h = (h ^ a ^ ((b << 31) | (b >> 33))) * 0xff51afd7ed558ccdULL;
      continue;
    }
    mix_hash(h, c.glyph.hash());
    // Width, attributes and both colours in one word; the colours overlap a little, which only a
    // compare of the cells resolves.
    mix_hash(h, (c.width | (static_cast<std::uint64_t>(c.attrs) << 8) | (color_bits(c.fg) << 16)) ^
                    (color_bits(c.bg) << 34));
    if (!c.link.empty()) mix_hash(h, std::hash<std::string>{}(c.link.str()));
  }
  return h ^ (h >> 32);
}

bool CellBuffer::row_equal(const CellBuffer& other, int y, int other_y) const {
  if (cols_ != other.cols_) return false;
  for (int x = 0; x < cols_; ++x)
    if (!(at(x, y) == other.at(x, other_y))) return false;
  return true;
}

void Canvas::fill(Region r, Color bg) {
  int x0 = std::max(r.x, clip_.x), y0 = std::max(r.y, clip_.y);
  int x1 = std::min(r.x + r.width, clip_.x + clip_.width),
      y1 = std::min(r.y + r.height, clip_.y + clip_.height);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      if (buf_.contains(x, y)) buf_.at(x, y).reset(bg);
    }
}

int Canvas::put_row(int x, int y, const LaidRow& row, Color fg, Color bg, int max_width) {
  if (y < clip_.y || y >= clip_.y + clip_.height || !buf_.contains(0, y)) return 0;
  int right = std::min(clip_.x + clip_.width, x + max_width);
  int col = x;
  // Cells of one link share its text rather than each holding a copy; the target is made safe
  // once for each run of cells with one link.
  const std::string* row_link_of = nullptr;
  Link row_link;
  for (const auto& lc : row) {
    if (col + lc.width > right) break;  // a wide glyph is never split at the edge
    if (col >= clip_.x && buf_.contains(col, y)) {
      Cell& c = buf_.at(col, y);
      c.glyph = lc.glyph;
      c.width = lc.width;
      const Style& st = lc.style;
      c.fg = st.fg && !st.fg->is_default() ? *st.fg : fg;
      c.bg = st.bg && !st.bg->is_default() ? *st.bg : bg;
      c.attrs = st.attrs & st.attrs_set;
      if (!st.link) {
        c.link.reset();
      } else {
        if (!row_link_of || *row_link_of != *st.link) {
          row_link = safe_link_target(*st.link);
          row_link_of = &*st.link;
        }
        c.link = row_link;
      }
      if (lc.width == 2 && buf_.contains(col + 1, y)) {
        Cell& r = buf_.at(col + 1, y);
        r = c;
        r.glyph.clear();
        r.width = 0;
      }
    }
    col += lc.width;
  }
  return col - x;
}

void Canvas::put_text(int x, int y, std::string_view s, Color fg, Color bg) {
  StyledText t(s);
  auto rows = wrap(t, 1 << 20);
  if (!rows.empty()) put_row(x, y, rows.front(), fg, bg, clip_.width);
}

}  // namespace velkor::platform::tui
