// Display width and grapheme clusters, from utf8proc's Unicode tables.
#include <utf8proc.h>

#include "platform/text/text.hpp"
#include "platform/tui/internal.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

char32_t visible_char(char32_t cp) {
  if (const char32_t pic = text::control_picture(cp)) return pic;  // ESC is U+241B "␛"
  if (cp >= 0x80 && cp <= 0x9F) return 0xFFFD;
  return cp;
}

int char_width(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return 1;  // printable ASCII, without a table look-up
  cp = visible_char(cp);
  if (cp > 0x10FFFF) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  if (w < 0) return 1;
  return w > 2 ? 2 : w;
}

std::vector<std::size_t> grapheme_starts(std::u32string_view cps) {
  std::vector<std::size_t> starts;
  if (cps.empty()) return starts;
  starts.reserve(cps.size());
  starts.push_back(0);
  utf8proc_int32_t state = 0;
  for (std::size_t i = 1; i < cps.size(); ++i) {
    // Controls always stand alone: they are shown as pictures, never joined.
    bool ctl = cps[i] < 0x20 || cps[i - 1] < 0x20 || cps[i] == 0x7F || cps[i - 1] == 0x7F;
    // Between two ASCII characters there is always a break (CR LF are controls, split above).
    bool ascii = cps[i] < 0x80 && cps[i - 1] < 0x80;
    if (ctl || ascii) {
      starts.push_back(i);
      state = 0;
      continue;
    }
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(cps[i - 1]),
                                         static_cast<utf8proc_int32_t>(cps[i]), &state)) {
      starts.push_back(i);
    }
  }
  return starts;
}

namespace detail {
int cluster_width(std::u32string_view cluster) {
  int w = 0;
  for (char32_t cp : cluster) {
    int cw = char_width(cp);
    if (cw > w) w = cw;
    if (cp == 0xFE0F && w < 2) w = 2;  // emoji presentation selector
  }
  return w == 0 ? 1 : w;  // a lone combining mark still takes its own cell
}
}  // namespace detail

int text_width(std::string_view utf8) {
  auto cps = text::decode_utf8(utf8);
  auto starts = grapheme_starts(cps);
  int total = 0;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] : cps.size();
    total += detail::cluster_width(std::u32string_view(cps).substr(starts[k], end - starts[k]));
  }
  return total;
}

}  // namespace velkor::platform::tui
