// What the three stage commands share: a failed save says only the writer's line, a file that
// cannot be read stops them before any write, and the writer keeps the file's mode and writes
// nothing through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/text/text.hpp"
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
                              "/config.json: [Errno 17] File exists: '.velkor'",
                          "red"}};
  for (const char* command : {"/linting", "/building", "/testing"}) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"on"}, {"off"}, {"set", "x"}, {"clear"}}) {
      EXPECT_EQ(dispatch(command, words), failed) << command << " " << words[0];
    }
  }
  EXPECT_EQ(vt::TempProject::read(project.root() / ".velkor"), "a file");
}

// "set" stores nothing it cannot store faithfully: a command line that left a quote open (its
// words lost the user's quoting) and a command the shell could not run as written are refused
// in red with the text named; commands whose quotes close are stored.
TEST_F(StageSettings, AnUnmatchedQuoteIsRefused) {
  struct Row {
    std::string line;
    std::string refused;  // the named text; empty: stored
  };
  const std::vector<Row> rows = {
      {"/linting set \"unclosed", "\"unclosed"},
      {"/linting set \"make lint\" \"fix", "\"make lint\" \"fix"},
      {"/linting set it's", "it's"},
      {"/linting set \"it's\"", "it's"},
      {"/linting set \"ruff check .\" \"ruff check --fix .\"", ""},
      {"/building set make \"all", "make \"all"},
      {"/building set \"", "\""},
      {"/building set pytest -k \"don't\"", ""},
      {"/building set make all", ""},
      {"/testing set 'echo \"hi'", "echo \"hi"},
      {"/testing set pytest 'tests/a b.py'", ""},
      {"/testing set \"pytest -q\"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    write_config(Json{{"ignore", Json::array()}});
    const std::string before = config_text();
    const Prints shown = dispatch_line(row.line);
    if (row.refused.empty()) {
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.front().style, "green");
      EXPECT_NE(config_text(), before);
      // What was stored has its quotes closed.
      const Json cfg = config();
      for (const char* section : {"linting", "building", "testing"}) {
        if (!cfg.contains(section)) continue;
        for (const char* key : {"check", "fix", "command"}) {
          if (!cfg[section].contains(key)) continue;
          EXPECT_FALSE(
              velkor::platform::text::has_unclosed_quote(cfg[section][key].get<std::string>()))
              << cfg[section][key];
        }
      }
    } else {
      EXPECT_EQ(shown, (Prints{{"\nThe command has an unmatched quote: " + row.refused, "red"}}));
      EXPECT_EQ(config_text(), before);
    }
  }
  // Outside "set" the words are not stored: an open quote there changes nothing.
  write_config(Json{{"ignore", Json::array()}});
  EXPECT_EQ(dispatch_line("/testing on \"x"), (Prints{{"\nTesting enabled.", "green"}}));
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

TEST_F(StageSettings, ModeIsKeptAndALinkIsRefused) {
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
  const Prints refused = dispatch("/building", {"set", "make"});
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(
      refused.front().text.find("Refusing to read .velkor/config.json: it is a symbolic link."),
      std::string::npos)
      << refused.front().text;
  EXPECT_TRUE(std::filesystem::is_symlink(config_path()));
  EXPECT_EQ(vt::TempProject::read(real), "{}");
}

TEST_F(StageSettings, EnsureBlockReturnsTheSameObject) {
  Json cfg = {{"testing", {{"command", 5}}}};
  EXPECT_EQ(&stages::ensure_block(stages::TESTING, cfg), &cfg);
  EXPECT_EQ(cfg, Json({{"testing", {{"command", 5}, {"enabled", false}}}}));
}

}  // namespace
