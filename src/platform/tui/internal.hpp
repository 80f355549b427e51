#pragma once
// Helpers shared by the layer's own sources; not part of the public header.
#include <string>
#include <string_view>

#include "platform/tui/tui.hpp"

namespace velkor::platform::tui::detail {

// Cells a grapheme cluster takes (1 or 2; a lone combining mark takes 1).
int cluster_width(std::u32string_view cluster);
// The fixed RGB table of the 16 named colours.
Color named_rgb(std::uint8_t index);
// SGR parameters for a colour as foreground or background ("38;2;r;g;b", "31", "39", ...).
std::string sgr_color(Color c, bool background, bool truecolor);
// Nearest of the 256 xterm colours.
int nearest_256(Color rgb);
// "\n" and "\r\n" split lines; everything else passes (controls are made visible when painted).
std::vector<std::u32string_view> split_lines(std::u32string_view cps);

// wrap() at `width`, appending the rows to `out`, the first behind `first` and the others behind
// `rest` (cells not counted in the width); returns the number of rows.
std::size_t wrap_into(std::vector<LaidRow>& out, const StyledText& t, int width,
                      const LaidRow& first, const LaidRow& rest);

// A widget's height including its padding, from its style and content, clamped by min/max.
int outer_height(Widget& w, int avail_width, int avail_height);
// A widget's width within its parent's content width.
int outer_width(const Widget& w, int avail_width);

}  // namespace velkor::platform::tui::detail
