// Colours, styles and style strings.
#include <array>
#include <cmath>
#include <unordered_map>

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/internal.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

namespace {

// Turns colour names, hex strings and style strings into Color and Style values, and colours into
// SGR parameters for the terminal. Parsing runs from parse_style through try_parse_color, which
// reports failure as an empty optional so that each caller can throw its own message. Named
// colours keep their index until real channel values are needed, for blending or hex output, and
// are then looked up in the palette table. Without truecolor, RGB values are reduced to the
// nearest entry of the 256-colour palette.
constexpr std::array<const char*, 8> BASE_NAMES = {"black", "red",     "green", "yellow",
                                                   "blue",  "magenta", "cyan",  "white"};

// xterm's default palette.
constexpr std::array<std::array<std::uint8_t, 3>, 16> NAMED_RGB = {{{0x00, 0x00, 0x00},
                                                                    {0xcd, 0x00, 0x00},
                                                                    {0x00, 0xcd, 0x00},
                                                                    {0xcd, 0xcd, 0x00},
                                                                    {0x00, 0x00, 0xee},
                                                                    {0xcd, 0x00, 0xcd},
                                                                    {0x00, 0xcd, 0xcd},
                                                                    {0xe5, 0xe5, 0xe5},
                                                                    {0x7f, 0x7f, 0x7f},
                                                                    {0xff, 0x00, 0x00},
                                                                    {0x00, 0xff, 0x00},
                                                                    {0xff, 0xff, 0x00},
                                                                    {0x5c, 0x5c, 0xff},
                                                                    {0xff, 0x00, 0xff},
                                                                    {0x00, 0xff, 0xff},
                                                                    {0xff, 0xff, 0xff}}};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts #rgb, #rrggbb, "default", the eight base names and their bright_ forms. Names ignore
// case. Hex digits are all checked first, so the arithmetic below never meets the -1 of hex_digit.
std::optional<Color> try_parse_color(std::string_view s) {
  if (!s.empty() && s[0] == '#') {
    auto hex = s.substr(1);
    if (hex.size() != 6 && hex.size() != 3) return std::nullopt;
    for (char c : hex)
      if (hex_digit(c) < 0) return std::nullopt;
    if (hex.size() == 3) {
      // Times 17 repeats the digit: 8 becomes 0x88, f becomes 0xff.
      auto d = [&](int i) { return static_cast<std::uint8_t>(hex_digit(hex[i]) * 17); };
      return Color::rgb(d(0), d(1), d(2));
    }
    auto d = [&](int i) {
      return static_cast<std::uint8_t>(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1]));
    };
    return Color::rgb(d(0), d(2), d(4));
  }
  std::string name = text::lower(s);
  if (name == "default") return Color{};
  bool bright = false;
  std::string_view base = name;
  if (base.starts_with("bright_")) {
    bright = true;
    base.remove_prefix(7);
  }
  // The bright half of the palette starts at 8, so "bright_red" is 1 + 8 = 9.
  for (std::size_t i = 0; i < BASE_NAMES.size(); ++i)
    if (base == BASE_NAMES[i]) return Color::named(static_cast<std::uint8_t>(i + (bright ? 8 : 0)));
  return std::nullopt;
}

// Weighted mean with halves rounded up: 255 over 0 at 0.5 gives 127.5, so 128. The tiny extra term
// keeps a half that floating point left just short from rounding down.
std::uint8_t mix(std::uint8_t c, std::uint8_t b, double a) {
  double v = a * c + (1.0 - a) * b;
  return static_cast<std::uint8_t>(std::clamp(std::floor(v + 0.5 + 1e-9), 0.0, 255.0));
}

}  // namespace

namespace detail {

Color named_rgb(std::uint8_t index) {
  const auto& c = NAMED_RGB[index & 15];
  return Color::rgb(c[0], c[1], c[2]);
}

int nearest_256(Color c) {
  // Picks the nearest of the cube's uneven steps by cutting at their midpoints: 114 goes to 95,
  // 115 to 135, and 155 to 175.
  auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
  static constexpr int steps[6] = {0, 95, 135, 175, 215, 255};
  int r = level(c.r), g = level(c.g), b = level(c.b);
  auto dist = [&](int R, int G, int B) {
    return (R - c.r) * (R - c.r) + (G - c.g) * (G - c.g) + (B - c.b) * (B - c.b);
  };
  int cube = 16 + 36 * r + 6 * g + b;
  int cube_d = dist(steps[r], steps[g], steps[b]);
  // The competing candidate is a grey from the ramp 8, 18, ... 238. For (128,128,128) the cube
  // offers 135 at distance 147, while grey step 12 is exactly 128, so the result is 244. A tie
  // stays with the cube, as for pure black, which gives 16.
  int avg = (c.r + c.g + c.b) / 3;
  int gi = avg > 238 ? 23 : (avg - 3) / 10;
  if (gi < 0) gi = 0;
  int gv = 8 + 10 * gi;
  return dist(gv, gv, gv) < cube_d ? 232 + gi : cube;
}

std::string sgr_color(Color c, bool background, bool truecolor) {
  switch (c.kind) {
    case Color::DEFAULT:
      return background ? "49" : "39";
    case Color::NAMED: {
      // Indices 8 to 15 use the separate bright codes: 9 is 91 as foreground and 101 as
      // background.
      int base =
          c.index < 8 ? (background ? 40 : 30) + c.index : (background ? 100 : 90) + c.index - 8;
      return std::to_string(base);
    }
    case Color::RGB:
      if (truecolor)
        return std::string(background ? "48;2;" : "38;2;") + std::to_string(c.r) + ";" +
               std::to_string(c.g) + ";" + std::to_string(c.b);
      return std::string(background ? "48;5;" : "38;5;") + std::to_string(nearest_256(c));
  }
  return {};
}

}  // namespace detail

