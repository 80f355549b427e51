#pragma once
// The loaded encoding's state, shared by the loader and the encoder of this layer only.

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/regex.hpp"
#include "platform/tokens/ranks_format.hpp"
#include "platform/tokens/tokens.hpp"

namespace velkor::platform::tokens {

inline constexpr Rank NO_RANK = 0xFFFFFFFFu;

struct Encoding::Impl {
  std::string name;
  void* map = nullptr;  // the whole file, mapped read-only
  std::size_t map_size = 0;
  std::uint32_t count = 0, longest = 0, slots = 0;
  const unsigned char* token_bytes = nullptr;
  const unsigned char* offsets = nullptr;  // u32 × (count + 1)
  const unsigned char* table = nullptr;    // u32 × slots
  std::vector<std::pair<std::string, Rank>> specials;
  std::vector<std::string> models;
  std::optional<text::Regex> pattern;

  ~Impl();

  std::uint32_t offset(Rank r) const { return format::read_u32(offsets + 4 * std::size_t{r}); }
  std::string_view token(Rank r) const {
    const std::uint32_t b = offset(r);
    return {reinterpret_cast<const char*>(token_bytes) + b, offset(r + 1) - b};
  }
  // The rank of these bytes, NO_RANK when they are no token. No allocation.
  Rank lookup(const char* p, std::size_t n) const {
    if (n == 0 || n > longest) return NO_RANK;
    const std::uint32_t mask = slots - 1;
    std::uint32_t s = static_cast<std::uint32_t>(format::hash_bytes(p, n)) & mask;
    for (;;) {
      const std::uint32_t v = format::read_u32(table + 4 * std::size_t{s});
      if (v == 0) return NO_RANK;
      const Rank r = v - 1;
      const std::string_view t = token(r);
      if (t.size() == n && std::memcmp(t.data(), p, n) == 0) return r;
      s = (s + 1) & mask;
    }
  }
};

struct EncodingAccess {
  static std::unique_ptr<Encoding> make(std::unique_ptr<Encoding::Impl> impl) {
    return std::unique_ptr<Encoding>(new Encoding(std::move(impl)));
  }
  static const Encoding::Impl& impl(const Encoding& e) { return *e.impl_; }
};

}  // namespace velkor::platform::tokens
