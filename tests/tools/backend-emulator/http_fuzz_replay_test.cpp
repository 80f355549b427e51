// Replays the HTTP fuzz entry over seed replies and requests and their random mutations (a fixed
// seed, so every run sees the same inputs).

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/fuzz_corpus.hpp"

// Feeds the fuzz entry hand-written wire bytes and small random edits of them, as an ordinary
// test. The test walks the seed table; for each seed it saves the input, sends it unchanged, then
// sends twelve edited copies. The first byte of an input picks the side: '0' is 48 and so even,
// '1' is 49 and so odd. One generator runs through the whole test, so a seed added or moved
// changes the edits of the seeds after it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void feed(char side, const std::string& bytes) {
  std::string input(1, side);
  input += bytes;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Makes one to four edits, each an erase, an insert or an overwrite at a position from 0 up to and
// including the length. At the length itself an insert appends and the other two do nothing, so an
// edit may change nothing and an empty string can only grow.
std::string mutate(std::string s, std::mt19937& rng) {
  static const std::string alphabet = "\r\n :;,=-0123456789abcdefxHTP/{}\"\\\x80\xff";
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 3) {
      case 0:
        if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
        break;
      case 1:
        s.insert(pos, 1, alphabet[rng() % alphabet.size()]);
        break;
      default:
        if (pos < s.size()) s[pos] = alphabet[rng() % alphabet.size()];
    }
  }
  return s;
}

struct Seed {
  char side;  // '0': a reply to the client, '1': a request to the emulator
  std::string bytes;
};

const std::vector<Seed>& seeds() {
  static const std::vector<Seed> all = {
      {'0',
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {'0', "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"},
      {'0', "HTTP/1.1 302 Found\r\nLocation: http://[::1\r\nContent-Length: 0\r\n\r\n"},
      {'0', "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=latin-1\r\n\r\n\xe9t\xe9"},
      {'0', "HTTP/1.1 500 \r\nContent-Length: 99999999999999999999\r\n\r\nx"},
      {'0', "HTTP/1.0 204 No Content\r\n\r\n"},
      {'0', "garbage\r\n\r\n"},
      {'0', ""},
      {'1', "GET /README.md HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {'1',
       "POST /identitytoolkit.googleapis.com/v1/accounts:signUp?key=x HTTP/1.1\r\n"
       "Host: h\r\nContent-Type: application/json\r\nContent-Length: 49\r\n\r\n"
       "{\"email\":\"a@b.c\",\"password\":\"secret1\",\"x\":[1]}"},
      {'1',
       "POST /functions/v1_take_payment HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n{\"a\":"},
      {'1',
       "PATCH /v1/projects/p/databases/(default)/documents/users/u?updateMask.fieldPaths=a "
       "HTTP/1.1\r\nAuthorization: Bearer x.y.z\r\nContent-Length: 2\r\n\r\n{}"},
      {'1',
       "POST /__emulator/users HTTP/1.1\r\nContent-Length: 21\r\n\r\n{\"email\": \"u@x.test\"}"},
      {'1', "GET /pypi/velkor/json HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {'1', "\x16\x03\x01\x00\x05hello"},
  };
  return all;
}

TEST(HttpFuzz, SeedsAndMutations) {
  std::mt19937 rng(4242);
  for (const auto& seed : seeds()) {
    velkor::test_support::save_fuzz_seed(std::string(1, seed.side) + seed.bytes);
    feed(seed.side, seed.bytes);
    // mutate takes its string by value, so each round edits the seed itself and the edits do not
    // pile up.
    for (int round = 0; round < 12; ++round) feed(seed.side, mutate(seed.bytes, rng));
  }
  // Nothing is compared: the test passes by getting here, as a crash or trap ends the process
  // first.
  SUCCEED();
}

}  // namespace
