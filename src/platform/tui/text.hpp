#pragma once
// Display widths, styled text, and wrapping it into laid-out rows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/style.hpp"

namespace velkor::platform::tui {

// ---- display width and grapheme clusters ----
// Cells a code point takes: 0 (combining, zero-width), 1 or 2 (wide East Asian, emoji).
int char_width(char32_t cp);
// Cells a UTF-8 text takes, one line, no tabs, counted by grapheme cluster.
int text_width(std::string_view utf8);
// Start indices of the grapheme clusters of cps (always begins with 0 when cps is not empty).
std::vector<std::size_t> grapheme_starts(std::u32string_view cps);
// What a code point looks like on screen: C0 controls as Control Pictures, DEL as U+2421, C1 as
// U+FFFD; everything else unchanged. Text from outside is shown, never interpreted.
char32_t visible_char(char32_t cp);

// ---- styled text ----
struct Span {
  std::size_t start = 0, end = 0;  // code points
  Style style;
};

class StyledText {
 public:
  StyledText() = default;
  StyledText(std::string_view text, std::string_view style = "");  // NOLINT: implicit on purpose
  StyledText(const char* text) : StyledText(std::string_view(text)) {}  // NOLINT
  // Code points and spans as another text's code_points() and spans() gave them.
  StyledText(std::u32string cps, std::vector<Span> spans);

  std::string plain() const;
  const std::u32string& code_points() const { return cps_; }
  std::size_t length() const { return cps_.size(); }
  const std::vector<Span>& spans() const { return spans_; }

  StyledText& append(std::string_view text, std::string_view style = "");
  StyledText& append(const StyledText& other);
  StyledText& append_style(std::u32string_view cps, const Style& style);
  // Adds a span over [start, end) (end defaults to the length).
  StyledText& stylize(std::string_view style, std::size_t start = 0,
                      std::optional<std::size_t> end = std::nullopt);
  StyledText& stylize(const Style& style, std::size_t start = 0,
                      std::optional<std::size_t> end = std::nullopt);
  // The style of code point i: `base` with every span covering i laid on, in order.
  Style style_at(std::size_t i, const Style& base = {}) const;

 private:
  std::u32string cps_;
  std::vector<Span> spans_;
};

// One row of laid-out text: the cells' glyphs with their styles, ready to paint.
struct LaidCell {
  std::string glyph;
  std::uint8_t width = 1;
  Style style;
};
using LaidRow = std::vector<LaidCell>;
// Wraps styled text at `width` cells: "\n" (and "\r\n") breaks rows, tabs expand to multiples of
// `tab_size`, breaks at spaces (dropped at the break), over-long words broken at the edge, wide
// glyphs never split, leading indentation of a line kept, controls made visible.
std::vector<LaidRow> wrap(const StyledText& text, int width, int tab_size = 8);
// The same into `out`, whose rows are handed to `spare` first; new rows take over the storage
// of the rows in `spare` (from its back) while it holds any: a caller that lays out one text after
// another allocates only when its rows outgrow what it handed back.
void wrap(const StyledText& text, int width, std::vector<LaidRow>& out, std::vector<LaidRow>& spare,
          int tab_size = 8);
// The number of rows wrap() would give, without building them.
std::size_t wrapped_row_count(const StyledText& text, int width, int tab_size = 8);

}  // namespace velkor::platform::tui
