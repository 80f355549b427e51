// Turning one picture into the next: row diff, region scrolls, runs of changed cells, SGR changes.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/tui/internal.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

std::string safe_link_target(std::string_view url) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c >= 0x21 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
    if (out.size() > 2048) return {};
  }
  return out;
}

namespace {

// Appends a number in decimal: a frame writes many, and a temporary string each would allocate.
void append_int(std::string& out, int n) {
  char digits[16];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

struct Pen {
  bool valid = false;
  Color fg, bg;
  std::uint8_t attrs = 0;
};

class Writer {
 public:
  Writer(const RenderOptions& o) : opt_(o) {}

  void begin() {
    if (begun_) return;
    begun_ = true;
    if (opt_.synchronized) out += "\x1b[?2026h";
    out += "\x1b[?25l";
  }
  void move(int x, int y) {
    if (cx_ == x && cy_ == y) return;
    out += "\x1b[";
    append_int(out, y + 1);
    out += ';';
    append_int(out, x + 1);
    out += 'H';
    cx_ = x;
    cy_ = y;
  }
  void pen(Color fg, Color bg, std::uint8_t attrs) {
    if (pen_.valid && pen_.fg == fg && pen_.bg == bg && pen_.attrs == attrs) return;
    out += "\x1b[0";
    static constexpr std::pair<std::uint8_t, char> CODES[] = {
        {BOLD, '1'}, {DIM, '2'}, {ITALIC, '3'}, {UNDERLINE, '4'}, {REVERSE, '7'}, {STRIKE, '9'}};
    for (const auto& [bit, code] : CODES)
      if (attrs & bit) (out += ';') += code;
    if (!fg.is_default()) color(fg, false);
    if (!bg.is_default()) color(bg, true);
    out += 'm';
    pen_ = {true, fg, bg, attrs};
  }
  // A colour's SGR parameters after a ";", written in place: a pen changes many times a frame.
  void color(Color c, bool background) {
    out += ';';
    if (c.kind != Color::RGB) {
      out += detail::sgr_color(c, background, opt_.truecolor);
      return;
    }
    if (!opt_.truecolor) {
      out += background ? "48;5;" : "38;5;";
      append_int(out, detail::nearest_256(c));
      return;
    }
    out += background ? "48;2;" : "38;2;";
    append_int(out, c.r);
    out += ';';
    append_int(out, c.g);
    out += ';';
    append_int(out, c.b);
  }
  void link(const Link& target) {
    if (target == link_) return;
    if (!link_.empty()) out += "\x1b]8;;\x1b\\";
    if (!target.empty()) ((out += "\x1b]8;;") += target.str()) += "\x1b\\";
    link_ = target;
  }
  void no_link() { link(Link()); }
  void cell(const Cell& c, int x, int y) {
    move(x, y);
    pen(c.fg, c.bg, c.attrs);
    link(c.link);
    const std::string_view g = c.glyph.view();
    if (g.size() == 1)
      out += g[0];
    else if (g.empty())
      out += ' ';
    else
      out += g;
    cx_ += std::max<int>(1, c.width);
  }
  void unknown_cursor() { cx_ = cy_ = -1; }
  void reset_pen() {
    if (pen_.valid && pen_.fg.is_default() && pen_.bg.is_default() && pen_.attrs == 0) return;
    out += "\x1b[0m";
    pen_ = {true, Color{}, Color{}, 0};
  }
  void end(const std::optional<std::pair<int, int>>& prev_cursor) {
    if (!begun_ && opt_.cursor == prev_cursor) return;
    begin();
    no_link();
    if (opt_.cursor) {
      move(opt_.cursor->first, opt_.cursor->second);
      out += "\x1b[?25h";
    }
    if (opt_.synchronized) out += "\x1b[?2026l";
  }

  std::string out;

 private:
  const RenderOptions& opt_;
  bool begun_ = false;
  int cx_ = -1, cy_ = -1;
  Pen pen_;
  Link link_;
};

// At namespace scope: a test of every changed cell pays no guard of a local static.
const Glyph BLANK;

bool blank(const Cell& c) {
  return c.width == 1 && c.attrs == 0 && c.link.empty() && c.glyph == BLANK;
}

// Finds the best block that moved by k rows (k > 0: up) and returns {top, length, k}. Rows are
// compared by their ids from RowIds, so the search over every shift costs no cell compares.
struct Move {
  int top = 0, length = 0, k = 0;
};

Move find_scroll(const std::vector<int>& pid, const std::vector<int>& nid) {
  int rows = static_cast<int>(nid.size());
  // A shift's gain is at most the changed rows it would bring into place; counted first from where
  // each id sits in the old picture, most shifts are passed over without a walk of the rows.
  int ids = 0;
  for (int y = 0; y < rows; ++y) ids = std::max({ids, pid[y] + 1, nid[y] + 1});
  std::vector<int> first(static_cast<std::size_t>(ids), -1),
      next_at(static_cast<std::size_t>(rows));
  for (int y = rows - 1; y >= 0; --y) {
    next_at[y] = first[pid[y]];
    first[pid[y]] = y;
  }
  std::vector<int> bound(static_cast<std::size_t>(2 * rows), 0);  // index k + rows
  for (int y = 0; y < rows; ++y) {
    if (nid[y] == pid[y]) continue;
    for (int src = first[nid[y]]; src >= 0; src = next_at[src]) ++bound[src - y + rows];
  }
  Move best;
  int best_gain = 0;
  for (int k = -(rows - 1); k < rows; ++k) {
    if (k == 0) continue;
    const int most = bound[k + rows];
    if (most < 3 || most <= best_gain) continue;
    int run = 0, gain = 0;
    for (int y = 0; y <= rows; ++y) {
      int src = y + k;
      bool ok = y < rows && src >= 0 && src < rows && nid[y] == pid[src];
      if (ok) {
        ++run;
        if (nid[y] != pid[y]) ++gain;
        continue;
      }
      // Worth a scroll only when it saves rewriting at least three rows.
      if (gain >= 3 && gain > best_gain) {
        best = {y - run, run, k};
        best_gain = gain;
      }
      run = gain = 0;
    }
  }
  return best;
}

// One id for each distinct row content across the pictures: equal ids mean equal rows. Rows are
// grouped by hash and compared cell by cell once against the rows of their group, so a screen of
// many like rows (blank ones above all) costs one compare a row, not one a pair.
class RowIds {
 public:
  explicit RowIds(int rows) {
    // The storage of the thread's last table, so a frame allocates (and the allocator gives
    // back to the system) nothing once screens stop growing.
    slots_.swap(spare().slots);
    seen_.swap(spare().seen);
    seen_.clear();
    // A table of hashes at most a quarter full, in one block: a frame allocates no node a row.
    std::size_t size = 16;
    while (size < static_cast<std::size_t>(rows) * 8) size *= 2;
    slots_.assign(size, Slot{});
    seen_.reserve(static_cast<std::size_t>(rows) * 2 + 1);
  }
  ~RowIds() {
    spare().slots.swap(slots_);
    spare().seen.swap(seen_);
  }
  RowIds(const RowIds&) = delete;
  RowIds& operator=(const RowIds&) = delete;
  int of(const CellBuffer& buf, std::uint64_t hash, int y) {
    Slot& slot = find(hash);
    for (int i = slot.head; i >= 0; i = seen_[static_cast<std::size_t>(i)].next) {
      const Seen& s = seen_[static_cast<std::size_t>(i)];
      if (buf.row_equal(*s.buf, y, s.y)) return s.id;
    }
    seen_.push_back({&buf, y, next_id_, slot.head});
    slot.head = static_cast<int>(seen_.size()) - 1;
    return next_id_++;
  }

 private:
  struct Seen {
    const CellBuffer* buf;
    int y, id, next;  // next: the group's previous row in seen_, -1 none
  };
  struct Slot {
    std::uint64_t hash = 0;
    int head = -1;  // the group's last row in seen_; -1: a free slot
  };
  // The slot of `hash`, a free one (to be taken) when it has none yet.
  Slot& find(std::uint64_t hash) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = (hash ^ (hash >> 29)) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.head < 0) {
        s.hash = hash;
        return s;
      }
      if (s.hash == hash) return s;
    }
  }
  struct Storage {
    std::vector<Slot> slots;
    std::vector<Seen> seen;
  };
  static Storage& spare() {
    thread_local Storage storage;
    return storage;
  }
  std::vector<Slot> slots_;
  std::vector<Seen> seen_;
  int next_id_ = 0;
};

