// The scrolling log: entries kept as styled text or parsed Markdown, wrapped for the current width,
// following the newest row unless scrolled away; only the rows in view and a page around them
// are laid out.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <zlib.h>

#include "platform/text/text.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

namespace {
// One slice of the re-count: long enough to get on, short enough that a key, or each chunk of a
// large frame's write, waits for it unnoticed.
constexpr auto SLICE = std::chrono::microseconds(500);

// A span as a record keeps it: offsets in code points, its link's bytes after the spans.
struct PackedSpan {
  std::uint32_t start = 0, end = 0;
  std::uint32_t link_at = 0, link_size = 0;  // in the record's links
  Color fg, bg;
  std::uint8_t set = 0;  // HAS_* bits
  std::uint8_t attrs_set = 0, attrs = 0;
  static constexpr std::uint8_t HAS_FG = 1, HAS_BG = 2, HAS_LINK = 4;
};
// A record: this header, its spans, their links, then the text in UTF-8 (a code point that is
// not a character comes back as U+FFFD, as it is shown). Read and written with memcpy: records
// lie at any offset of a chunk.
struct RecordHeader {
  std::uint32_t span_count = 0, links_size = 0, text_size = 0;
};

// A chunk is packed once the next record would take it past this; a larger record fills a
// chunk alone. Lines of a job's progress pack to a fifth or less.
constexpr std::size_t CHUNK_TEXT = 32 * 1024;
// A chunk larger than this (one huge entry) stays as it is: packing it would hold up the loop.
constexpr std::size_t LARGEST_PACKED = 1024 * 1024;
// A record after the first of its chunk starts below CHUNK_TEXT: its offset fits 16 bits.
static_assert(CHUNK_TEXT <= UINT16_MAX);
// The widest width an entry keeps its count for.
constexpr int WIDEST_COUNTED = UINT16_MAX - 1;
// Generations wrap at 31 bits, the width of an entry's field.
constexpr std::uint32_t GENERATIONS = 1u << 31;

// Posts `slice` to the loop unless it is posted already (`posted`); it does not run once
// `alive` is false (its log is gone).
template <class F>
void post_once(const std::shared_ptr<bool>& alive, bool& posted, F slice) {
  if (posted) return;
  posted = true;
  boost::asio::post(runtime::loop(), [alive, &posted, slice] {
    if (!*alive) return;
    posted = false;
    slice();
  });
}

// A frame still being written goes first: a slice now would hold back its last bytes, which the
// terminal takes in pieces between the loop's other work. True when the slice is put off until
// the frame is out, when `resume` runs; `waiting` keeps one such resumption at a time.
template <class F>
bool put_off_for_frame(App* app, const std::shared_ptr<bool>& alive, bool& waiting, F resume) {
  if (waiting) return true;
  if (app == nullptr || !app->writing_frame()) return false;
  waiting = true;
  app->after_frame_written([alive, &waiting, resume] {
    if (!*alive) return;
    waiting = false;
    resume();
  });
  return true;
}

template <class T>
T read_at(const std::string& bytes, std::size_t at) {
  T out;
  std::memcpy(&out, bytes.data() + at, sizeof(T));
  return out;
}
template <class T>
void append_bytes(std::string& bytes, const T& value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
}
}  // namespace

// The texts of the entries, in order, in chunks: the newest open, the others packed with zlib
// (kept as they are where packing does not pay). One unpacked chunk is kept for reading.
struct Log::Store {
  struct Chunk {
    std::string bytes;
    std::size_t text_size = 0;  // unpacked
    bool packed = false;
    std::size_t live = 0;  // entries whose record lies here
  };
  std::deque<Chunk> chunks;
  std::uint32_t first = 0;                      // absolute number of chunks.front(), modulo 2^32
  mutable std::optional<std::uint32_t> cached;  // the chunk `unpacked` holds
  mutable std::string unpacked;
  std::string scratch;  // packing's output

  Chunk& chunk(std::uint32_t number) { return chunks[static_cast<std::uint32_t>(number - first)]; }
  const Chunk& chunk(std::uint32_t number) const {
    return chunks[static_cast<std::uint32_t>(number - first)];
  }

  struct Place {
    std::uint32_t chunk;
    std::uint16_t offset;
  };

