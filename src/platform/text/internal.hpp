#pragma once
// Private helpers shared by the text module's sources.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::platform::text::detail {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the code point at s[i] and advances i. An invalid sequence yields U+FFFD and consumes
// its maximal subpart (the Unicode "substitution of maximal subparts" that Python's
// errors="replace" uses), so each bad run maps to the same number of U+FFFD as in Python.
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return REPLACEMENT;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return REPLACEMENT;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    if (b < lo || b > hi) {
      i = j;
      return REPLACEMENT;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

inline void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = REPLACEMENT;
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    put_utf8(out, REPLACEMENT);
  }
}

// The character that a one-letter escape stands for: the letter's place in from, taken from to;
// 0 when the letter is not one of them.
inline char escape_target(char32_t letter, std::string_view from, std::string_view to) {
  if (letter >= 0x80) return 0;
  const std::size_t k = from.find(static_cast<char>(letter));
  return k == std::string_view::npos ? 0 : to[k];
}

// repr(x) of a finite or non-finite float into buf (at least 32 bytes); returns the length.
std::size_t write_float_repr(double x, char* buf);

// float() of plain ASCII decimal text (no underscores, no spaces): overflow gives +-inf and
// underflow +-0.0 as in Python; nullopt when the text is not a number.
std::optional<double> parse_decimal_double(std::string_view text);

// Python's str.isprintable() for one code point (used by repr).
bool is_printable(char32_t cp);

// Python's repr(str) quoting, appended to out.
void append_repr(std::string& out, std::string_view s);

}  // namespace velkor::platform::text::detail