// The picture the terminal holds, row by row: a row of the last frame's picture, or a blank row
// (after a full clear, or scrolled in), with its hash and its id (-1 until ids are given). A
// scroll moves these references, not the cells.
struct HeldRow {
  const CellBuffer* buf;
  int y;
  std::uint64_t hash;
  int id;
};

// The block of new rows [top, top+len) was old rows [top+k, top+k+len): scrolls that region of
// the terminal and the held picture with it; the rows scrolled in are `blank`.
void scroll_region(Writer& w, const Move& m, const HeldRow& blank, std::vector<HeldRow>& held) {
  int k = m.k;
  int top = k > 0 ? m.top : m.top + k;
  int bottom = k > 0 ? m.top + m.length + k - 1 : m.top + m.length - 1;
  int n = k > 0 ? k : -k;
  w.begin();
  w.reset_pen();
  w.no_link();
  w.out += "\x1b[";
  append_int(w.out, top + 1);
  w.out += ';';
  append_int(w.out, bottom + 1);
  w.out += "r\x1b[";
  append_int(w.out, n);
  w.out += k > 0 ? 'S' : 'T';
  w.out += "\x1b[r";
  w.unknown_cursor();
  // Shift in place: upwards read rows below before they are overwritten, downwards above.
  for (int i = 0; i <= bottom - top; ++i) {
    int y = k > 0 ? top + i : bottom - i;
    int src = y + k;
    held[y] = src >= top && src <= bottom ? held[src] : blank;
  }
}

