#pragma once
// The compact ranks file that the build converts from the tiktoken package and the tokens layer
// maps read-only. Shared by the converter (which writes it) and the loader (which checks it).
//
// Layout, all integers little-endian:
//   header (HEADER_SIZE bytes): MAGIC, u32 VERSION, u32 token count (highest rank + 1), u32
//     longest token, u32 table slots (a power of two), then SECTION_COUNT pairs of u64 (offset,
//     size) in the order of `Section`.
//   TOKEN_BYTES: the bytes of every token, in rank order.
//   TOKEN_OFFSETS: u32 × (count + 1); rank r spans [off[r], off[r+1]); an unused rank is empty.
//   TABLE: u32 × slots, open addressing with linear probing from hash_bytes(token) & (slots - 1);
//     a slot holds rank + 1, or 0 when empty.
//   SPECIALS: u32 n, then n × (u32 id, u32 length, bytes), ascending id.
//   MODELS: u32 n, then n × (u32 length, bytes): the model names that use this encoding.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::platform::tokens::format {

static_assert(std::endian::native == std::endian::little, "the ranks file is read in place");

inline constexpr char MAGIC[8] = {'V', 'K', 'R', 'A', 'N', 'K', 'S', '\0'};
inline constexpr std::uint32_t VERSION = 1;

enum Section : std::uint32_t { TOKEN_BYTES, TOKEN_OFFSETS, TABLE, SPECIALS, MODELS, SECTION_COUNT };

inline constexpr std::size_t HEADER_FIXED = 8 + 4 * 4;
inline constexpr std::size_t HEADER_SIZE = HEADER_FIXED + SECTION_COUNT * 16;

// The reference's pre-tokenisation pattern for o200k_base, byte for byte as the package ships it
// (the converter refuses a package whose pat_str differs).
inline constexpr std::string_view PATTERN =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// A fixed, seedless hash over 8-byte words, so the converter's table is the loader's.
inline std::uint64_t hash_bytes(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  return h;
}

// Standard base64 with padding: how the package spells tokens, and the canonical form's spelling.
inline constexpr std::string_view BASE64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline std::string base64_encode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << 16;
    if (i + 1 < s.size())
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += BASE64[v >> 18];
    out += BASE64[(v >> 12) & 63];
    out += i + 1 < s.size() ? BASE64[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? BASE64[v & 63] : '=';
  }
  return out;
}

// nullopt for anything but whole, padded groups of the alphabet.
inline std::optional<std::string> base64_decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = s[i + k];
      std::size_t d = 0;
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        ++pad;
      } else {
        d = pad ? std::string_view::npos : BASE64.find(c);
        if (d == std::string_view::npos) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

inline std::uint32_t read_u32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t read_u64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace velkor::platform::tokens::format
