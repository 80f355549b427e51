// Fuzz entry of the key decoder: any bytes must decode without a crash, give the same events
// whether fed at once or byte by byte, and never let a control byte into a key name, a character
// or a paste.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/tui/tui.hpp"

namespace {

namespace tui = velkor::platform::tui;

bool clean(std::string_view s, bool allow_lf_tab) {
  for (unsigned char c : s) {
    if (c == 0x1B || c == 0x7F) return false;
    if (c < 0x20 && !(allow_lf_tab && (c == '\n' || c == '\t'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto t = tui::KeyDecoder::Clock::time_point{} + std::chrono::hours(1);
  const auto later = t + std::chrono::seconds(10);

  tui::KeyDecoder whole;
  std::vector<tui::InputEvent> a = whole.feed(bytes, t);
  for (auto& ev : whole.expire(later)) a.push_back(std::move(ev));

  tui::KeyDecoder single;
  std::vector<tui::InputEvent> b;
  for (char c : bytes)
    for (auto& ev : single.feed(std::string_view(&c, 1), t)) b.push_back(std::move(ev));
  for (auto& ev : single.expire(later)) b.push_back(std::move(ev));

  if (a != b) __builtin_trap();
  for (const auto& ev : a) {
    if (ev.kind == tui::InputEvent::KEY &&
        (ev.key.empty() || !clean(ev.key, false) || !clean(ev.character, false)))
      __builtin_trap();
    if (ev.kind == tui::InputEvent::PASTE && !clean(ev.text, true)) __builtin_trap();
  }
  return 0;
}
