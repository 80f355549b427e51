#pragma once
// Golden texts and fixtures of the tree, read through VELKOR_SOURCE_DIR.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace velkor::testing {

// The source tree the tests run from (VELKOR_SOURCE_DIR, else the working folder).
inline std::filesystem::path source_dir() {
  const char* source = std::getenv("VELKOR_SOURCE_DIR");
  return source ? source : ".";
}

// The text of tests/velkor/golden/<relative> ("" when missing), never written.
inline std::string read_golden(std::string_view relative) {
  std::ifstream in(source_dir() / "tests/velkor/golden" / relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text of tests/velkor/golden/<relative> ("" when missing); with VELKOR_UPDATE_GOLDEN set the
// file is written from `actual` first.
inline std::string golden_text(std::string_view relative, const std::string& actual) {
  if (std::getenv("VELKOR_UPDATE_GOLDEN") != nullptr) {
    const std::filesystem::path path = source_dir() / "tests/velkor/golden" / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
  }
  return read_golden(relative);
}

}  // namespace velkor::testing
