#pragma once
// Seeds of the fuzz replay tests, shared with libFuzzer: when VELKOR_FUZZ_CORPUS names a folder,
// every seed given here is also written there as one file, so the fuzzer starts from the same
// inputs the replay test checks (CI runs the fuzzers from that folder).

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace velkor::test_support {

inline void save_fuzz_seed(std::string_view input) {
  const char* dir = std::getenv("VELKOR_FUZZ_CORPUS");
  if (dir == nullptr || *dir == '\0') return;
  const std::string name =
      std::string(dir) + "/seed-" + std::to_string(std::hash<std::string_view>{}(input));
  std::ofstream(name, std::ios::binary)
      .write(input.data(), static_cast<std::streamsize>(input.size()));
}

}  // namespace velkor::test_support