Color Color::to_rgb(Color fallback) const {
  if (kind == RGB) return *this;
  if (kind == NAMED) return detail::named_rgb(index);
  return fallback;
}

// A default colour has no channels, so it yields the word that parse_color reads back. A named
// colour comes out as its palette value.
std::string Color::hex() const {
  if (kind == DEFAULT) return "default";
  Color c = to_rgb();
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "#";
  for (std::uint8_t v : {c.r, c.g, c.b}) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

Color parse_color(std::string_view s) {
  auto c = try_parse_color(s);
  if (!c) throw runtime::ValueError("unknown colour '" + std::string(s) + "'");
  return *c;
}

// At full opacity the colour is returned untouched and keeps its kind; otherwise the result is
// RGB. Default counts as white on top and black beneath, so default over default at 0.25 gives 64
// in each channel.
Color blend(Color c, Color beneath, double alpha) {
  if (alpha >= 1.0) return c;
  Color a = c.to_rgb(Color::rgb(0xff, 0xff, 0xff));
  Color b = beneath.to_rgb(Color::rgb(0, 0, 0));
  return Color::rgb(mix(a.r, b.r, alpha), mix(a.g, b.g, alpha), mix(a.b, b.b, alpha));
}

Style Style::combined(const Style& over) const {
  Style s = *this;
  if (over.fg) s.fg = over.fg;
  if (over.bg) s.bg = over.bg;
  // attrs_set marks the attributes a style has a say in. A bit set there but clear in attrs
  // switches the attribute off, and bits that `over` does not mention keep their value.
  s.attrs = static_cast<std::uint8_t>((s.attrs & ~over.attrs_set) | (over.attrs & over.attrs_set));
  s.attrs_set |= over.attrs_set;
  if (over.link) s.link = over.link;
  return s;
}

// A bare colour is the foreground, "on" takes the next word as background and "link" takes it as
// target; a later word replaces an earlier one. The returned reference stays valid as the cache
// grows, because unordered_map does not move its elements on rehash.
const Style& parse_style(std::string_view str) {
  // Parsed styles are cached: the same few style strings are used over and over.
  static std::unordered_map<std::string, Style> cache;
  std::string key(str);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  Style st;
  auto words = text::split(str);
  static const std::pair<const char*, Attr> ATTRS[] = {
      {"bold", BOLD},           {"dim", DIM},         {"italic", ITALIC},
      {"underline", UNDERLINE}, {"reverse", REVERSE}, {"strike", STRIKE}};
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string w = text::lower(words[i]);
    bool done = false;
    for (const auto& [name, bit] : ATTRS) {
      if (w == name) {
        st.attrs_set |= bit;
        st.attrs |= bit;
        done = true;
      }
    }
    if (done) continue;
    if (w == "on") {
      if (i + 1 >= words.size())
        throw runtime::ValueError("'on' needs a colour in style '" + key + "'");
      auto c = try_parse_color(words[++i]);
      if (!c) throw runtime::ValueError("unknown colour '" + words[i] + "'");
      st.bg = *c;
      continue;
    }
    if (w == "link") {
      if (i + 1 >= words.size())
        throw runtime::ValueError("'link' needs an address in style '" + key + "'");
      // Taken from the words as written, not the lowercased copy, because case can matter in an
      // address.
      st.link = words[++i];
      continue;
    }
    auto c = try_parse_color(words[i]);
    if (!c) throw runtime::ValueError("unknown style word '" + words[i] + "'");
    st.fg = *c;
  }
  // Reached only when every word parsed, so a bad string is not cached and throws again on each
  // call.
  return cache.emplace(std::move(key), std::move(st)).first->second;
}

}  // namespace velkor::platform::tui
