#pragma once
// Colours, styles and the CSS-like style sheet with its computed style.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::platform::tui {

// ---- colours and styles ----
struct Color {
  enum Kind : std::uint8_t { DEFAULT, NAMED, RGB };
  Kind kind = DEFAULT;
  std::uint8_t index = 0;  // NAMED: 0-15
  std::uint8_t r = 0, g = 0, b = 0;

  static Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {RGB, 0, r, g, b}; }
  static Color named(std::uint8_t i) { return {NAMED, i, 0, 0, 0}; }
  bool is_default() const { return kind == DEFAULT; }
  // The RGB value (named colours through the fixed table; default as `fallback`).
  Color to_rgb(Color fallback = rgb(0, 0, 0)) const;
  std::string hex() const;  // "#rrggbb" of to_rgb(); "default" for DEFAULT
  friend bool operator==(const Color&, const Color&) = default;
};
// "#rrggbb", "#rgb", one of the 16 names (black … white, bright_black … bright_white) or "default".
// Anything else is a ValueError.
Color parse_color(std::string_view s);
// c' = α·c + (1 − α)·beneath per channel, rounded to nearest with halves up.
Color blend(Color c, Color beneath, double alpha);

enum Attr : std::uint8_t {
  BOLD = 1,
  DIM = 2,
  ITALIC = 4,
  UNDERLINE = 8,
  REVERSE = 16,
  STRIKE = 32,
};

// A style where every field may be unset; combining lets later styles override field by field.
struct Style {
  std::optional<Color> fg, bg;
  std::uint8_t attrs_set = 0;  // Attr bits that this style decides
  std::uint8_t attrs = 0;      // their values
  std::optional<std::string> link;

  bool empty() const { return !fg && !bg && attrs_set == 0 && !link; }
  // This style with `over` laid on top of it.
  Style combined(const Style& over) const;
  friend bool operator==(const Style&, const Style&) = default;
};
// Style strings: "bold", "dim", "italic", "underline", "reverse", "strike", a colour, "on
// <colour>", "link <url>", "default"; words separated by blanks, case-insensitive. Unknown words:
// ValueError.
const Style& parse_style(std::string_view s);

// ---- style sheet ----
struct Length {
  enum Kind : std::uint8_t { AUTO, CELLS, PERCENT, FILL };
  Kind kind = AUTO;
  double value = 0;
  friend bool operator==(const Length&, const Length&) = default;
};

enum class Overflow : std::uint8_t { HIDDEN, AUTO, SCROLL };

// Computed style of a widget (after the cascade).
struct ComputedStyle {
  Length width{Length::PERCENT, 100};
  Length height{Length::AUTO, 0};
  std::optional<int> min_height, max_height;
  int padding[4] = {0, 0, 0, 0};  // top, right, bottom, left
  std::optional<Color> background;
  std::optional<Color> color;
  Overflow overflow_x = Overflow::HIDDEN, overflow_y = Overflow::HIDDEN;
  double opacity = 1.0;
  bool vertical = true;
};

// Declarations as parsed; the cascade applies them in order.
struct Declaration {
  std::string property, value;
  int line = 0, column = 0;
};
struct Rule {
  std::string selector;  // "Type" or "#id"
  bool is_id = false;
  std::vector<Declaration> declarations;
  int order = 0;
};

class StyleSheet {
 public:
  StyleSheet() = default;
  // Parses and validates; an error is a ValueError naming line and column.
  explicit StyleSheet(std::string_view css);
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
};
// Applies one declaration (validated) to a computed style.
void apply_declaration(ComputedStyle& cs, const Declaration& d);

}  // namespace velkor::platform::tui
