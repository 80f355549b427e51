#pragma once
// A test-only interpreter of exactly the sequences the renderer may emit; anything else is an
// error.
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/tui/tui.hpp"

namespace tui_test {

class ScreenModel {
 public:
  ScreenModel(int cols, int rows) : screen(cols, rows) {}
  // Applies bytes; throws std::runtime_error naming the first sequence it does not accept.
  void apply(std::string_view bytes);

  velkor::platform::tui::CellBuffer screen;
  int x = 0, y = 0;
  bool cursor_visible = true;
  bool sync = false;

 private:
  void text(std::string_view utf8);
  void csi(std::string_view params, char final);
  void sgr(std::string_view params);
  velkor::platform::tui::Cell pen_;
  int top_ = 0, bottom_ = -1;
};

}  // namespace tui_test
