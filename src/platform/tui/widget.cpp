// The widget base: identity, type names for selectors, focus, disabled state and inline styles.
#include <algorithm>

#include "platform/tui/internal.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

// Holds what widgets share and asks the App to act on it: a setter stores its value and, once the
// widget has an App, asks for a restyle or a new frame. content_region() takes padding and the
// scroll bar off region_ to give the box for the content. Heights go up the tree: outer_height()
// applies padding and limits to content_height(), which by default sums outer_height() over the
// children.
Widget::Widget(std::string id) : id_(std::move(id)) {}
Widget::~Widget() = default;

bool Widget::is_type(std::string_view name) const {
  auto names = type_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

void Widget::focus() {
  if (app_) app_->set_focus(this);
}

bool Widget::has_focus() const {
  return app_ && app_->focused() == this;
}

void Widget::set_disabled(bool d) {
  if (disabled_ == d) return;
  disabled_ = d;
  if (app_) {
    if (d) app_->widget_disabled(*this);
    refresh();
  }
}

void Widget::set_opacity(double alpha) {
  inline_opacity_ = std::clamp(alpha, 0.0, 1.0);
  if (app_) app_->restyle(*this);
}

void Widget::set_background(std::string_view colour) {
  inline_background_ = parse_color(colour);
  if (app_) app_->restyle(*this);
}

void Widget::set_color(std::string_view colour) {
  inline_color_ = parse_color(colour);
  if (app_) app_->restyle(*this);
}

void Widget::refresh() {
  if (app_) app_->refresh();
}

Region Widget::content_region() const {
  Region r = region_;
  r.x += style_.padding[3];
  r.y += style_.padding[0];
  // Padding runs top, right, bottom, left. A width of 20 with 2 on each side and a scroll bar
  // leaves 15; too much padding gives 0.
  r.width = std::max(0, r.width - style_.padding[1] - style_.padding[3] - (scroll_bar_ ? 1 : 0));
  r.height = std::max(0, r.height - style_.padding[0] - style_.padding[2]);
  return r;
}

Widget::ScrollState Widget::scroll_state(int content_width) {
  return {static_cast<std::size_t>(std::max(0, content_height(content_width))), 0};
}

bool Widget::overflows(int content_width, int view_height) {
  return content_height(content_width) > view_height;
}

int Widget::content_height(int content_width) {
  int h = 0;
  // The height on offer is 0, so a child with a percent height adds nothing unless it has a
  // minimum.
  for (auto& c : children_) h += detail::outer_height(*c, content_width, 0);
  return h;
}

void Widget::paint(Canvas&) {}

int Container::content_height(int content_width) {
  return Widget::content_height(content_width);
}

Widget::ScrollState Container::scroll_state(int content_width) {
  return {static_cast<std::size_t>(std::max(0, content_height(content_width))),
          static_cast<std::size_t>(scroll_)};
}

bool Container::scroll_by(int rows) {
  int before = scroll_;
  Region cr = content_region();
  int most = std::max(0, content_height(cr.width) - cr.height);
  // Content that shrank under the offset does not pull it back at once: with most 8 and before 12,
  // 1 down stays at 12 and 1 up gives 11.
  scroll_ = std::clamp(scroll_ + rows, 0, std::max(most, before));
  if (scroll_ != before) refresh();
  return scroll_ != before;
}

namespace detail {

int outer_width(const Widget& w, int avail) {
  const auto& st = w.style();
  int v = avail;
  if (st.width.kind == Length::CELLS) v = static_cast<int>(st.width.value);
  // Fractions are cut off: 33 percent of 80 cells is 26.
  if (st.width.kind == Length::PERCENT) v = static_cast<int>(avail * st.width.value / 100.0);
  return std::clamp(v, 0, std::max(0, avail));
}

int outer_height(Widget& w, int avail_width, int avail_height) {
  const auto& st = w.style();
  int pad_v = st.padding[0] + st.padding[2];
  int h = 0;
  switch (st.height.kind) {
    case Length::CELLS:
      h = static_cast<int>(st.height.value);
      break;
    case Length::PERCENT:
      h = static_cast<int>(avail_height * st.height.value / 100.0);
      break;
    default: {
      int width = outer_width(w, avail_width) - st.padding[1] - st.padding[3];
      // Only here is padding added; a height in cells or percent already includes it.
      h = w.content_height(std::max(0, width)) + pad_v;
      break;
    }
  }
  if (st.max_height) h = std::min(h, *st.max_height);
  // Applied after the maximum, so the minimum wins a clash: 3 at most and 5 at least give 5.
  if (st.min_height) h = std::max(h, *st.min_height);
  return std::max(0, h);
}

}  // namespace detail

}  // namespace velkor::platform::tui
