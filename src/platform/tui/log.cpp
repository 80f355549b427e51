// The scrolling log: entries kept as styled text or parsed Markdown, wrapped for the current width,
// following the newest row unless scrolled away; only rows in view are laid out.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <span>
#include <stdexcept>

#include "platform/text/text.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

namespace {
// One slice of the re-count: long enough to get on, short enough that a key, or each chunk of a
// large frame's write, waits for it unnoticed.
constexpr auto SLICE = std::chrono::microseconds(500);
}  // namespace

namespace {
// A span as the log keeps it: a line per file of a long job is one span, and a Span with its
// optional link string is three times the size. A link, rare, lies in the entry's block.
struct PackedSpan {
  std::size_t start = 0, end = 0;
  std::uint32_t link_at = 0, link_size = 0;  // in the block's links
  Color fg, bg;
  std::uint8_t set = 0;  // HAS_* bits
  std::uint8_t attrs_set = 0, attrs = 0;
  static constexpr std::uint8_t HAS_FG = 1, HAS_BG = 2, HAS_LINK = 4;
};
}  // namespace

struct Log::Entry {
  // A text entry is one block from the log's pool: its spans, their links, then its text in
  // UTF-8 (a code point that is not a character comes back as U+FFFD, as it is shown).
  std::byte* block = nullptr;
  std::size_t text_size = 0;
  std::uint32_t span_count = 0, links_size = 0;
  std::unique_ptr<Markdown> markdown;
  int count_width = -1;
  int rows_width = -1;
  std::size_t count = 0;
  std::uint64_t count_gen = 0;  // the generation whose total holds `count`; 0 none
  std::vector<LaidRow> rows;

  std::size_t block_size() const {
    return span_count * sizeof(PackedSpan) + links_size + text_size;
  }
  const PackedSpan* spans() const { return reinterpret_cast<const PackedSpan*>(block); }
  const char* links() const {
    return reinterpret_cast<const char*>(block) + span_count * sizeof(PackedSpan);
  }
  std::string_view utf8() const { return {links() + links_size, text_size}; }

  void store(std::pmr::memory_resource& pool, const StyledText& text) {
    const std::string utf8 = text::encode_utf8(text.code_points());
    std::size_t all_links = 0;
    for (const Span& sp : text.spans())
      if (sp.style.link) all_links += sp.style.link->size();
    if (text.spans().size() > UINT32_MAX || all_links > UINT32_MAX)
      throw std::length_error("a log line's spans are too long");
    span_count = static_cast<std::uint32_t>(text.spans().size());
    links_size = static_cast<std::uint32_t>(all_links);
    text_size = utf8.size();
    if (block_size() == 0) return;
    block = static_cast<std::byte*>(pool.allocate(block_size(), alignof(PackedSpan)));
    auto* packed = reinterpret_cast<PackedSpan*>(block);
    char* link_out = reinterpret_cast<char*>(block) + span_count * sizeof(PackedSpan);
    std::uint32_t link_at = 0;
    for (const Span& sp : text.spans()) {
      PackedSpan ps;
      ps.start = sp.start;
      ps.end = sp.end;
      if (sp.style.fg) ps.fg = *sp.style.fg, ps.set |= PackedSpan::HAS_FG;
      if (sp.style.bg) ps.bg = *sp.style.bg, ps.set |= PackedSpan::HAS_BG;
      ps.attrs_set = sp.style.attrs_set;
      ps.attrs = sp.style.attrs;
      if (sp.style.link) {
        ps.set |= PackedSpan::HAS_LINK;
        ps.link_at = link_at;
        ps.link_size = static_cast<std::uint32_t>(sp.style.link->size());
        std::copy(sp.style.link->begin(), sp.style.link->end(), link_out + link_at);
        link_at += ps.link_size;
      }
      new (packed++) PackedSpan(ps);
    }
    std::copy(utf8.begin(), utf8.end(), link_out + links_size);
  }

