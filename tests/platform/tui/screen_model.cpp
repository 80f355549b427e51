/*
 * Plays terminal output into a grid of cells, as a small and strict terminal. apply cuts the bytes
 * into text, hyperlinks and control sequences: text draws at the cursor with the current pen, csi
 * moves, erases and scrolls, and sgr changes the pen. Cursor, pen and scroll region last from one
 * call to the next, so frames can be fed one at a time, but a sequence must be whole within its
 * call. Sequences outside the handled set throw instead of being skipped, so a test cannot pass on
 * output the model did not understand.
 */
#include "screen_model.hpp"

#include <vector>

#include "platform/text/text.hpp"

namespace tui = velkor::platform::tui;

namespace tui_test {

namespace {
// Splits at semicolons and gives -1 for an empty parameter, so callers can tell it from a written
// 0. An empty string yields {-1} and "5;" yields {5, -1}; there is always a first entry, which csi
// relies on when it reads n[0].
std::vector<int> params_of(std::string_view p) {
  std::vector<int> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find(';', i);
    if (j == std::string_view::npos) j = p.size();
    auto part = p.substr(i, j - i);
    out.push_back(part.empty() ? -1 : std::stoi(std::string(part)));
    i = j + 1;
  }
  return out;
}
}  // namespace

void ScreenModel::apply(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size()) {
    if (b[i] != '\x1b') {
      std::size_t j = b.find('\x1b', i);
      if (j == std::string_view::npos) j = b.size();
      text(b.substr(i, j - i));
      i = j;
      continue;
    }
    if (i + 1 >= b.size()) throw std::runtime_error("lone ESC");
    char k = b[i + 1];
    if (k == '\\') {  // ST closing nothing: part of the restore prefix
      i += 2;
      continue;
    }
    if (k == ']') {
      std::size_t end = b.find("\x1b\\", i);
      if (end == std::string_view::npos) throw std::runtime_error("unterminated OSC");
      auto body = b.substr(i + 2, end - i - 2);
      // Only links without parameters are accepted. An empty target after the prefix leaves
      // pen_.link empty, which closes the link.
      if (!body.starts_with("8;;"))
        throw std::runtime_error("OSC other than 8: " + std::string(body));
      pen_.link = std::string(body.substr(3));
      for (unsigned char c : pen_.link)
        if (c < 0x21 || c > 0x7e) throw std::runtime_error("unencoded link byte");
      i = end + 2;
      continue;
    }
    if (k != '[') throw std::runtime_error("unexpected ESC " + std::string(1, k));
    // Scans to the final byte, 0x40 to 0x7e: in "\x1b[12;5H" the parameters are "12;5" and the
    // final byte is H.
    std::size_t j = i + 2;
    while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7e)) ++j;
    if (j >= b.size()) throw std::runtime_error("unterminated CSI");
    csi(b.substr(i + 2, j - i - 2), b[j]);
    i = j + 1;
  }
}

void ScreenModel::text(std::string_view utf8) {
  auto cps = velkor::platform::text::decode_utf8(utf8);
  auto starts = tui::grapheme_starts(cps);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t e = k + 1 < starts.size() ? starts[k + 1] : cps.size();
    auto cl = cps.substr(starts[k], e - starts[k]);
    // Line feeds and carriage returns are refused too, so the cursor can be placed only by control
    // sequences.
    for (char32_t c : cl)
      if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0))
        throw std::runtime_error("control character in text");
    std::string g = velkor::platform::text::encode_utf8(cl);
    int w = tui::text_width(g);
    // There is no wrapping: x may stand one past the last column after a full row, but the next
    // glyph there throws.
    if (!screen.contains(x, y)) throw std::runtime_error("text outside the screen");
    tui::Cell c = pen_;
    c.glyph = g;
    c.width = static_cast<std::uint8_t>(w);
    screen.at(x, y) = c;
    // A wide glyph in the last column has no room for its right half, so only its first cell is
    // written.
    if (w == 2 && screen.contains(x + 1, y)) {
      tui::Cell r = c;
      r.glyph.clear();
      r.width = 0;
      screen.at(x + 1, y) = r;
    }
    x += w;
  }
}