  static void append_record(std::string& bytes, const RecordHeader& h, const StyledText& text,
                            const std::string& utf8) {
    append_bytes(bytes, h);
    std::uint32_t link_at = 0;
    for (const Span& sp : text.spans()) {
      PackedSpan ps;
      ps.start = static_cast<std::uint32_t>(std::min<std::size_t>(sp.start, UINT32_MAX));
      ps.end = static_cast<std::uint32_t>(std::min<std::size_t>(sp.end, UINT32_MAX));
      if (sp.style.fg) ps.fg = *sp.style.fg, ps.set |= PackedSpan::HAS_FG;
      if (sp.style.bg) ps.bg = *sp.style.bg, ps.set |= PackedSpan::HAS_BG;
      ps.attrs_set = sp.style.attrs_set;
      ps.attrs = sp.style.attrs;
      if (sp.style.link) {
        ps.set |= PackedSpan::HAS_LINK;
        ps.link_at = link_at;
        ps.link_size = static_cast<std::uint32_t>(sp.style.link->size());
        link_at += ps.link_size;
      }
      append_bytes(bytes, ps);
    }
    for (const Span& sp : text.spans())
      if (sp.style.link) bytes += *sp.style.link;
    bytes += utf8;
  }
  // Appends one record; returns where it lies.
  Place add(const StyledText& text) {
    const std::string utf8 = text::encode_utf8(text.code_points());
    std::size_t all_links = 0;
    for (const Span& sp : text.spans())
      if (sp.style.link) all_links += sp.style.link->size();
    RecordHeader h;
    if (text.spans().size() > UINT32_MAX || all_links > UINT32_MAX || utf8.size() > UINT32_MAX ||
        text.length() > UINT32_MAX)
      throw std::length_error("a log line is too long");
    h.span_count = static_cast<std::uint32_t>(text.spans().size());
    h.links_size = static_cast<std::uint32_t>(all_links);
    h.text_size = static_cast<std::uint32_t>(utf8.size());
    const std::size_t size =
        sizeof(RecordHeader) + h.span_count * sizeof(PackedSpan) + h.links_size + h.text_size;
    if (chunks.empty() ||
        (chunks.back().text_size > 0 && chunks.back().text_size + size > CHUNK_TEXT)) {
      std::string spare = chunks.empty() ? std::string() : pack(chunks.back());
      chunks.emplace_back().bytes = std::move(spare);
    }
    Chunk& c = chunks.back();
    if (c.bytes.capacity() < CHUNK_TEXT && size <= CHUNK_TEXT) c.bytes.reserve(CHUNK_TEXT);
    const auto offset = static_cast<std::uint16_t>(c.text_size);  // 0 for a chunk's only record
    try {
      append_record(c.bytes, h, text, utf8);
    } catch (...) {
      c.bytes.resize(c.text_size);  // no part of a record stays behind
      throw;
    }
    c.text_size = c.bytes.size();
    ++c.live;
    return {static_cast<std::uint32_t>(first + chunks.size() - 1), offset};
  }

  // Packs a full chunk when that makes it smaller, into one block of exactly its size; the text's
  // buffer is handed back for the next chunk. Packing goes through a buffer kept for it, so a
  // long log leaves no trail of freed buffers among its blocks.
  std::string pack(Chunk& c) {
    if (c.text_size <= LARGEST_PACKED) {
      uLongf packed_size = ::compressBound(static_cast<uLong>(c.text_size));
      std::string large;
      std::string& out = packed_size <= ::compressBound(CHUNK_TEXT) ? scratch : large;
      if (out.size() < packed_size) out.resize(packed_size);
      if (::compress2(reinterpret_cast<Bytef*>(out.data()), &packed_size,
                      reinterpret_cast<const Bytef*>(c.bytes.data()),
                      static_cast<uLong>(c.text_size), Z_BEST_SPEED) == Z_OK &&
          packed_size < c.text_size) {
        std::string text = std::exchange(c.bytes, std::string(out.data(), packed_size));
        c.packed = true;
        text.clear();
        return text;
      }
    }
    c.bytes.shrink_to_fit();
    return {};
  }

  // The unpacked text of a chunk, valid until the next call.
  const std::string& text_of_chunk(std::uint32_t number) const {
    const Chunk& c = chunk(number);
    if (!c.packed) return c.bytes;
    if (cached != number) {
      cached.reset();
      unpacked.resize(c.text_size);
      uLongf size = static_cast<uLongf>(c.text_size);
      if (::uncompress(reinterpret_cast<Bytef*>(unpacked.data()), &size,
                       reinterpret_cast<const Bytef*>(c.bytes.data()),
                       static_cast<uLong>(c.bytes.size())) != Z_OK ||
          size != c.text_size)
        throw std::logic_error("a packed chunk of the log could not be read back");
      cached = number;
    }
    return unpacked;
  }

