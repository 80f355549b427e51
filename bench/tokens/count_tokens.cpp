// count-tokens [--time] FILE...: one "<count>\t<path>" line per readable file, then
// "<sum>\ttotal". Files are read as Node's readFileSync(path, "utf8") reads them (invalid UTF-8
// replaced, BOM and line ends kept), and counted with o200k_base's count_ordinary.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/misc/misc.hpp"
#include "platform/text/text.hpp"
#include "platform/tokens/tokens.hpp"

namespace tokens = velkor::platform::tokens;
namespace text = velkor::platform::text;
namespace misc = velkor::platform::misc;

int main(int argc, char** argv) {
  bool timed = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--time" && paths.empty() && !timed)
      timed = true;
    else
      paths.push_back(a);
  }
  if (paths.empty()) {
    std::fputs("usage: count-tokens [--time] FILE...\n", stderr);
    return 2;
  }
  int status = 0;
  std::vector<std::string> texts(paths.size());
  std::vector<bool> readable(paths.size(), false);
  auto read = [&](std::size_t i) {
    try {
      texts[i] = text::repair_utf8(misc::read_file(paths[i]));
      readable[i] = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "count-tokens: %s: %s\n", paths[i].c_str(), e.what());
      status = 1;
    }
  };
  using Clock = std::chrono::steady_clock;
  if (timed)
    for (std::size_t i = 0; i < paths.size(); ++i) read(i);
  const auto t0 = Clock::now();
  const tokens::Encoding* enc = nullptr;
  try {
    enc = &tokens::get_encoding("o200k_base");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "count-tokens: %s\n", e.what());
    return 1;
  }
  const auto t1 = Clock::now();
  std::int64_t total = 0, bytes = 0;
  double counting = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!timed) read(i);
    if (!readable[i]) continue;
    const auto c0 = Clock::now();
    const std::int64_t n = enc->count_ordinary(texts[i]);
    counting += std::chrono::duration<double>(Clock::now() - c0).count();
    bytes += static_cast<std::int64_t>(texts[i].size());
    total += n;
    std::printf("%lld\t%s\n", static_cast<long long>(n), paths[i].c_str());
    if (!timed) texts[i] = std::string();
  }
  std::printf("%lld\ttotal\n", static_cast<long long>(total));
  if (timed)
    std::fprintf(stderr, "count-tokens: load_ms=%.3f count_s=%.6f bytes=%lld\n",
                 std::chrono::duration<double, std::milli>(t1 - t0).count(), counting,
                 static_cast<long long>(bytes));
  return status;
}