  void release(std::pmr::memory_resource& pool) {
    if (block) pool.deallocate(block, block_size(), alignof(PackedSpan));
    block = nullptr;
  }

  StyledText text() const {
    std::vector<Span> out;
    out.reserve(span_count);
    for (const PackedSpan& ps : std::span(spans(), span_count)) {
      Span& sp = out.emplace_back();
      sp.start = ps.start;
      sp.end = ps.end;
      if (ps.set & PackedSpan::HAS_FG) sp.style.fg = ps.fg;
      if (ps.set & PackedSpan::HAS_BG) sp.style.bg = ps.bg;
      sp.style.attrs_set = ps.attrs_set;
      sp.style.attrs = ps.attrs;
      if (ps.set & PackedSpan::HAS_LINK) sp.style.link.emplace(links() + ps.link_at, ps.link_size);
    }
    return StyledText(text::decode_utf8(utf8()), std::move(out));
  }
};

void Log::EntryDelete::operator()(Entry* e) const {
  e->release(*pool);
  std::pmr::polymorphic_allocator<Entry>(pool).delete_object(e);
}

Log::Log(std::string id)
    : Widget(std::move(id)),
      // Chunks of at most 256 blocks: the default doubles them without bound, and the last one
      // of a long log was mostly empty.
      pool_(std::make_unique<std::pmr::unsynchronized_pool_resource>(
          std::pmr::pool_options{.max_blocks_per_chunk = 256, .largest_required_pool_block = 0})) {}
Log::~Log() {
  *alive_ = false;
}

Log::EntryPtr Log::new_entry() {
  std::pmr::polymorphic_allocator<Entry> alloc(pool_.get());
  return EntryPtr(alloc.new_object<Entry>(), EntryDelete{pool_.get()});
}

void Log::write(const StyledText& text) {
  runtime::assert_on_loop_thread();
  auto e = new_entry();
  e->store(*pool_, text);
  append(std::move(e));
}

void Log::write_markdown(std::string_view markdown) {
  runtime::assert_on_loop_thread();
  auto e = new_entry();
  e->markdown = std::make_unique<Markdown>(markdown);
  append(std::move(e));
}

void Log::append(EntryPtr e) {
  entries_.push_back(std::move(e));
  ++uncounted_;
  trim();
  schedule_slice();
  refresh();
}

