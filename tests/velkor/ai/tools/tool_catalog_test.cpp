#include "velkor/ai/tools/tool_catalog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/text.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/utils/shell_command.hpp"

namespace {

namespace catalog = velkor::ai::tools::tool_catalog;
namespace text = velkor::platform::text;

std::string golden() {
  const char* source = std::getenv("VELKOR_SOURCE_DIR");
  std::ifstream in(std::string(source ? source : ".") +
                   "/tests/velkor/golden/tool_schemas/TOOL_SCHEMAS.json");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ToolCatalog, SchemasEqualTheGoldenFile) {
  ASSERT_FALSE(golden().empty());
  EXPECT_EQ(text::dumps_indent(catalog::TOOL_SCHEMAS(), 2), golden());
}

TEST(ToolCatalog, ShapesAndTexts) {
  const auto& schemas = catalog::TOOL_SCHEMAS();
  ASSERT_EQ(schemas.size(), 8u);
  for (const auto& s : schemas) {
    const std::string name = s["name"];
    const bool three = name == "view_file" || name == "patch_file";
    EXPECT_EQ(s.size(), three ? 3u : 4u) << name;
    if (!three) EXPECT_EQ(std::prev(s.end()).key(), "strict");
    const auto& params = s["parameters"];
    EXPECT_EQ(std::prev(params.end()).key(), "additionalProperties");
    EXPECT_EQ(params["additionalProperties"], false);
  }
  const std::string safe = schemas[6]["description"];
  EXPECT_NE(safe.find("Environment: OS=Linux, shell=sh."), std::string::npos);
  EXPECT_NE(safe.find("['grep', 'egrep', 'fgrep', 'tree', 'find',"), std::string::npos);
  EXPECT_NE(safe.find("'tasklist', 'vol', 'time']. The 'find' command"), std::string::npos);
  EXPECT_NE(safe.find("'cd', 'Get-ChildItem'"), std::string::npos);
  auto times = [&](const std::string& entry) {
    std::size_t n = 0;
    for (auto at = safe.find(entry); at != std::string::npos; at = safe.find(entry, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(times("'stat'"), 2u);
  EXPECT_EQ(times("'dir'"), 2u);
  EXPECT_EQ(times("'grep'"), 1u);
  const std::string open = schemas[7]["description"];
  EXPECT_NE(open.find("Environment: OS=Linux, shell=sh."), std::string::npos);
  EXPECT_NE(open.find("could could"), std::string::npos);
  EXPECT_NE(schemas[4]["description"].get<std::string>().find("occurences"), std::string::npos);
  EXPECT_NE(schemas[5]["description"].get<std::string>().find("view_file tool"), std::string::npos);
  EXPECT_EQ(catalog::ENV_OS(), "Linux");
  EXPECT_EQ(catalog::ENV_SHELL(), "sh");
}

TEST(Utils, CanonicalCommandAndEnvironment) {
  EXPECT_EQ(velkor::utils::canonicalize_command("ls   -la\t\n x"), "ls -la x");
  EXPECT_EQ(velkor::utils::canonicalize_command(" \u00a0echo 'a  b'\u2003"), "echo 'a b'");
  EXPECT_EQ(velkor::utils::detect_environment(),
            std::make_pair(std::string("Linux"), std::string("sh")));
}

TEST(GoalRecord, ModifiedFilesInOrderWithoutDuplicatesFromWorkers) {
  velkor::env::GoalRecord record;
  record.add_modified_file("b.txt");
  record.add_modified_file("a.txt");
  record.add_modified_file("b.txt");
  record.add_modified_file("./b.txt");
  auto copy = record.modified_files();
  EXPECT_EQ(copy, (std::vector<std::string>{"b.txt", "a.txt", "./b.txt"}));
  copy.push_back("c.txt");  // a read is a copy
  EXPECT_EQ(record.modified_files().size(), 3u);
  // Worker threads add at once, each name twice: every name once, each thread's in its order.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&record, t] {
      for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 200; ++i)
          record.add_modified_file("t" + std::to_string(t) + "/" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  const auto all = record.modified_files();
  ASSERT_EQ(all.size(), 3u + 4 * 200);
  for (int t = 0; t < 4; ++t) {
    int next = 0;
    const std::string prefix = "t" + std::to_string(t) + "/";
    for (const auto& f : all)
      if (f.starts_with(prefix)) EXPECT_EQ(f, prefix + std::to_string(next++));
    EXPECT_EQ(next, 200);
  }
}

}  // namespace
