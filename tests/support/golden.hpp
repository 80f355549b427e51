#pragma once
// Golden texts under tests/velkor/golden/, read through VELKOR_SOURCE_DIR.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace velkor::testing {

// The text of tests/velkor/golden/<relative> ("" when missing); with VELKOR_UPDATE_GOLDEN set the
// file is written from `actual` first.
inline std::string golden_text(std::string_view relative, const std::string& actual) {
  const char* source = std::getenv("VELKOR_SOURCE_DIR");
  const std::filesystem::path path =
      std::filesystem::path(source ? source : ".") / "tests/velkor/golden" / relative;
  if (std::getenv("VELKOR_UPDATE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The same for tests/velkor/golden/<folder>/<file>.
inline std::string golden_text(std::string_view folder, std::string_view file,
                               const std::string& actual) {
  return golden_text(std::string(folder) + "/" + std::string(file), actual);
}

}  // namespace velkor::testing
