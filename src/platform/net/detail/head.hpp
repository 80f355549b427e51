#pragma once
// Internal to platform/net: the head-size limit shared by the client and the server.
//
// Beast's parser takes a head line by line and applies its header limit to each call's part
// only, so a head that arrives over several reads is measured here as a whole.

#include <cstddef>
#include <string_view>

namespace velkor::platform::net::detail {

// Whether a head passes `limit`, given the head bytes the parser has taken so far and the unparsed
// bytes that follow them. The end of the head is searched for only when the total could pass the
// limit, so a head that trickles in is not scanned again on every read.
inline bool head_too_large(std::size_t taken, std::string_view unparsed, std::size_t limit) {
  if (taken + unparsed.size() <= limit) return false;
  const auto end = unparsed.find("\r\n\r\n");
  return taken + (end == std::string_view::npos ? unparsed.size() : end + 4) > limit;
}

}  // namespace velkor::platform::net::detail
