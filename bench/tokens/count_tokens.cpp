// count-tokens [--time] [--max-bytes N] FILE...: one "<count>\t<path>" line per readable file,
// then "<sum>\ttotal". Files are read as Node's readFileSync(path, "utf8") reads them (invalid
// UTF-8 replaced, BOM and line ends kept), and counted with o200k_base's count_ordinary, part by
// part, so memory follows the longest piece rather than the file. A file larger than N bytes (by
// default the codebase scan's limit, 8 MiB) is refused like an unreadable one: one piece of it
// (a run of NUL bytes) could be the whole file.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/text/text.hpp"
#include "platform/tokens/tokens.hpp"

// The scan's compiled default, from the settings table (src/velkor/core/CMakeLists.txt).
#ifndef VELKOR_DEFAULT_MAX_COUNTED_FILE_BYTES
#error "VELKOR_DEFAULT_MAX_COUNTED_FILE_BYTES comes from the build"
#endif

namespace tokens = velkor::platform::tokens;
namespace text = velkor::platform::text;
namespace misc = velkor::platform::misc;

namespace {

constexpr std::size_t STEP = 64 * 1024;

// Reads a file in steps, each part as valid UTF-8 (a character cut at a step's end waits for the
// next one), to `part`; the error text when it cannot be read or is too large.
template <class Part>
std::string read_parts(const std::string& path, std::uint64_t max_bytes, Part part) {
  try {
    misc::ReadableFile file(path);
    if (file.size() > max_bytes) return "larger than " + text::byte_size_text(max_bytes);
    std::string carry, block;
    while (file.read_some(block, STEP)) {
      carry += block;
      const std::size_t keep = text::utf8_cut_off_tail(carry);
      part(text::repair_utf8(std::string_view(carry).substr(0, carry.size() - keep)));
      carry.erase(0, carry.size() - keep);
    }
    if (!carry.empty()) part(text::repair_utf8(carry));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  bool timed = false;
  std::uint64_t max_bytes = VELKOR_DEFAULT_MAX_COUNTED_FILE_BYTES;
  std::vector<std::string> paths;
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--time" && paths.empty() && !timed) {
      timed = true;
    } else if (a == "--max-bytes" && paths.empty() && i + 1 < argc) {
      try {
        const std::int64_t n = text::parse_int(argv[++i]);
        usage = n <= 0;
        max_bytes = static_cast<std::uint64_t>(n);
      } catch (const std::exception&) {
        usage = true;
      }
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty() || usage) {
    std::fputs("usage: count-tokens [--time] [--max-bytes N] FILE...\n", stderr);
    return 2;
  }
  int status = 0;
  auto refuse = [&](const std::string& path, const std::string& why) {
    std::fprintf(stderr, "count-tokens: %s: %s\n", path.c_str(), why.c_str());
    status = 1;
  };
  // --time reads every file first, so the clock sees the counting alone.
  std::vector<std::string> texts(paths.size());
  std::vector<bool> readable(paths.size(), false);
  if (timed) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string why =
          read_parts(paths[i], max_bytes, [&](std::string part) { texts[i] += part; });
      readable[i] = why.empty();
      if (!readable[i]) refuse(paths[i], why);
    }
  }
  using Clock = std::chrono::steady_clock;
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
  tokens::TokenCounter counter(*enc);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::int64_t n = 0;
    if (timed) {
      if (!readable[i]) continue;
      const auto c0 = Clock::now();
      const std::string_view whole = texts[i];
      for (std::size_t at = 0; at < whole.size(); at += STEP) counter.add(whole.substr(at, STEP));
      n = counter.finish();
      counting += std::chrono::duration<double>(Clock::now() - c0).count();
      bytes += static_cast<std::int64_t>(whole.size());
      texts[i] = std::string();
    } else {
      const std::string why = read_parts(paths[i], max_bytes, [&](const std::string& part) {
        bytes += static_cast<std::int64_t>(part.size());
        counter.add(part);
      });
      if (!why.empty()) {
        counter.finish();
        refuse(paths[i], why);
        continue;
      }
      n = counter.finish();
    }
    total += n;
    std::printf("%lld\t%s\n", static_cast<long long>(n), paths[i].c_str());
  }
  std::printf("%lld\ttotal\n", static_cast<long long>(total));
  if (timed)
    std::fprintf(stderr, "count-tokens: load_ms=%.3f count_s=%.6f bytes=%lld\n",
                 std::chrono::duration<double, std::milli>(t1 - t0).count(), counting,
                 static_cast<long long>(bytes));
  return status;
}
