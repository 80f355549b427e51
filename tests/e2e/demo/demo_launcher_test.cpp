// The demo launcher writes the settings file where the program reads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "velkor/core/settings.hpp"

TEST(DemoLauncher, WritesTheSettingsFileAtAppConfigFile) {
  std::ifstream in(std::string(std::getenv("VELKOR_SOURCE_DIR")) + "/demo/run");
  std::stringstream text;
  text << in.rdbuf();
  const std::string line = "\nsettings_file=" + std::string(velkor::env::APP_CONFIG_FILE) + "\n";
  EXPECT_NE(text.str().find(line), std::string::npos)
      << "demo/run must set settings_file to the program's APP_CONFIG_FILE";
}