void ScreenModel::csi(std::string_view p, char f) {
  // Erased cells take the pen's colours but not its attributes or link.
  auto blank = [&](int cx, int cy) {
    tui::Cell c;
    c.fg = pen_.fg;
    c.bg = pen_.bg;
    screen.at(cx, cy) = c;
  };
  if (p == "?25" && (f == 'h' || f == 'l')) {
    cursor_visible = f == 'h';
    return;
  }
  if (p == "?2026" && (f == 'h' || f == 'l')) {
    sync = f == 'h';
    return;
  }
  // Other private sequences are refused before params_of, which expects numbers.
  if (!p.empty() && (p[0] < '0' || p[0] > '9') && p[0] != ';')
    throw std::runtime_error("unexpected CSI " + std::string(p) + f);
  auto n = params_of(p);
  switch (f) {
    case 'm':
      sgr(p);
      return;
    case 'H':
      // Positions count from 1, and a missing or zero value means 1: "23;2" gives y 22 and x 1,
      // and no parameters give the top left corner.
      y = (n[0] > 0 ? n[0] : 1) - 1;
      x = (n.size() > 1 && n[1] > 0 ? n[1] : 1) - 1;
      return;
    case 'K':
      if (!p.empty()) throw std::runtime_error("CSI K with a parameter");
      for (int cx = x; cx < screen.cols(); ++cx) blank(cx, y);
      return;
    case 'X':
      // Clipped at the right edge: at column 38 of 40, a count of 5 clears columns 38 and 39. The
      // cursor stays.
      for (int cx = x; cx < std::min(screen.cols(), x + std::max(1, n[0])); ++cx) blank(cx, y);
      return;
    case 'J':
      if (n[0] != 2) throw std::runtime_error("CSI J other than 2");
      // Unlike the erases above, this ignores the pen and fills with default cells; the cursor
      // does not move.
      for (int cy = 0; cy < screen.rows(); ++cy)
        for (int cx = 0; cx < screen.cols(); ++cx) screen.at(cx, cy) = tui::Cell{};
      return;
    case 'r':
      if (p.empty()) {
        top_ = 0;
        // -1 marks that no region is set, which the scroll below tests for.
        bottom_ = -1;
      } else {
        top_ = n[0] - 1;
        bottom_ = n[1] - 1;
      }
      // Setting or resetting the region also homes the cursor, as on a real terminal, so text
      // after it needs a new position.
      x = y = 0;
      return;
    case 'S':
    case 'T': {
      if (bottom_ < 0) throw std::runtime_error("scroll outside a region");
      int k = std::max(1, n[0]);
      // Rows are read from a copy because they overlap. With region 0 to 19 and S by 1, rows 0 to
      // 18 take 1 to 19 and row 19 becomes default cells, whatever the pen's background.
      tui::CellBuffer copy = screen;
      for (int cy = top_; cy <= bottom_; ++cy) {
        int src = f == 'S' ? cy + k : cy - k;
        for (int cx = 0; cx < screen.cols(); ++cx)
          screen.at(cx, cy) = src >= top_ && src <= bottom_ ? copy.at(cx, src) : tui::Cell{};
      }
      return;
    }
    default:
      throw std::runtime_error("unexpected CSI " + std::string(p) + f);
  }
}

void ScreenModel::sgr(std::string_view p) {
  auto n = params_of(p);
  for (std::size_t i = 0; i < n.size(); ++i) {
    // An empty parameter counts as 0, so a bare "\x1b[m" resets. Codes apply from left to right:
    // "0;1" ends in bold.
    int v = n[i] < 0 ? 0 : n[i];
    auto& a = pen_.attrs;
    switch (v) {
      case 0: {
        // A reset does not end a hyperlink, which only its own sequence closes, so the link is
        // carried over.
        std::string link = pen_.link;
        pen_ = tui::Cell{};
        pen_.link = link;
        break;
      }
      case 1:
        a |= tui::BOLD;
        break;
      case 2:
        a |= tui::DIM;
        break;
      case 3:
        a |= tui::ITALIC;
        break;
      case 4:
        a |= tui::UNDERLINE;
        break;
      case 7:
        a |= tui::REVERSE;
        break;
      case 9:
        a |= tui::STRIKE;
        break;
      case 22:
        // Code 22 is the off switch for both bold and dim, so a renderer dropping one must set the
        // other again.
        a &= ~(tui::BOLD | tui::DIM);
        break;
      case 23:
        a &= ~tui::ITALIC;
        break;
      case 24:
        a &= ~tui::UNDERLINE;
        break;
      case 27:
        a &= ~tui::REVERSE;
        break;
      case 29:
        a &= ~tui::STRIKE;
        break;
      case 39:
        pen_.fg = {};
        break;
      case 49:
        pen_.bg = {};
        break;
      case 38:
      case 48: {
        tui::Color& c = v == 38 ? pen_.fg : pen_.bg;
        if (i + 1 < n.size() && n[i + 1] == 2 && i + 4 < n.size()) {
          c = tui::Color::rgb(static_cast<std::uint8_t>(n[i + 2]),
                              static_cast<std::uint8_t>(n[i + 3]),
                              static_cast<std::uint8_t>(n[i + 4]));
          // Skips the mode and three channels: in "38;2;10;20;30" the loop goes on after the 30.
          // Otherwise the channels would be read as style codes.
          i += 4;
        } else if (i + 2 < n.size() && n[i + 1] == 5) {
          throw std::runtime_error("256-colour output in a truecolour test");
        } else {
          throw std::runtime_error("bad extended colour");
        }
        break;
      }
      default:
        // Bright colours follow the eight basic ones: 93 gives 93 - 90 + 8 = 11, and 100 gives
        // background 8.
        if (v >= 30 && v <= 37)
          pen_.fg = tui::Color::named(static_cast<std::uint8_t>(v - 30));
        else if (v >= 40 && v <= 47)
          pen_.bg = tui::Color::named(static_cast<std::uint8_t>(v - 40));
        else if (v >= 90 && v <= 97)
          pen_.fg = tui::Color::named(static_cast<std::uint8_t>(v - 90 + 8));
        else if (v >= 100 && v <= 107)
          pen_.bg = tui::Color::named(static_cast<std::uint8_t>(v - 100 + 8));
        else
          throw std::runtime_error("unexpected SGR " + std::to_string(v));
    }
  }
}

}  // namespace tui_test