  StyledText text(std::uint32_t number, std::size_t offset) const {
    const std::string& bytes = text_of_chunk(number);
    const auto h = read_at<RecordHeader>(bytes, offset);
    const std::size_t spans_at = offset + sizeof(RecordHeader);
    const std::size_t links_at = spans_at + h.span_count * sizeof(PackedSpan);
    const std::size_t text_at = links_at + h.links_size;
    std::vector<Span> out;
    out.reserve(h.span_count);
    for (std::size_t i = 0; i < h.span_count; ++i) {
      const auto ps = read_at<PackedSpan>(bytes, spans_at + i * sizeof(PackedSpan));
      Span& sp = out.emplace_back();
      sp.start = ps.start;
      sp.end = ps.end;
      if (ps.set & PackedSpan::HAS_FG) sp.style.fg = ps.fg;
      if (ps.set & PackedSpan::HAS_BG) sp.style.bg = ps.bg;
      sp.style.attrs_set = ps.attrs_set;
      sp.style.attrs = ps.attrs;
      if (ps.set & PackedSpan::HAS_LINK)
        sp.style.link.emplace(bytes, links_at + ps.link_at, ps.link_size);
    }
    return StyledText(text::decode_utf8(std::string_view(bytes).substr(text_at, h.text_size)),
                      std::move(out));
  }

  // One entry of chunk `number` is gone; chunks at the front that hold none go too (the open
  // one stays).
  void drop(std::uint32_t number) {
    --chunk(number).live;
    while (chunks.size() > 1 && chunks.front().live == 0) {
      if (cached == first) cached.reset();
      chunks.pop_front();
      ++first;
    }
  }

  void clear() {
    first = static_cast<std::uint32_t>(first + chunks.size());
    chunks.clear();
    cached.reset();
    unpacked = std::string();
    scratch = std::string();
  }
};

Log::Log(std::string id) : Widget(std::move(id)), store_(std::make_unique<Store>()) {}
Log::~Log() {
  *alive_ = false;
}

StyledText Log::text_of(const Entry& e) const {
  return store_->text(e.chunk, e.offset);
}

const Markdown& Log::markdown_of(std::size_t index) const {
  return *markdowns_.at(index);
}

void Log::write(const StyledText& text) {
  runtime::assert_on_loop_thread();
  const Store::Place at = store_->add(text);
  Entry e;
  e.chunk = at.chunk;
  e.offset = at.offset;
  append(e);
}

void Log::write_markdown(std::string_view markdown) {
  runtime::assert_on_loop_thread();
  auto parsed = std::make_unique<Markdown>(markdown);
  markdowns_.emplace(first_index_ + entries_.size(), std::move(parsed));
  Entry e;
  e.markdown = true;
  append(e);
}

void Log::append(Entry e) {
  if (!follow_) unseen_ = true;
  entries_.push_back(e);
  ++uncounted_;
  trim();
  schedule_slice();
  refresh();
}

// Keeps at most max_entries entries, the oldest going first.
void Log::trim() {
  while (entries_.size() > max_entries_) {
    const Entry& e = entries_.front();
    if (e.count_gen == count_gen_)
      total_rows_ -= e.count;
    else
      --uncounted_;
    if (e.markdown)
      markdowns_.erase(first_index_);
    else
      store_->drop(e.chunk);
    if (auto it = laid_.find(first_index_); it != laid_.end()) {
      recycle(it->second.rows);
      laid_.erase(it);
    }
    entries_.pop_front();
    ++first_index_;
  }
  if (anchor_entry_ < first_index_) {
    anchor_entry_ = first_index_;
    anchor_row_ = 0;
  }
}

void Log::clear() {
  runtime::assert_on_loop_thread();
  first_index_ += entries_.size();
  entries_.clear();
  store_->clear();
  markdowns_.clear();
  laid_.clear();
  spare_rows_ = {};
  window_first_ = window_end_ = first_index_;
  total_rows_ = 0;
  uncounted_ = 0;
  set_auto_scroll(true);
  anchor_entry_ = first_index_;
  anchor_row_ = 0;
  refresh();
}

// ---- row counting ----

// Every count goes through here, so the running total always matches the entries' counts.
void Log::set_count(Entry& e, int width, std::size_t n) const {
  if (e.count_gen == count_gen_) {
    total_rows_ -= e.count;
    ++uncounted_;
  }
  e.count = static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
  e.count_width = static_cast<std::uint16_t>(width <= WIDEST_COUNTED ? width : 0);
  e.count_gen = 0;
  if (width == count_width_) {
    e.count_gen = count_gen_;
    total_rows_ += e.count;
    --uncounted_;
  }
}

