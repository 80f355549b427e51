// Test entry: every test binary runs with HOME in a fresh temporary folder, so no test can read or
// write the real home directory. The folder is removed when the program ends, also through exit().
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Set to the HOME this process made; a copy of the binary that a test starts (a death test runs
// it again) finds its parent's HOME here and shares it instead of making one it cannot remove.
constexpr const char* OWNER_VARIABLE = "VELKOR_TEST_HOME";

struct TemporaryHome {
  std::string path;
  ~TemporaryHome() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

bool inherits_home() {
  const char* home = std::getenv("HOME");
  const char* made = std::getenv(OWNER_VARIABLE);
  std::error_code ec;
  return home != nullptr && made != nullptr && std::string(home) == made &&
         std::filesystem::is_directory(home, ec);
}

}  // namespace

int main(int argc, char** argv) {
  static TemporaryHome home;
  if (!inherits_home()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkor-home-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return 3;
    home.path = tmpl;
    setenv("HOME", tmpl.c_str(), 1);
    setenv(OWNER_VARIABLE, tmpl.c_str(), 1);
  }
  // Where the tree and the build are, for tests that read fixtures or start built programs.
  setenv("VELKOR_SOURCE_DIR", VELKOR_SOURCE_DIR_DEFAULT, 0);
  setenv("VELKOR_BINARY_DIR", VELKOR_BINARY_DIR_DEFAULT, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
