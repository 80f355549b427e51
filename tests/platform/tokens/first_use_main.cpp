// Exits 0 when nothing is loaded before first use and eight threads at first use load once and
// agree with a single thread.
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/tokens/tokens.hpp"

namespace tokens = velkor::platform::tokens;

int main() {
  if (tokens::detail::load_count() != 0) return 10;
  std::vector<std::int64_t> counts(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&counts, i] {
      counts[i] = tokens::get_encoding("o200k_base").count_ordinary("hello world, once per thread");
    });
  for (auto& t : threads) t.join();
  if (tokens::detail::load_count() != 1) return 11;
  const auto one =
      tokens::encoding_for_model("gpt-4o").count_ordinary("hello world, once per thread");
  for (auto c : counts)
    if (c != one) return 12;
  std::printf("%lld\n", static_cast<long long>(one));
  return tokens::detail::load_count() == 1 ? 0 : 13;
}