void Log::count_at(int width) {
  if (width == count_width_) return;
  count_width_ = width;
  if (++count_gen_ == GENERATIONS) {
    // 0 means "no generation": after the wrap no entry may keep an old one.
    count_gen_ = 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].count_gen = 0;
  }
  total_rows_ = 0;
  uncounted_ = entries_.size();
  recount_next_ = first_index_;
  schedule_slice();
}

std::size_t Log::total_rows() const {
  std::size_t counted = entries_.size() - uncounted_;
  if (uncounted_ == 0 || counted == 0) return total_rows_ + uncounted_;
  // Entries not yet counted are taken at the average of those that are.
  return total_rows_ + (total_rows_ * uncounted_ + counted / 2) / counted;
}

void Log::schedule_slice() {
  if (uncounted_ == 0 || count_width_ < 0) return;
  post_once(alive_, slice_posted_, [this] { count_slice(); });
}

// Counts entries for one slice of time, then yields to the loop so that keys and frames go first.
void Log::count_slice() {
  if (count_width_ < 0) return;
  if (put_off_for_frame(app(), alive_, count_waits_, [this] { schedule_slice(); })) return;
  auto until = std::chrono::steady_clock::now() + SLICE;
  std::size_t end = first_index_ + entries_.size();
  std::size_t i = std::max(recount_next_, first_index_);
  bool wrapped = false;
  while (uncounted_ > 0) {
    if (i >= end) {
      // Entries counted at another width behind the cursor: one more pass finds them.
      if (wrapped) break;
      wrapped = true;
      i = first_index_;
      continue;
    }
    if (entries_[i - first_index_].count_gen != count_gen_) row_count(i, count_width_);
    ++i;
    if ((i & 15) == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  recount_next_ = i;
  if (uncounted_ > 0) {
    schedule_slice();
  } else if (has_scroll_bar()) {
    refresh();  // the thumb now stands on the exact total
  }
}

void Log::set_max_entries(std::size_t n) {
  max_entries_ = std::max<std::size_t>(1, n);
  trim();
  refresh();
}

const std::vector<LaidRow>& Log::rows_of(std::size_t index, int width) const {
  Entry& e = entries_[index - first_index_];
  Laid& laid = laid_[index];
  if (laid.width != width) {
    recycle(laid.rows);
    if (e.markdown)
      laid.rows = markdown_of(index).layout(width);
    else
      wrap(text_of(e), width, laid.rows, spare_rows_);
    laid.width = width;
    set_count(e, width, laid.rows.size());
  }
  return laid.rows;
}

std::size_t Log::row_count(std::size_t index, int width) const {
  Entry& e = entries_[index - first_index_];
  if (e.count_width != width) {
    set_count(e, width, laid_count(index, width));
  } else if (width == count_width_ && e.count_gen != count_gen_) {
    set_count(e, width, e.count);  // counted at this width before the generation began
  }
  return e.count;
}

void Log::view(int width, int height, std::vector<const LaidRow*>& out, Shown* shown) const {
  out.clear();
  if (shown) *shown = {};
  if (entries_.empty() || height <= 0) return;
  std::size_t end = first_index_ + entries_.size();
  std::size_t first = end, last = end;
  if (follow_) {
    for (std::size_t i = end; i-- > first_index_ && static_cast<int>(out.size()) < height;) {
      first = i;
      const auto& rows = rows_of(i, width);
      for (std::size_t r = rows.size(); r-- > 0 && static_cast<int>(out.size()) < height;)
        out.push_back(&rows[r]);
    }
    std::reverse(out.begin(), out.end());
  } else {
    std::size_t row = anchor_row_;
    first = std::max(anchor_entry_, first_index_);
    last = first;
    for (std::size_t i = first; i < end && static_cast<int>(out.size()) < height; ++i) {
      last = i + 1;
      const auto& rows = rows_of(i, width);
      for (std::size_t r = std::min(row, rows.size());
           r < rows.size() && static_cast<int>(out.size()) < height; ++r)
        out.push_back(&rows[r]);
      row = 0;
    }
  }
  if (shown) *shown = {first, last};
}

void Log::recycle(std::vector<LaidRow>& rows) const {
  // A page: what a page scrolled lets go of is what the next one lays out; rows past that are
  // freed, so the spare rows never hold more than a page of cells.
  const std::size_t keep = static_cast<std::size_t>(std::max(1, last_height_)) + 16;
  for (LaidRow& r : rows) {
    if (spare_rows_.size() >= keep) break;
    spare_rows_.push_back(std::move(r));
  }
  rows.clear();
}

void Log::keep_window(const Shown& shown) {
  const int width = last_width_;
  const std::size_t page = static_cast<std::size_t>(std::max(1, last_height_));
  const std::size_t end = first_index_ + entries_.size();
  std::size_t first = std::max(shown.first, first_index_);
  std::size_t last = std::max(first, std::min(shown.end, end));
  for (std::size_t rows = 0; first > first_index_ && rows < page;)
    rows += row_count(--first, width);
  for (std::size_t rows = 0; last < end && rows < page;) rows += row_count(last++, width);
  window_first_ = first;
  window_end_ = last;
  // Rows that left the window are let go between events too, not in the frame.
  std::size_t kept = 0;
  for (const auto& [index, laid] : laid_)
    kept += index >= first && index < last && laid.width == width ? 1 : 0;
  if (kept < last - first || kept < laid_.size()) schedule_layout();
}

void Log::schedule_layout() {
  post_once(alive_, layout_posted_, [this] { layout_slice(); });
}

// Lets go of the rows of entries outside the window, then lays out the window's entries that
// are not, for one slice of time, and yields to the loop.
void Log::layout_slice() {
  if (put_off_for_frame(app(), alive_, layout_waits_, [this] { schedule_layout(); })) return;
  const auto until = std::chrono::steady_clock::now() + SLICE;
  for (auto it = laid_.begin(); it != laid_.end();) {
    if (it->first >= window_first_ && it->first < window_end_) {
      ++it;
      continue;
    }
    recycle(it->second.rows);
    it = laid_.erase(it);
  }
  const std::size_t end = std::min(window_end_, first_index_ + entries_.size());
  for (std::size_t i = std::max(window_first_, first_index_); i < end; ++i) {
    if (auto it = laid_.find(i); it != laid_.end() && it->second.width == last_width_) continue;
    rows_of(i, last_width_);
    if (std::chrono::steady_clock::now() >= until) {
      schedule_layout();
      return;
    }
  }
}

bool Log::scroll_by(int delta) {
  if (entries_.empty() || delta == 0) return false;
  const int width = std::max(1, last_width_), height = std::max(1, last_height_);
  std::size_t end = first_index_ + entries_.size();
  // The current top position as (entry, row).
  std::size_t te = anchor_entry_, tr = anchor_row_;
  if (follow_) {
    int need = height;
    te = end - 1;
    tr = 0;
    for (std::size_t i = end; i-- > first_index_;) {
      int n = static_cast<int>(row_count(i, width));
      te = i;
      if (n >= need) {
        tr = static_cast<std::size_t>(n - need);
        need = 0;
        break;
      }
      need -= n;
      tr = 0;
    }
    if (need > 0) return false;  // everything fits: nothing to scroll
  }
  if (delta < 0) {
    std::size_t back = static_cast<std::size_t>(-delta);
    while (back > 0) {
      if (tr >= back) {
        tr -= back;
        back = 0;
      } else if (te > first_index_) {
        back -= tr + 1;
        --te;
        tr = row_count(te, width) - 1;
        if (row_count(te, width) == 0) tr = 0;
      } else {
        tr = 0;
        back = 0;
      }
    }
    follow_ = false;
  } else {
    std::size_t fwd = static_cast<std::size_t>(delta);
    while (fwd > 0 && te < end) {
      std::size_t n = row_count(te, width);
      if (tr + fwd < n) {
        tr += fwd;
        fwd = 0;
      } else {
        fwd -= n - tr;
        ++te;
        tr = 0;
      }
    }
    // Reaching the end turns following back on.
    int left = 0;
    for (std::size_t i = te; i < end && left < height + 1; ++i)
      left += static_cast<int>(row_count(i, width)) - (i == te ? static_cast<int>(tr) : 0);
    if (left <= height) set_auto_scroll(true);
  }
  anchor_entry_ = std::min(te, end - 1);
  anchor_row_ = tr;
  refresh();
  return true;
}

bool Log::scroll_pages(int pages) {
  return scroll_by(pages * std::max(1, last_height_));
}

void Log::scroll_to_end() {
  runtime::assert_on_loop_thread();
  if (follow_) return;
  set_auto_scroll(true);
  refresh();
}

int Log::content_height(int content_width) {
  int width = std::max(1, content_width);
  std::size_t total = 0;
  if (width == count_width_) {
    total = total_rows();
  } else {
    for (std::size_t i = first_index_; i < first_index_ + entries_.size(); ++i)
      total += measure(i, width);
  }
  return static_cast<int>(std::min<std::size_t>(total, 1 << 20));
}

// Measured without storing: the stored counts stay at the width the rows are laid out at.
std::size_t Log::measure(std::size_t index, int width) const {
  const Entry& e = entries_[index - first_index_];
  if (e.count_width == width) return e.count;
  return laid_count(index, width);
}

// The rows of an entry at `width`, counted without keeping them.
std::size_t Log::laid_count(std::size_t index, int width) const {
  const Entry& e = entries_[index - first_index_];
  return e.markdown ? markdown_of(index).layout(width).size()
                    : wrapped_row_count(text_of(e), width);
}

// Counts from the newest entry only until the view is full, whatever the log's length.
bool Log::overflows(int content_width, int view_height) {
  int width = std::max(1, content_width);
  std::size_t rows = 0;
  for (std::size_t i = first_index_ + entries_.size(); i-- > first_index_;) {
    rows += measure(i, width);
    if (rows > static_cast<std::size_t>(std::max(0, view_height))) return true;
  }
  return false;
}

Widget::ScrollState Log::scroll_state(int content_width) {
  int width = std::max(1, content_width);
  count_at(width);
  std::size_t total = total_rows();
  std::size_t height = static_cast<std::size_t>(std::max(0, last_height_));
  if (follow_ || entries_.empty()) return {total, total > height ? total - height : 0};
  // Rows above the anchor: counted entries as counted, the others at the running average.
  std::size_t counted = entries_.size() - uncounted_;
  std::size_t avg = counted ? std::max<std::size_t>(1, total_rows_ / counted) : 1;
  std::size_t top = anchor_row_;
  for (std::size_t i = first_index_; i < anchor_entry_; ++i) {
    const Entry& e = entries_[i - first_index_];
    top += e.count_gen == count_gen_ ? e.count : avg;
  }
  return {std::max(total, top + height), top};
}

namespace {
std::string row_text(const LaidRow& row) {
  std::string s;
  for (const auto& c : row) s += c.glyph;
  return s;
}
}  // namespace

std::vector<std::string> Log::visible_rows() const {
  std::vector<std::string> out;
  std::vector<const LaidRow*> rows;
  view(std::max(1, last_width_), last_height_, rows);
  for (const auto* row : rows) out.push_back(row_text(*row));
  if (shows_unseen_marker() && last_height_ > 0) {
    out.resize(static_cast<std::size_t>(last_height_));
    out.back() = marker_.plain();
  }
  return out;
}

std::vector<std::string> Log::last_entry_lines(int markdown_width) const {
  std::vector<std::string> out;
  if (entries_.empty()) return out;
  const std::size_t last = first_index_ + entries_.size() - 1;
  const Entry& e = entries_.back();
  // Wide enough that no text line of a real entry wraps; the cache of the pane stays untouched.
  constexpr int UNWRAPPED = 1 << 24;
  for (const auto& row : e.markdown ? markdown_of(last).layout(std::max(1, markdown_width))
                                    : wrap(text_of(e), UNWRAPPED)) {
    std::string s = row_text(row);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    out.push_back(std::move(s));
  }
  return out;
}

void Log::paint(Canvas& canvas) {
  Region cr = content_region();
  last_width_ = std::max(1, cr.width);
  last_height_ = std::max(0, cr.height);
  // The rows in view are laid out now; the rest of the log is re-counted in slices.
  count_at(last_width_);
  Shown shown;
  view(last_width_, last_height_, in_view_, &shown);
  for (std::size_t i = 0; i < in_view_.size(); ++i)
    canvas.put_row(cr.x, cr.y + static_cast<int>(i), *in_view_[i], canvas.fg, canvas.bg, cr.width);
  if (shows_unseen_marker() && last_height_ > 0) {
    const int y = cr.y + last_height_ - 1;
    canvas.fill({cr.x, y, cr.width, 1}, canvas.bg);
    const std::vector<LaidRow> marker = wrap(marker_, last_width_);
    if (!marker.empty()) canvas.put_row(cr.x, y, marker.front(), canvas.fg, canvas.bg, cr.width);
  }
  keep_window(shown);
}

}  // namespace velkor::platform::tui