// The changed cells of row `y` against row `prev_y` of `prev`: a blank run to the row's end as
// one erase to the end, a long blank run as one erase of its width, everything else cell by cell.
void paint_row(Writer& w, const CellBuffer& prev, int prev_y, const CellBuffer& next, int y) {
  const int cols = next.cols();
  int x = 0;
  while (x < cols) {
    if (prev.at(x, prev_y) == next.at(x, y)) {
      ++x;
      continue;
    }
    if (next.at(x, y).width == 0 && x > 0) --x;  // both halves of a wide glyph together
    w.begin();
    const Cell& c = next.at(x, y);
    if (blank(c)) {
      int end = x;
      while (end < cols && blank(next.at(end, y)) && next.at(end, y).bg == c.bg &&
             next.at(end, y).fg == c.fg)
        ++end;
      if (end == cols) {
        w.move(x, y);
        w.no_link();
        w.pen(c.fg, c.bg, 0);
        w.out += "\x1b[K";
        return;
      }
      if (end - x >= 8) {
        w.move(x, y);
        w.no_link();
        w.pen(c.fg, c.bg, 0);
        w.out += "\x1b[";
        append_int(w.out, end - x);
        w.out += 'X';
        w.unknown_cursor();
        x = end;
        continue;
      }
    }
    w.cell(c, x, y);
    x += std::max<int>(1, c.width);
  }
}

}  // namespace

std::string render_diff(const CellBuffer& prev, const CellBuffer& next,
                        const RenderOptions& options,
                        std::optional<std::pair<int, int>> prev_cursor) {
  std::vector<std::uint64_t> hashes;
  return render_diff(prev, next, options, prev_cursor, hashes);
}

std::string render_diff(const CellBuffer& prev, const CellBuffer& next,
                        const RenderOptions& options,
                        std::optional<std::pair<int, int>> prev_cursor,
                        std::vector<std::uint64_t>& row_hashes) {
  Writer w(options);
  bool full = options.full || prev.cols() != next.cols() || prev.rows() != next.rows();
  const int rows = next.rows();
  // One blank row stands for every blank row the terminal holds, sparing a whole buffer.
  const CellBuffer blank(next.cols(), 1);
  const std::uint64_t blank_hash = blank.row_hash(0);
  const bool carried = !full && row_hashes.size() == static_cast<std::size_t>(rows);
  std::vector<HeldRow> held(rows);
  std::vector<std::uint64_t> nh(rows);
  for (int y = 0; y < rows; ++y) {
    held[y] = full ? HeldRow{&blank, 0, blank_hash, -1}
                   : HeldRow{&prev, y, carried ? row_hashes[y] : prev.row_hash(y), -1};
    nh[y] = next.row_hash(y);
  }
  if (full) {
    w.begin();
    w.reset_pen();
    w.out += "\x1b[2J";
    prev_cursor.reset();
  }
  // With ids, a row is unchanged when the held row has the new row's id; the rows were compared
  // once, in finding the ids.
  std::vector<int> nid;
  if (!full && rows >= 4) {
    RowIds ids(rows);
    std::vector<int> pid(rows);
    nid.resize(rows);
    for (int y = 0; y < rows; ++y) pid[y] = held[y].id = ids.of(prev, held[y].hash, y);
    for (int y = 0; y < rows; ++y) nid[y] = ids.of(next, nh[y], y);
    Move m = find_scroll(pid, nid);
    if (m.length >= 3)
      scroll_region(w, m, HeldRow{&blank, 0, blank_hash, ids.of(blank, blank_hash, 0)}, held);
  }
  for (int y = 0; y < rows; ++y) {
    const HeldRow& h = held[y];
    const bool same =
        nid.empty() ? h.hash == nh[y] && h.buf->row_equal(next, h.y, y) : h.id == nid[y];
    if (!same) paint_row(w, *h.buf, h.y, next, y);
  }
  w.end(prev_cursor);
  row_hashes = std::move(nh);
  return std::move(w.out);
}

}  // namespace velkor::platform::tui
