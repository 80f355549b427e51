// SHA-256 through OpenSSL's own SHA-256 code, which uses the CPU's SHA extensions where present
// (about six times faster than libsodium's portable code on multi-megabyte inputs). Called
// directly, not through EVP: EVP's first use sets up OpenSSL's provider tables, about 2 MiB of
// code and data and 140 KiB of heap that a process without a TLS connection never needs. EVP
// serves only the other digests named to Hasher.
// The direct SHA256_* calls are deprecated in OpenSSL 3, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/misc/misc.hpp"
#include "platform/text/text.hpp"

namespace velkor::platform::misc {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  static_assert(SHA256_DIGEST_LENGTH == 32);
  std::array<unsigned char, 32> digest{};
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(digest.data(), &ctx) != 1)
    throw runtime::RuntimeError("SHA-256 computation failed");
  return digest;
}

namespace {
std::string to_hex(const unsigned char* digest, std::size_t size) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}
}  // namespace

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(sha256(bytes));
}

std::string sha256_hex(const std::array<unsigned char, 32>& digest) {
  return to_hex(digest.data(), digest.size());
}

// SHA-256 by the direct code, any other digest through EVP.
struct Hasher::State {
  SHA256_CTX sha256{};
  EVP_MD_CTX* evp = nullptr;
  ~State() { EVP_MD_CTX_free(evp); }
};

Hasher::Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::optional<Hasher> Hasher::create(std::string_view algorithm) {
  auto state = std::make_unique<State>();
  if (text::lower(algorithm) == "sha256") {
    if (SHA256_Init(&state->sha256) != 1)
      throw runtime::RuntimeError("Could not start the " + std::string(algorithm) + " hash");
    return Hasher(std::move(state));
  }
  const EVP_MD* md = EVP_get_digestbyname(std::string(algorithm).c_str());
  if (md == nullptr) return std::nullopt;
  state->evp = EVP_MD_CTX_new();
  if (state->evp == nullptr || EVP_DigestInit_ex(state->evp, md, nullptr) != 1)
    throw runtime::RuntimeError("Could not start the " + std::string(algorithm) + " hash");
  return Hasher(std::move(state));
}

Hasher::Hasher(Hasher&& other) noexcept = default;

Hasher::~Hasher() = default;

void Hasher::update(std::string_view bytes) {
  const int ok = state_->evp != nullptr
                     ? EVP_DigestUpdate(state_->evp, bytes.data(), bytes.size())
                     : SHA256_Update(&state_->sha256, bytes.data(), bytes.size());
  if (ok != 1) throw runtime::RuntimeError("Hash computation failed");
}

std::string Hasher::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = SHA256_DIGEST_LENGTH;
  const int ok = state_->evp != nullptr ? EVP_DigestFinal_ex(state_->evp, digest, &len)
                                        : SHA256_Final(digest, &state_->sha256);
  if (ok != 1) throw runtime::RuntimeError("Hash computation failed");
  return to_hex(digest, len);
}

}  // namespace velkor::platform::misc
