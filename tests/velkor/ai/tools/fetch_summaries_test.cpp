#include "velkor/ai/tools/fetch_summaries.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/store/store.hpp"
#include "velkor/ai/tools/tool_fixture.hpp"

namespace {

using velkor::ai::tools::fetch_summaries::fetch_summaries;
using velkor::ai::tools::fetch_summaries::Json;
using velkor::testing::LogCapture;
using velkor::testing::ToolProject;

std::string db_path(const ToolProject& p) {
  return (p.project.root() / ".velkor" / "codebase_summaries.db").string();
}

TEST(FetchSummaries, ReadsTheStore) {
  ToolProject p;
  std::filesystem::create_directories(p.project.root() / ".velkor");
  {
    auto store = velkor::platform::store::KvStore::open_writer(db_path(p));
    store.put(
        "a.py",
        Json::parse(
            R"({"checksum": "x", "data": {"summary": "caf\u00e9 \ud83d\ude00", "functions": [], "num_lines": 3}})"));
    store.put("c.py", Json::parse(R"({"checksum": "y"})"));
  }
  EXPECT_EQ(
      fetch_summaries(Json::parse(R"(["a.py", "b.py", "c.py", "a.py"])")),
      R"({"a.py": {"summary": "caf\u00e9 \ud83d\ude00", "functions": [], "num_lines": 3}, "b.py": "No summary found for this file.", "c.py": null})");
  EXPECT_EQ(fetch_summaries(Json::array()), "{}");
  EXPECT_EQ(
      fetch_summaries(Json::parse(R"(["./a.py", "a\\b"])")),
      R"({"./a.py": "No summary found for this file.", "a\\b": "No summary found for this file."})");
  EXPECT_EQ(
      fetch_summaries("a.py"),
      "Error getting file summaries: argument 'filepaths' must be a list of strings, not str");
  EXPECT_EQ(fetch_summaries(Json::parse(R"(["a.py", 3])")),
            "Error getting file summaries: argument 'filepaths' must be a list of strings, not a "
            "list holding int");
}

TEST(FetchSummaries, MissingOrBrokenStores) {
  ToolProject p;
  LogCapture log;
  const std::string missing = fetch_summaries(Json::parse(R"(["a.py"])"));
  EXPECT_EQ(missing, "Error getting file summaries: [Errno 2] No such file or directory: '" +
                         db_path(p) + "'");
  EXPECT_NE(log.text().find("[INFO] [TOOL] fetch_summaries(['a.py'])\n"), std::string::npos);
  EXPECT_NE(log.text().find("[ERROR] [TOOL]: fetch_summaries : " + missing + "\n"),
            std::string::npos);
  p.write(".velkor/codebase_summaries.db", "not a database at all, just some text");
  EXPECT_TRUE(
      fetch_summaries(Json::parse(R"(["a.py"])")).starts_with("Error getting file summaries: "));
}

}  // namespace
