// Styled text (text plus spans) and wrapping it into rows of cells.
#include <algorithm>
#include <limits>

#include "platform/text/text.hpp"
#include "platform/tui/internal.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

StyledText::StyledText(std::string_view text, std::string_view style) {
  append(text, style);
}

StyledText::StyledText(std::u32string cps, std::vector<Span> spans)
    : cps_(std::move(cps)), spans_(std::move(spans)) {}

std::string StyledText::plain() const {
  return text::encode_utf8(cps_);
}

StyledText& StyledText::append(std::string_view text, std::string_view style) {
  auto cps = text::decode_utf8(text);
  const Style& st = style.empty() ? Style{} : parse_style(style);
  return append_style(cps, st);
}

StyledText& StyledText::append_style(std::u32string_view cps, const Style& style) {
  std::size_t start = cps_.size();
  cps_.append(cps);
  if (!style.empty() && !cps.empty()) spans_.push_back({start, cps_.size(), style});
  return *this;
}

StyledText& StyledText::append(const StyledText& other) {
  std::size_t offset = cps_.size();
  cps_ += other.cps_;
  for (const auto& sp : other.spans_)
    spans_.push_back({sp.start + offset, sp.end + offset, sp.style});
  return *this;
}

StyledText& StyledText::stylize(std::string_view style, std::size_t start,
                                std::optional<std::size_t> end) {
  return stylize(parse_style(style), start, end);
}

StyledText& StyledText::stylize(const Style& style, std::size_t start,
                                std::optional<std::size_t> end) {
  std::size_t e = std::min(end.value_or(cps_.size()), cps_.size());
  if (start < e && !style.empty()) spans_.push_back({start, e, style});
  return *this;
}

Style StyledText::style_at(std::size_t i, const Style& base) const {
  Style s = base;
  for (const auto& sp : spans_)
    if (sp.start <= i && i < sp.end) s = s.combined(sp.style);
  return s;
}

namespace detail {

std::vector<std::u32string_view> split_lines(std::u32string_view cps) {
  std::vector<std::u32string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= cps.size(); ++i) {
    if (i == cps.size() || cps[i] == U'\n') {
      std::size_t end = i;
      if (end > start && cps[end - 1] == U'\r' && i < cps.size()) --end;  // "\r\n" counts as "\n"
      lines.push_back(cps.substr(start, end - start));
      start = i + 1;
    }
  }
  return lines;
}

}  // namespace detail

namespace {

struct Item {
  std::size_t index;  // code point index in the whole text
  std::size_t len;
  int width;
  bool space;  // blank or tab: a break opportunity
  bool tab;
};

class Wrapper {
 public:
  Wrapper(const StyledText& t, int width, int tab, std::vector<LaidRow>* out,
          const LaidRow* first = nullptr, const LaidRow* rest = nullptr,
          std::vector<LaidRow>* spare = nullptr)
      : t_(t),
        width_(std::max(1, width)),
        tab_(tab),
        out_(out),
        spare_(spare),
        first_(first),
        rest_(rest) {}

  void line(std::u32string_view line, std::size_t offset) {
    items_.clear();
    items_.reserve(line.size());
    // Printable ASCII and tabs (the bulk of any log): every code point is a cluster of its own,
    // one cell wide, so the Unicode tables are not consulted.
    bool ascii = std::all_of(line.begin(), line.end(),
                             [](char32_t c) { return (c >= 0x20 && c < 0x7F) || c == U'\t'; });
    if (ascii) {
      for (std::size_t k = 0; k < line.size(); ++k) {
        bool tab = line[k] == U'\t';
        items_.push_back({offset + k, 1, tab ? 0 : 1, tab || line[k] == U' ', tab});
      }
    }
    pos_ = 0;
    auto starts = ascii ? std::vector<std::size_t>{} : grapheme_starts(line);
    for (std::size_t k = 0; k < starts.size(); ++k) {
      std::size_t e = k + 1 < starts.size() ? starts[k + 1] : line.size();
      auto cl = line.substr(starts[k], e - starts[k]);
      bool tab = cl.size() == 1 && cl[0] == U'\t';
      bool space = tab || (cl.size() == 1 && cl[0] == U' ');
      items_.push_back(
          {offset + starts[k], cl.size(), tab ? 0 : detail::cluster_width(cl), space, tab});
    }
    new_row();
    std::size_t i = 0;
    // Leading indentation is kept on the first row.
    while (i < items_.size() && items_[i].space) {
      int w = item_width(items_[i]);
      if (col_ + w > width_) {
        w = width_ - col_;
        if (w <= 0) break;
      }
      put(items_[i], w);
      ++i;
    }
    while (i < items_.size() && items_[i].space) ++i;
    // Spaces between words wait for the next word: at a break they are dropped.
    std::size_t ps = i, pe = i;
    while (i < items_.size()) {
      std::size_t ws = i;
      while (i < items_.size() && !items_[i].space) ++i;
      std::size_t we = i;  // word [ws, we)
      int word_w = 0;
      for (std::size_t k = ws; k < we; ++k) word_w += items_[k].width;
      int space_w = 0;
      for (std::size_t k = ps, c = col_; k < pe; ++k) {
        int w = items_[k].tab ? tab_ - static_cast<int>(c) % tab_ : items_[k].width;
        space_w += w;
        c += static_cast<std::size_t>(w);
      }
      if (col_ > 0 && col_ + space_w + word_w > width_) {
        if (word_w <= width_ || col_ + space_w >= width_) {
          new_row();
        } else {
          put_spaces(ps, pe, false);
        }
      } else {
        put_spaces(ps, pe, false);
      }
      for (std::size_t k = ws; k < we; ++k) {
        int w = items_[k].width;
        if (col_ + w > width_ && col_ > 0) new_row();
        put(items_[k], w);
      }
      ps = i;
      while (i < items_.size() && items_[i].space) ++i;
      pe = i;
    }
    put_spaces(ps, pe, true);
  }

