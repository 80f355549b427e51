/*
 * Builds 26-character identifiers that sort as text by their millisecond of creation. new_ulid()
 * gathers 10 random bytes and the current time, and make_ulid() turns them into text without other
 * input, so equal arguments give equal results. Identifiers made within the same millisecond are
 * ordered by their random part alone.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"

namespace velkor::platform::misc {

namespace {
// The characters stand in ascending ASCII order, which makes text order match numeric order.
constexpr char CROCKFORD[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
}

std::string make_ulid(std::chrono::system_clock::time_point when,
                      const unsigned char (&random)[10]) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::uint64_t time = static_cast<std::uint64_t>(ms) & ((std::uint64_t{1} << 48) - 1);
  // 128 bits = 48 time bits then 80 random bits, written as 26 digits of 5 bits (the first has 3).
  unsigned char bytes[16];
  // Most significant byte first, so that the time leads the 128-bit number.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(time >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) bytes[6 + i] = random[i];
  std::string out(26, '0');
  // Digits are filled from the right, 5 bits each. Digit 9 starts at bit 80, the lowest time bit,
  // so a time of 1 ms gives "0000000001" before the random digits.
  for (int digit = 25, bit = 0; digit >= 0; --digit, bit += 5) {
    unsigned value = 0;
    for (int b = 0; b < 5 && bit + b < 128; ++b) {
      const int pos = bit + b;  // counted from the least significant bit
      const unsigned byte = bytes[15 - pos / 8];
      value |= ((byte >> (pos % 8)) & 1u) << b;
    }
    out[static_cast<std::size_t>(digit)] = CROCKFORD[value];
  }
  return out;
}

std::string new_ulid() {
  unsigned char random[10];
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until all
  // 10 are filled.
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw runtime::FileError(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return make_ulid(std::chrono::system_clock::now(), random);
}

}  // namespace velkor::platform::misc
