// Test entry: every test binary runs with HOME in a fresh temporary folder, so no test can read or
// write the real home directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velkor-home-XXXXXX").string();
  char* home = mkdtemp(tmpl.data());
  if (home == nullptr) return 3;
  setenv("HOME", home, 1);
  // Where the tree and the build are, for tests that read fixtures or start built programs.
  setenv("VELKOR_SOURCE_DIR", VELKOR_SOURCE_DIR_DEFAULT, 0);
  setenv("VELKOR_BINARY_DIR", VELKOR_BINARY_DIR_DEFAULT, 0);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
