// SHA-256 through OpenSSL's EVP interface, which uses the CPU's SHA extensions where present
// (about four times faster than portable code on multi-megabyte inputs).

#include <openssl/evp.h>

#include <array>
#include <string>
#include <string_view>

#include "platform/misc/misc.hpp"

namespace velkor::platform::misc {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size())
    throw runtime::RuntimeError("SHA-256 computation failed");
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto digest = sha256(bytes);
  std::string out;
  out.reserve(64);
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace velkor::platform::misc
