// The scrolling log: entries kept as styled text or parsed Markdown, wrapped for the current width,
// following the newest row unless scrolled away; only rows in view are laid out.
#include <algorithm>

#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

struct Log::Entry {
  StyledText text;
  std::unique_ptr<Markdown> markdown;
  int count_width = -1;
  std::size_t count = 0;
  int rows_width = -1;
  std::vector<LaidRow> rows;
};

Log::Log(std::string id) : Widget(std::move(id)) {}
Log::~Log() = default;

void Log::write(const StyledText& text) {
  auto e = std::make_unique<Entry>();
  e->text = text;
  append(std::move(e));
}

void Log::write_markdown(std::string_view markdown) {
  auto e = std::make_unique<Entry>();
  e->markdown = std::make_unique<Markdown>(markdown);
  append(std::move(e));
}

void Log::append(std::unique_ptr<Entry> e) {
  entries_.push_back(std::move(e));
  trim();
  refresh();
}

// Keeps at most max_entries entries, the oldest going first.
void Log::trim() {
  while (entries_.size() > max_entries_) {
    entries_.pop_front();
    ++first_index_;
  }
  if (anchor_entry_ < first_index_) {
    anchor_entry_ = first_index_;
    anchor_row_ = 0;
  }
}

void Log::clear() {
  first_index_ += entries_.size();
  entries_.clear();
  follow_ = true;
  anchor_entry_ = first_index_;
  anchor_row_ = 0;
  refresh();
}

void Log::set_max_entries(std::size_t n) {
  max_entries_ = std::max<std::size_t>(1, n);
  trim();
  refresh();
}

const std::vector<LaidRow>& Log::rows_of(std::size_t index, int width) const {
  Entry& e = *entries_[index - first_index_];
  if (e.rows_width != width) {
    e.rows = e.markdown ? e.markdown->layout(width) : wrap(e.text, width);
    e.rows_width = width;
    cached_.push_back(index);
    e.count = e.rows.size();
    e.count_width = width;
  }
  return e.rows;
}

std::size_t Log::row_count(std::size_t index, int width) const {
  Entry& e = *entries_[index - first_index_];
  if (e.count_width != width) {
    e.count = e.markdown ? e.markdown->layout(width).size() : wrapped_row_count(e.text, width);
    e.count_width = width;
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

int Log::content_height(int content_width) {
  std::size_t total = 0;
  for (std::size_t i = first_index_; i < first_index_ + entries_.size(); ++i)
    total += row_count(i, std::max(1, content_width));
  return static_cast<int>(std::min<std::size_t>(total, 1 << 20));
}

std::vector<std::string> Log::visible_rows() const {
  std::vector<std::string> out;
  for (const auto* row : view(std::max(1, last_width_), last_height_)) {
    std::string s;
    for (const auto& c : *row) s += c.glyph;
    out.push_back(std::move(s));
  }
  return out;
}

void Log::paint(Canvas& canvas) {
  Region cr = content_region();
  last_width_ = std::max(1, cr.width);
  last_height_ = std::max(0, cr.height);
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