// Keeps at most max_entries entries, the oldest going first.
void Log::trim() {
  while (entries_.size() > max_entries_) {
    const Entry& e = *entries_.front();
    if (e.count_gen == count_gen_)
      total_rows_ -= e.count;
    else
      --uncounted_;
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
  pool_->release();
  total_rows_ = 0;
  uncounted_ = 0;
  follow_ = true;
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
  e.count = n;
  e.count_width = width;
  e.count_gen = 0;
  if (width == count_width_) {
    e.count_gen = count_gen_;
    total_rows_ += n;
    --uncounted_;
  }
}

void Log::count_at(int width) {
  if (width == count_width_) return;
  count_width_ = width;
  ++count_gen_;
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
  if (slice_posted_ || uncounted_ == 0 || count_width_ < 0) return;
  slice_posted_ = true;
  auto alive = alive_;
  boost::asio::post(runtime::loop(), [this, alive] {
    if (!*alive) return;
    slice_posted_ = false;
    count_slice();
  });
}

// Counts entries for one slice of time, then yields to the loop so that keys and frames go first.
void Log::count_slice() {
  if (count_width_ < 0) return;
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
    if (entries_[i - first_index_]->count_gen != count_gen_) row_count(i, count_width_);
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
  Entry& e = *entries_[index - first_index_];
  if (e.rows_width != width) {
    e.rows = e.markdown ? e.markdown->layout(width) : wrap(e.text(), width);
    e.rows_width = width;
    cached_.push_back(index);
    set_count(e, width, e.rows.size());
  }
  return e.rows;
}

std::size_t Log::row_count(std::size_t index, int width) const {
  Entry& e = *entries_[index - first_index_];
  if (e.count_width != width) {
    set_count(e, width,
              e.markdown ? e.markdown->layout(width).size() : wrapped_row_count(e.text(), width));
  } else if (width == count_width_ && e.count_gen != count_gen_) {
    set_count(e, width, e.count);  // counted at this width before the generation began
  }
  return e.count;
}

std::vector<const LaidRow*> Log::view(int width, int height) const {
  std::vector<const LaidRow*> out;
  if (entries_.empty() || height <= 0) return out;
  std::size_t end = first_index_ + entries_.size();
  if (follow_) {
    for (std::size_t i = end; i-- > first_index_ && static_cast<int>(out.size()) < height;) {
      const auto& rows = rows_of(i, width);
      for (std::size_t r = rows.size(); r-- > 0 && static_cast<int>(out.size()) < height;)
        out.push_back(&rows[r]);
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
  std::size_t row = anchor_row_;
  for (std::size_t i = std::max(anchor_entry_, first_index_);
       i < end && static_cast<int>(out.size()) < height; ++i) {
    const auto& rows = rows_of(i, width);
    for (std::size_t r = std::min(row, rows.size());
         r < rows.size() && static_cast<int>(out.size()) < height; ++r)
      out.push_back(&rows[r]);
    row = 0;
  }
  return out;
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
    if (left <= height) follow_ = true;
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
  follow_ = true;
  refresh();
}

int Log::content_height(int content_width) {
  int width = std::max(1, content_width);
  std::size_t total = 0;
  if (width == count_width_) {
    total = total_rows();
  } else {
    for (const auto& e : entries_) total += measure(*e, width);
  }
  return static_cast<int>(std::min<std::size_t>(total, 1 << 20));
}

// Measured without storing: the stored counts stay at the width the rows are laid out at.
std::size_t Log::measure(const Entry& e, int width) const {
  if (e.count_width == width) return e.count;
  return e.markdown ? e.markdown->layout(width).size() : wrapped_row_count(e.text(), width);
}

// Counts from the newest entry only until the view is full, whatever the log's length.
bool Log::overflows(int content_width, int view_height) {
  int width = std::max(1, content_width);
  std::size_t rows = 0;
  for (std::size_t i = first_index_ + entries_.size(); i-- > first_index_;) {
    rows += measure(*entries_[i - first_index_], width);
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
    const Entry& e = *entries_[i - first_index_];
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
  for (const auto* row : view(std::max(1, last_width_), last_height_))
    out.push_back(row_text(*row));
  return out;
}

std::vector<std::string> Log::last_entry_lines(int markdown_width) const {
  std::vector<std::string> out;
  if (entries_.empty()) return out;
  const Entry& e = *entries_.back();
  // Wide enough that no text line of a real entry wraps; the cache of the pane stays untouched.
  constexpr int UNWRAPPED = 1 << 24;
  for (const auto& row :
       e.markdown ? e.markdown->layout(std::max(1, markdown_width)) : wrap(e.text(), UNWRAPPED)) {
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
  auto rows = view(last_width_, last_height_);
  for (std::size_t i = 0; i < rows.size(); ++i)
    canvas.put_row(cr.x, cr.y + static_cast<int>(i), *rows[i], canvas.fg, canvas.bg, cr.width);
  // Laid-out rows are kept only for entries in view; the rest keep their row count.
  std::vector<std::size_t> keep;
  for (std::size_t i : cached_) {
    if (i < first_index_ || i >= first_index_ + entries_.size()) continue;
    Entry& e = *entries_[i - first_index_];
    if (e.rows_width < 0) continue;
    bool visible = false;
    for (const auto* r : rows)
      visible =
          visible || (!e.rows.empty() && r >= e.rows.data() && r < e.rows.data() + e.rows.size());
    if (visible) {
      keep.push_back(i);
    } else {
      e.rows.clear();
      e.rows.shrink_to_fit();
      e.rows_width = -1;
    }
  }
  cached_ = std::move(keep);
}

}  // namespace velkor::platform::tui
