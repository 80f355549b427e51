// The box model and vertical layout: fixed and auto heights first, the log takes the rest.
#include <algorithm>

#include "platform/tui/internal.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

void App::layout() {
  auto [cols, rows] = backend_ ? backend_->size() : std::pair<int, int>{80, 24};
  screen_->region_ = {0, 0, std::max(1, cols), std::max(1, rows)};
  layout_children(*screen_);
}

void App::layout_children(Widget& w) {
  // overflow-y auto: a scroll bar only when the content is taller than the view; it takes the
  // content box's right column and the content wraps at the width left.
  w.scroll_bar_ = false;
  Region full = w.content_region();
  if (full.width > 1 && full.height > 0) {
    if (w.style_.overflow_y == Overflow::SCROLL)
      w.scroll_bar_ = true;
    else if (w.style_.overflow_y == Overflow::AUTO)
      w.scroll_bar_ = w.overflows(full.width, full.height);
  }
  Region cr = w.content_region();
  int scroll = 0;
  if (auto* c = dynamic_cast<Container*>(&w)) scroll = c->scroll_;
  std::vector<int> heights(w.children_.size(), 0);
  int used = 0, fills = 0;
  for (std::size_t i = 0; i < w.children_.size(); ++i) {
    Widget& c = *w.children_[i];
    if (c.fills_height() && c.style_.height.kind == Length::AUTO) {
      ++fills;
      heights[i] = -1;
      continue;
    }
    heights[i] = detail::outer_height(c, cr.width, cr.height);
    used += heights[i];
  }
  int rest = std::max(0, cr.height - used);
  int y = cr.y - scroll;
  for (std::size_t i = 0; i < w.children_.size(); ++i) {
    Widget& c = *w.children_[i];
    int h = heights[i];
    if (h < 0) {
      h = rest / fills + (static_cast<int>(i) == 0 ? rest % fills : 0);
      const auto& st = c.style_;
      if (st.max_height) h = std::min(h, *st.max_height);
      if (st.min_height) h = std::max(h, *st.min_height);
    }
    c.region_ = {cr.x, y, detail::outer_width(c, cr.width), h};
    y += h;
    layout_children(c);
  }
}

}  // namespace velkor::platform::tui
