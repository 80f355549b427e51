// Strict UTF-8 checking with Python's error texts, universal newlines, and characters that do not
// print made visible.

#include <utf8proc.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/text/internal.hpp"
#include "platform/text/text.hpp"

namespace velkor::platform::text {

namespace {

// Checks UTF-8 piece by piece, folds line endings to "\n" and rewrites unprintable characters as
// visible text. Nothing is kept here between pieces: the caller supplies the stream offset, which
// turns an index into the absolute position shown in errors, and the flag that remembers a
// trailing carriage return. The checker raises on bad bytes, while the display function accepts
// any bytes and substitutes U+FFFD.
[[noreturn]] void decode_failure(std::string_view bytes, std::size_t at, std::size_t len,
                                 std::uint64_t offset, const char* reason) {
  const std::uint64_t pos = offset + at;
  if (len <= 1) {
    throw UnicodeDecodeError(
        fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
                    static_cast<unsigned char>(bytes[at]), pos, reason));
  }
  throw UnicodeDecodeError(fmt::format("'utf-8' codec can't decode bytes in position {}-{}: {}",
                                       pos, pos + len - 1, reason));
}

}  // namespace

// Returns how many leading bytes form complete characters; the caller must present the rest again
// with the next piece. For "a" E2 82 it returns 1 when final is false, and otherwise raises for
// positions 1-2 at offset 0.
std::size_t check_utf8_strict(std::string_view bytes, std::uint64_t offset, bool final) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, b + i, 8);
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b0 = b[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    int need;
    // These bounds apply to the first continuation byte, where overlong forms are excluded: E0 80
    // would encode something below U+0800. Later bytes get the full range back.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      decode_failure(bytes, i, 1, offset, "invalid start byte");
    }
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n) {
        if (!final) return i;
        decode_failure(bytes, i, j - i, offset, "unexpected end of data");
      }
      // The reported length leaves out the offending byte: E2 28 blames only E2, E2 82 28 blames
      // two bytes.
      if (b[j] < lo || b[j] > hi)
        decode_failure(bytes, i, j - i, offset, "invalid continuation byte");
      lo = 0x80;
      hi = 0xBF;
    }
    i = j;
  }
  return n;
}

void append_universal_newlines(std::string& out, std::string_view piece, bool& pending_cr) {
  std::size_t i = 0;
  // The newline for that "\r" is already written, so only its "\n" is skipped: "a\r" then "\nb"
  // gives "a\nb". An empty piece keeps the flag.
  if (pending_cr && !piece.empty()) {
    if (piece[0] == '\n') i = 1;
    pending_cr = false;
  }
  while (i < piece.size()) {
    const void* hit = std::memchr(piece.data() + i, '\r', piece.size() - i);
    if (!hit) {
      out.append(piece.substr(i));
      return;
    }
    const std::size_t cr = static_cast<std::size_t>(static_cast<const char*>(hit) - piece.data());
    out.append(piece.substr(i, cr - i));
    out.push_back('\n');
    i = cr + 1;
    if (i == piece.size()) {
      pending_cr = true;
    } else if (piece[i] == '\n') {
      ++i;
    }
  }
}

char32_t control_picture(char32_t cp) {
  // For example 0x0A becomes U+240A; a result of 0 means the character has no picture.
  if (cp < 0x20) return 0x2400 + cp;
  if (cp == 0x7F) return 0x2421;
  return 0;
}

bool shown_by_code_point(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return false;
  if (!detail::is_printable(cp)) return true;
  // Catches characters that count as printable yet normally show nothing, such as the variation
  // selector U+FE0F.
  return cp <= 0x10FFFF && utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->ignorable;
}

std::string visible_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t cp = detail::next_code_point(s, i);
    // Advances i past the character, so the bytes from at to i are its original encoding.
    if (cp == detail::REPLACEMENT) {
      detail::put_utf8(out, cp);  // an invalid byte never passes through raw
    } else if (shown_by_code_point(cp)) {
      out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(cp));
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  return out;
}

}  // namespace velkor::platform::text
