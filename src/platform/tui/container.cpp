// Composition: the builder that compose() fills, and the container that holds widgets.
#include "platform/runtime/errors.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

Compose::Compose(App& app, Widget& root) : app_(app), stack_{&root} {}

Widget& Compose::add_widget(std::unique_ptr<Widget> w) {
  Widget* parent = stack_.back();
  w->parent_ = parent;
  w->app_ = &app_;
  app_.register_widget(*w);
  parent->children_.push_back(std::move(w));
  return *parent->children_.back();
}

void Compose::close() {
  if (stack_.size() <= 1) throw runtime::RuntimeError("close() without an open container");
  stack_.pop_back();
}

}  // namespace velkor::platform::tui
