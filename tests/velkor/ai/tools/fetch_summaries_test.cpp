/*
 * Runs the fetch_summaries tool against a summary store inside a test project and compares its
 * answers, mostly as exact text. A case writes entries through KvStore::open_writer, lets go of
 * the writer, and then asks the tool for them by path. Bad arguments, an absent or broken store
 * and refused paths all come back as text with the prefix "Error getting file summaries: ", not as
 * exceptions. Calls normally go through the app_tools wrapper, while the progress case hands the
 * application to the tool on a worker thread.
 */
#include "velkor/ai/tools/fetch_summaries.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/store/store.hpp"
#include "support/app_tools.hpp"
#include "velkor/ai/tools/tool_fixture.hpp"
#include "velkor/core/app.hpp"

namespace {

using velkor::ai::tools::fetch_summaries::Json;
using velkor::testing::LogCapture;
using velkor::testing::ToolProject;
using velkor::testing::app_tools::fetch_summaries;

// Some expected error messages quote this path, so it must be spelled exactly as the tool spells
// it.
std::string db_path(const ToolProject& p) {
  return (p.project.root() / ".velkor" / "codebase_summaries.db").string();
}

TEST(FetchSummaries, ReadsTheStore) {
  ToolProject p;
  std::filesystem::create_directories(p.project.root() / ".velkor");
  {
    // The inner block destroys the writer before the tool opens the same file.
    auto store = velkor::platform::store::KvStore::open_writer(db_path(p));
    store.put(
        "a.py",
        Json::parse(
            R"({"checksum": "x", "data": {"summary": "caf\u00e9 \ud83d\ude00", "functions": [], "num_lines": 3}})"));
    // An entry without "data" is still an entry: it reads as null below, not as the text for a
    // missing summary.
    store.put("c.py", Json::parse(R"({"checksum": "y"})"));
  }
  EXPECT_EQ(
      fetch_summaries(Json::parse(R"(["a.py", "b.py", "c.py", "a.py"])")),
      R"({"a.py": {"summary": "caf\u00e9 \ud83d\ude00", "functions": [], "num_lines": 3}, "b.py": "No summary found for this file.", "c.py": null})");
  EXPECT_EQ(fetch_summaries(Json::array()), "{}");
  // Paths are looked up as spelled: "./a.py" does not find the entry "a.py", and a backslash is
  // not turned into a slash.
  EXPECT_EQ(
      fetch_summaries(Json::parse(R"(["./a.py", "a\\b"])")),
      R"({"./a.py": "No summary found for this file.", "a\\b": "No summary found for this file."})");
  // A bare string is refused, not taken as a list of one. The message uses Python's type names,
  // such as str and int.
  EXPECT_EQ(
      fetch_summaries("a.py"),
      "Error getting file summaries: argument 'filepaths' must be a list of strings, not str");
  // One wrong element refuses the whole list, although "a.py" has a summary.
  EXPECT_EQ(fetch_summaries(Json::parse(R"(["a.py", 3])")),
            "Error getting file summaries: argument 'filepaths' must be a list of strings, not a "
            "list holding int");
}

TEST(FetchSummaries, MissingOrBrokenStores) {
  ToolProject p;
  LogCapture log;
  // No store has been written at this point, so the answer carries the system's "no such file"
  // error with the full path.
  const std::string missing = fetch_summaries(Json::parse(R"(["a.py"])"));
  EXPECT_EQ(missing, "Error getting file summaries: [Errno 2] No such file or directory: '" +
                         db_path(p) + "'");
  EXPECT_NE(log.text().find("[INFO] [TOOL] fetch_summaries(['a.py'])\n"), std::string::npos);
  EXPECT_NE(log.text().find("[ERROR] [TOOL]: fetch_summaries : " + missing + "\n"),
            std::string::npos);
  // With plain text in place of a database only the prefix is checked, which leaves the rest of
  // the wording open.
  p.write(".velkor/codebase_summaries.db", "not a database at all, just some text");
  EXPECT_TRUE(
      fetch_summaries(Json::parse(R"(["a.py"])")).starts_with("Error getting file summaries: "));
}

// Runs the tool on a worker, as the dispatcher does, so that its progress line reaches the app.
// On a worker, as the tool round runs it, with the application handed in.
std::string on_worker(velkor::env::App& app, Json filepaths) {
  namespace rt = velkor::platform::runtime;
  // The call waits here until the worker is done, so the lambda may hold the app by reference. The
  // list is moved into the lambda.
  return rt::run_until_complete(rt::to_thread([&app, filepaths = std::move(filepaths)] {
    return velkor::ai::tools::fetch_summaries::fetch_summaries(app, filepaths);
  }));
}

TEST(FetchSummaries, ProgressLineOnlyWhenTheStoreWasRead) {
  ToolProject p;
  p.record->verbose = true;
  EXPECT_TRUE(
      on_worker(p.app, Json::parse(R"(["a.py"])")).starts_with("Error getting file summaries: "));
  // The failed read must leave no progress line, even with verbose on.
  EXPECT_TRUE(p.app.prints.empty());
  std::filesystem::create_directories(p.project.root() / ".velkor");
  // The store is a temporary, destroyed at the end of this statement and so before the read below.
  velkor::platform::store::KvStore::open_writer(db_path(p))
      .put("a.py", Json::parse(R"({"data": {"summary": "s"}})"));
  EXPECT_EQ(on_worker(p.app, Json::parse(R"(["a.py"])")), R"({"a.py": {"summary": "s"}})");
  // Two calls were made, but only the one that read the store left a line.
  EXPECT_EQ(p.app.prints, (std::vector<velkor::testing::FakeApp::Print>{
                              {"Reviewing summaries of relevant files.", "default"}}));
}

TEST(FetchSummaries, AnEntryThatIsNotJson) {
  ToolProject p;
  std::filesystem::create_directories(p.project.root() / ".velkor");
  velkor::platform::store::KvStore::open_writer(db_path(p))
      .put("a.py", Json::parse(R"({"data": {"summary": "s"}})"));
  // A value the summaries job could never have written, put there behind the store's back.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path(p).c_str(), &db), SQLITE_OK);
  // The raw insert relies on the kv table that open_writer made above.
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO kv (key, value) VALUES ('b.py', '{not json')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  LogCapture log;
  const std::string text = fetch_summaries(Json::parse(R"(["a.py", "b.py"])"));
  // One unreadable entry fails the whole call, and the message names its key. The good entry for
  // "a.py" is not returned.
  EXPECT_EQ(text,
            "Error getting file summaries: Unreadable summary entry for 'b.py' in " + db_path(p));
  EXPECT_NE(log.text().find("[ERROR] [TOOL]: fetch_summaries : " + text + "\n"), std::string::npos);
  // The broken entry does no harm as long as it is not asked for.
  EXPECT_EQ(fetch_summaries(Json::parse(R"(["a.py"])")), R"({"a.py": {"summary": "s"}})");
}

// The store may hold summaries of what the tools do not read; asking for one refuses the call.
TEST(FetchSummaries, RefusesGitInternalsAndTheProgramFolder) {
  ToolProject p;
  std::filesystem::create_directories(p.project.root() / ".velkor");
  p.write(".git/config", "[remote]\n");
  // The link target is relative to the folder of the link, so "cfg" leads to the project's
  // .git/config.
  std::filesystem::create_symlink(".git/config", p.project.root() / "cfg");
  {
    auto store = velkor::platform::store::KvStore::open_writer(db_path(p));
    // The refused paths have entries of their own, so the refusals below cannot come from a
    // missing summary.
    for (const char* key : {"a.py", ".git/config", "cfg", ".velkor/log.txt", "sub/.git/HEAD"})
      store.put(key, Json::parse(R"({"data": {"summary": "s"}})"));
  }
  // The last two spellings have no entry and are refused all the same. A .git folder counts at any
  // depth, and also in an absolute path outside the project.
  for (const std::string key : {".git/config", "cfg", ".velkor/log.txt", "sub/.git/HEAD",
                                "./.velkor/log.txt", "/abs/.git/config"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(fetch_summaries(Json::array({"a.py", key})),
              "Error getting file summaries: Path '" + key +
                  "' lies inside .git/ or .velkor/, where the tools do not read files.");
  }
  // A path that leaves the project is not refused here. It simply has no summary.
  EXPECT_EQ(fetch_summaries(Json::array({"a.py", "../elsewhere.py"})),
            R"({"a.py": {"summary": "s"}, "../elsewhere.py": "No summary found for this file."})");
}

}  // namespace
