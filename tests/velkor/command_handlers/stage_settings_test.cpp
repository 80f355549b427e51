// What the three stage commands share: a failed save says only the writer's line, a file that
// cannot be read stops them before any write, and the writer keeps the file's mode and its link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "project_config_support.hpp"
#include "velkor/command_handlers/stage_settings.hpp"

namespace vt = velkor::testing;
namespace stages = velkor::command_handlers::stage_settings;
using Json = nlohmann::ordered_json;
using Prints = std::vector<vt::FakeApp::Print>;

namespace {

class StageSettings : public vt::ProjectConfigCommand {};

TEST_F(StageSettings, FailedSavePrintsOnlyTheWritersLine) {
  // .velkor is a regular file: the configuration counts as missing and the save fails.
  vt::TempProject::write(project.root() / ".velkor", "a file");
  const std::string dir = std::filesystem::absolute(project.root() / ".velkor").string();
  const Prints failed = {{"\nError saving project configuration to " + dir +
                              "/config.json: [Errno 17] File exists: '" + dir + "'",
                          "red"}};
  for (const char* command : {"/linting", "/building", "/testing"}) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"on"}, {"off"}, {"set", "x"}, {"clear"}}) {
      EXPECT_EQ(dispatch(command, words), failed) << command << " " << words[0];
    }
  }
  EXPECT_EQ(vt::TempProject::read(project.root() / ".velkor"), "a file");
}

TEST_F(StageSettings, UnreadableFileReachesTheBoundaryAndStaysAsItWas) {
  write_config(std::string("{not json"));
  for (const char* command : {"/linting", "/building", "/testing"}) {
    const Prints shown = dispatch(command, {"on"});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text.rfind("\nAn error occurred while running " + std::string(command) +
                                      ": Cannot read .velkor/config.json",
                                  0),
              0u)
        << shown[0].text;
    EXPECT_EQ(config_text(), "{not json");
  }
}

TEST_F(StageSettings, ModeAndLinkAreKept) {
  write_config(Json{{"ignore", Json::array()}});
  ::chmod(config_path().c_str(), 0640);
  dispatch("/testing", {"on"});
  struct stat st{};
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const auto real = project.root() / "real.json";
  vt::TempProject::write(real, "{}");
  std::filesystem::remove(config_path());
  std::filesystem::create_symlink(real, config_path());
  dispatch("/building", {"set", "make"});
  EXPECT_TRUE(std::filesystem::is_symlink(config_path()));
  EXPECT_EQ(Json::parse(vt::TempProject::read(real)),
            vt::with_default_ignore({{"building", {{"enabled", true}, {"command", "make"}}}}));
}

TEST_F(StageSettings, EnsureBlockReturnsTheSameObject) {
  Json cfg = {{"testing", {{"command", 5}}}};
  EXPECT_EQ(&stages::ensure_block(stages::TESTING, cfg), &cfg);
  EXPECT_EQ(cfg, Json({{"testing", {{"command", 5}, {"enabled", false}}}}));
}

}  // namespace
