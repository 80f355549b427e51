// The scrolling log: entries kept as styled text or parsed Markdown, wrapped for the current width,
// following the newest row unless scrolled away; only rows in view are laid out.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <memory_resource>

#include "platform/text/text.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

namespace {
// One slice of the re-count: long enough to get on, short enough that a key, or each chunk of a
// large frame's write, waits for it unnoticed.
constexpr auto SLICE = std::chrono::microseconds(500);
}  // namespace

struct Log::Entry {
  explicit Entry(std::pmr::memory_resource* pool) : utf8(pool), spans(pool) {}
  // A text entry: its text in UTF-8, a quarter of its code points' size (a code point that is
  // not a character comes back as U+FFFD, as it is shown), and its spans.
  std::pmr::string utf8;
  std::pmr::vector<Span> spans;
  std::unique_ptr<Markdown> markdown;
  int count_width = -1;
  std::size_t count = 0;
  std::uint64_t count_gen = 0;  // the generation whose total holds `count`; 0 none
  int rows_width = -1;
  std::vector<LaidRow> rows;

  StyledText text() const {
    return StyledText(text::decode_utf8(utf8), std::vector<Span>(spans.begin(), spans.end()));
  }
};

void Log::EntryDelete::operator()(Entry* e) const {
  std::pmr::polymorphic_allocator<Entry>(pool).delete_object(e);
}

Log::Log(std::string id)
    : Widget(std::move(id)), pool_(std::make_unique<std::pmr::unsynchronized_pool_resource>()) {}
Log::~Log() {
  *alive_ = false;
}

Log::EntryPtr Log::new_entry() {
  std::pmr::polymorphic_allocator<Entry> alloc(pool_.get());
  return EntryPtr(alloc.new_object<Entry>(pool_.get()), EntryDelete{pool_.get()});
}

void Log::write(const StyledText& text) {
  runtime::assert_on_loop_thread();
  auto e = new_entry();
  e->utf8 = text::encode_utf8(text.code_points());
  e->spans.assign(text.spans().begin(), text.spans().end());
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
