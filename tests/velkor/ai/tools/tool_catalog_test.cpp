#include "velkor/ai/tools/tool_catalog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/text/text.hpp"
#include "velkor/utils.hpp"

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
  std::size_t stats = 0;
  for (auto at = safe.find("'stat'"); at != std::string::npos; at = safe.find("'stat'", at + 1))
    ++stats;
  EXPECT_EQ(stats, 2u);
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

}  // namespace
