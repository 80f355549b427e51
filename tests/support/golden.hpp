#pragma once
// Golden texts under tests/velkor/golden/, read through VELKOR_SOURCE_DIR. With
// VELKOR_UPDATE_GOLDEN set, the file is first written from the actual text.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace velkor::testing {

inline std::string golden_text(std::string_view folder, std::string_view file,
                               const std::string& actual) {
  const char* source = std::getenv("VELKOR_SOURCE_DIR");
  const std::filesystem::path path =
      std::filesystem::path(source ? source : ".") / "tests/velkor/golden" / folder / file;
  if (std::getenv("VELKOR_UPDATE_GOLDEN") != nullptr)
    std::ofstream(path, std::ios::binary) << actual;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace velkor::testing