  std::size_t count = 0;

 private:
  int item_width(const Item& it) const { return it.tab ? tab_ - col_ % tab_ : it.width; }
  // Spaces as far as they fit on the row.
  void put_spaces(std::size_t from, std::size_t to, bool clip) {
    for (std::size_t k = from; k < to; ++k) {
      int w = item_width(items_[k]);
      if (col_ + w > width_) {
        if (!clip) continue;
        w = width_ - col_;
        if (w <= 0) return;
      }
      put(items_[k], w);
    }
  }
  // A new row starts with its prefix (the first row's or the others'); reserving its cells up
  // front keeps growth copies out of the hot path.
  void new_row() {
    const LaidRow* prefix = count == 0 ? first_ : rest_;
    ++count;
    col_ = 0;
    if (!out_) return;
    LaidRow& r = out_->emplace_back();
    if (spare_ && !spare_->empty()) {
      r = std::move(spare_->back());
      spare_->pop_back();
      r.clear();
    }
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(width_), items_.size() - pos_);
    r.reserve(n + (prefix ? prefix->size() : 0));
    if (prefix) r.insert(r.end(), prefix->begin(), prefix->end());
  }
  // The style at code point i; recomputed only where a span starts or ends.
  const Style& style_at(std::size_t i) {
    if (i < run_begin_ || i >= run_end_) {
      run_style_ = t_.style_at(i);
      run_begin_ = 0;
      run_end_ = std::numeric_limits<std::size_t>::max();
      for (const auto& sp : t_.spans()) {
        for (std::size_t b : {sp.start, sp.end}) {
          if (b <= i) run_begin_ = std::max(run_begin_, b);
          if (b > i) run_end_ = std::min(run_end_, b);
        }
      }
    }
    return run_style_;
  }
  void put(const Item& it, int w) {
    col_ += w;
    if (!out_) return;
    pos_ = static_cast<std::size_t>(&it - items_.data()) + 1;
    const Style& st = style_at(it.index);
    if (it.tab) {
      for (int k = 0; k < w; ++k) out_->back().push_back({" ", 1, st});
      return;
    }
    LaidCell& c = out_->back().emplace_back();
    const char32_t* cp = t_.code_points().data() + it.index;
    if (it.len == 1 && *cp >= 0x20 && *cp < 0x7F) {
      c.glyph.assign(1, static_cast<char>(*cp));
    } else {
      c.glyph.clear();
      for (std::size_t k = 0; k < it.len; ++k) text::append_utf8(c.glyph, visible_char(cp[k]));
    }
    c.width = static_cast<std::uint8_t>(w);
    if (!st.empty()) c.style = st;  // the new cell's style is empty already
  }

  const StyledText& t_;
  int width_, tab_;
  std::vector<LaidRow>* out_;    // null: count only
  std::vector<LaidRow>* spare_;  // rows whose storage new rows take over; null: none
  const LaidRow *first_, *rest_;
  int col_ = 0;
  std::vector<Item> items_;
  std::size_t pos_ = 0;  // items put so far on this line
  Style run_style_;
  std::size_t run_begin_ = 1, run_end_ = 0;  // empty: the first put computes the style
};

// Feeds every line of `t` to the wrapper; returns the rows it made (or counted).
std::size_t wrap_lines(Wrapper& w, const StyledText& t) {
  std::u32string_view all = t.code_points();
  for (auto line : detail::split_lines(all))
    w.line(line, static_cast<std::size_t>(line.data() - all.data()));
  return w.count;
}

}  // namespace

std::vector<LaidRow> wrap(const StyledText& t, int width, int tab_size) {
  std::vector<LaidRow> rows;
  Wrapper w(t, width, tab_size, &rows);
  wrap_lines(w, t);
  return rows;
}

void wrap(const StyledText& t, int width, std::vector<LaidRow>& out, std::vector<LaidRow>& spare,
          int tab_size) {
  for (LaidRow& r : out) spare.push_back(std::move(r));
  out.clear();
  Wrapper w(t, width, tab_size, &out, nullptr, nullptr, &spare);
  wrap_lines(w, t);
}

namespace detail {
std::size_t wrap_into(std::vector<LaidRow>& out, const StyledText& t, int width,
                      const LaidRow& first, const LaidRow& rest) {
  Wrapper w(t, width, 8, &out, &first, &rest);
  return wrap_lines(w, t);
}
}  // namespace detail

std::size_t wrapped_row_count(const StyledText& t, int width, int tab_size) {
  Wrapper w(t, width, tab_size, nullptr);
  return wrap_lines(w, t);
}

}  // namespace velkor::platform::tui
