/*
 * Drives summarise_codebase with a model double over temporary projects and a real store on disk,
 * and compares the stored rows, the session's mapping, the printed progress, the log and the calls
 * made. A test builds a tree, by hand or from a real scan, gives it to an app and runs the job
 * while the double is installed. Files go to the model in batches first; those left without a
 * summary are then asked for one at a time. One test instead starts a child process that is killed
 * in the middle of its pass, and reads the store it left behind.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/misc/misc.hpp"
#include "platform/store/store.hpp"
#include "platform/text/text.hpp"
#include "support/cancel.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_project.hpp"
#include "support/text_checks.hpp"
#include "velkor/codebase/model_double.hpp"
#include "velkor/codebase/scan_codebase.hpp"
#include "velkor/codebase/summarise_codebase.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/utils/path_patterns.hpp"
#include "velkor/utils/summaries.hpp"

namespace velkor::summarise_codebase {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using env::CodebaseNode;
using platform::store::KvStore;
using testing::ModelDouble;
using velkor::testing::count_of;
using velkor::testing::FakeApp;
using velkor::testing::LogCapture;
using velkor::testing::TempProject;

// The token count is stated, not measured from the content, so a test can steer how files are
// grouped without writing large ones.
struct Spec {
  std::string path;
  std::int64_t tokens = 1;
  std::string content = "content";
};

// The reference points into dir.children, so adding another child to dir may invalidate it.
// make_tree holds it only while walking down, and starts from the root again for the next file.
CodebaseNode& child_dir(CodebaseNode& dir, const std::string& name) {
  for (auto& c : dir.children)
    if (c.is_directory() && c.name == name) return c;
  dir.children.push_back(CodebaseNode{name, CodebaseNode::Kind::DIRECTORY, {}, {}, 0});
  return dir.children.back();
}

// Writes the files and builds their tree in the given order (the test's own walk order).
env::CodebaseTree make_tree(const fs::path& root, const std::vector<Spec>& specs) {
  auto tree = std::make_shared<CodebaseNode>();
  for (const auto& s : specs) {
    fs::create_directories((root / s.path).parent_path());
    TempProject::write(root / s.path, s.content);
    CodebaseNode* dir = tree.get();
    const fs::path p(s.path);
    // Stops before the last component: for "src/deep/c.md" it steps into src and deep and leaves
    // c.md for the file node. The path must not be empty, or std::next would step past the end.
    for (auto it = p.begin(); std::next(it) != p.end(); ++it) dir = &child_dir(*dir, it->string());
    dir->children.push_back(
        CodebaseNode{p.filename().string(), CodebaseNode::Kind::FILE, {}, "text/plain", s.tokens});
  }
  return tree;
}

// Every (key, stored JSON text) of the store, in key order.
std::map<std::string, std::string> store_rows(const std::string& db) {
  std::map<std::string, std::string> rows;
  // The callback gets views, so both are copied into strings that outlive it.
  KvStore::open_reader(db).for_each([&](std::string_view key, std::string_view value) {
    rows.emplace(std::string(key), std::string(value));
  });
  return rows;
}

// The row a pass stores for a file that the model double summarised: the digest of its bytes,
// and the model's record with the file's line count last.
std::string expected_row(const std::string& key, const std::string& content, int lines) {
  // Rows are compared as text, so the order of the keys counts as much as their values: checksum
  // before data, and num_lines after the model's own fields.
  Json data = testing::summary_for(key);
  data["num_lines"] = lines;
  return Json{{"checksum", platform::misc::sha256_hex(content)}, {"data", data}}.dump();
}

// The tree of a real scan of `root`, as /init keeps it.
env::CodebaseTree scanned(const fs::path& root) {
  auto node = scan_codebase::detail::scan_tree(root, root, utils::PathPatterns());
  // A scan that yields no node becomes an empty tree, so callers get a tree to work on in either
  // case.
  auto tree = std::make_shared<CodebaseNode>(node ? std::move(*node) : CodebaseNode{});
  tree->name.clear();
  return tree;
}

// `tree` without the scan's digests: the selection then reads and hashes every file again.
env::CodebaseTree without_digests(const CodebaseNode& tree) {
  auto out = std::make_shared<CodebaseNode>(tree);
  std::vector<CodebaseNode*> todo{out.get()};
  while (!todo.empty()) {
    CodebaseNode* node = todo.back();
    todo.pop_back();
    node->sha256.reset();
    for (auto& child : node->children) todo.push_back(&child);
  }
  return out;
}

bool has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

class Job : public ::testing::Test {
 protected:
  TempProject project;
  LogCapture log;
  FakeApp app;
  ModelDouble model;
  // Built from project, which therefore has to be declared before it.
  std::string db_path = (project.root() / ".velkor/codebase_summaries.db").string();

  void SetUp() override { model.answer = testing::answer_all; }

  SummariesOutcome run_outcome() {
    // The guard has to live until the job has ended, as the calls are made during the run and not
    // when the job is created.
    auto guard = model.install();
    // The coroutine reads its captures through the lambda object. That temporary lasts to the end
    // of this full expression, and run_until_complete returns before then, so the captures stay
    // valid throughout.
    return rt::run_until_complete([&]() -> rt::Async<SummariesOutcome> {
      co_return co_await rt::wait_for(summarise_codebase(app), 60.0);
    }());
  }
  std::shared_ptr<env::SummariesMap> run() { return run_outcome().summaries; }
  // Turns the failure into text to compare. Only RuntimeError is caught, so an exception of an
  // unrelated type still fails the test, and a run that succeeds gives a text that no expected
  // message equals.
  std::string run_failure() {
    try {
      run();
    } catch (const rt::RuntimeError& e) {
      return e.what();
    }
    return "no error";
  }
  std::vector<std::string> stored_keys() { return KvStore::open_reader(db_path).keys(); }
  // `n` files big enough for a group each, as the project's files.
  std::vector<Spec> one_group_each(int n, const std::string& content = "content") {
    std::vector<Spec> specs;
    // Two such files make 40000 tokens, more than the 35000 that are already split into two
    // batches in BatchAnswerCases, so no two of them share a call.
    for (int i = 0; i < n; ++i) specs.push_back({"f" + std::to_string(i) + ".txt", 20000, content});
    app.codebase_structure = make_tree(project.root(), specs);
    return specs;
  }
  // Runs the job with every call held until all the permits are taken and `settle` seconds
  // more have passed; then `while_held` runs and the calls go on.
  void run_held(double settle, const std::function<void()>& while_held) {
    rt::Event gate;
    model.gate = &gate;
    auto guard = model.install();
    rt::run_until_complete([&]() -> rt::Async<void> {
      auto job = rt::spawn(summarise_codebase(app));
      // Polls for up to 2000 steps of 0.01 s, about 20 seconds, and then goes on even if the
      // permits were not all taken. The checks of the calling test have to notice that.
      for (int i = 0; i < 2000 && model.in_flight < env::MAX_AI_WORKERS; ++i)
        co_await rt::sleep(0.01);
      // Gives a job that starts too much the time to show it, before while_held looks at the
      // state.
      co_await rt::sleep(settle);
      while_held();
      gate.set();
      co_await rt::wait_for(job.join(), 60.0);
    }());
  }
  std::vector<std::string> printed() {
    std::vector<std::string> out;
    for (const auto& p : app.prints) out.push_back(p.text);
    return out;
  }
};

TEST_F(Job, StoresEverySelectedFileAndCountsProgress) {
  std::vector<Spec> specs;
  // The specs keep the default of one token, so all seven files fit into one batch and a single
  // call is expected below.
  for (int i = 0; i < 7; ++i) specs.push_back({"f" + std::to_string(i) + ".txt"});
  app.codebase_structure = make_tree(project.root(), specs);
  // Copied before the run, because the job replaces the tree in the app.
  const Json tree = *app.codebase_structure;
  auto result = run();
  // Compares pointers: the job must return the very mapping it leaves in the session, not just an
  // equal one.
  EXPECT_EQ(result, app.codebase_summaries);
  // The session's mapping and tree are built anew after the job: the same, whole.
  EXPECT_EQ(Json(*app.codebase_structure), tree);
  ASSERT_EQ(model.calls.size(), 1u);
  EXPECT_EQ(model.calls[0].format, "Summaries");
  std::vector<std::string> expected = {"\nNew/modified files to index and analyse: 7\n"};
  for (int i = 0; i < 7; ++i)
    expected.push_back("[" + std::to_string(i + 1) + "/7] Analysed: f" + std::to_string(i) +
                       ".txt");
  EXPECT_EQ(printed(), expected);
  EXPECT_EQ(app.prints[0].style, "bold");
  EXPECT_EQ(stored_keys().size(), 7u);
  const auto& entry = result->at("f0.txt");
  ASSERT_TRUE(entry.has_data());
  EXPECT_EQ(entry.data()->back(), 1) << "num_lines comes last";
  // The checksum is an optional inside an optional. value_or flattens it, so a missing checksum
  // and a null one both fail the comparison.
  EXPECT_EQ(entry.checksum.value_or(std::nullopt),
            std::optional<std::string>(platform::misc::sha256_hex("content")));
  // The store holds what the mapping holds.
  EXPECT_EQ(utils::load_codebase_summaries(), *result);
}

TEST_F(Job, APassFromTheScansDigestsStoresRowForRowWhatReadingEveryFileAgainStores) {
  struct File {
    std::string path, content;
    int lines;
  };
  // The last number is the expected num_lines: an empty file has 0 lines, and a last line without
  // a line break still counts, which gives 1 for d.txt.
  std::vector<File> files = {{"a.txt", "one\ntwo\n", 2},
                             {"src/b.py", "x = 1\n", 1},
                             {"src/deep/c.md", "", 0},
                             {"d.txt", "no line break", 1}};
  for (const auto& f : files) {
    fs::create_directories((project.root() / f.path).parent_path());
    TempProject::write(project.root() / f.path, f.content);
  }
  // Not text: never summarised. A link to a file inside: summarised with the file's content.
  TempProject::write(project.root() / "img.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  fs::create_symlink("a.txt", project.root() / "link.txt");
  files.push_back({"link.txt", "one\ntwo\n", 2});
  // Reads files by reference at each call, so the later edits to that list change what is
  // expected. The map sorts by key, so the order of the list does not matter.
  const auto expected = [&] {
    std::map<std::string, std::string> rows;
    for (const auto& f : files) rows[f.path] = expected_row(f.path, f.content, f.lines);
    return rows;
  };
  // Each pass twice, first the path that reads and hashes every file again (as before the
  // scan's digests were used), then from the scan's digests, from the same store.
  const auto both_passes = [&](const std::string& name) {
    SCOPED_TRACE(name);
    // Before the cold pass there is no store to read, and the decltype expression just yields an
    // empty map of the same type.
    const auto before = fs::exists(db_path) ? store_rows(db_path) : decltype(store_rows(""))();
    const auto tree = scanned(project.root());
    app.codebase_structure = without_digests(*tree);
    run();
    const auto read_again = store_rows(db_path);
    // The same store as it was before the pass.
    fs::remove(db_path);
    // The write-ahead log and its shared-memory file go with the database, since leftovers of the
    // old store could otherwise be taken for part of the new one.
    fs::remove(db_path + "-wal");
    fs::remove(db_path + "-shm");
    {
      // The enclosing block ends the writer's life before the next run opens the same store.
      auto db = KvStore::open_writer(db_path);
      for (const auto& [key, value] : before) db.put(key, Json::parse(value));
    }
    app.codebase_structure = tree;
    auto mapped = run();
    EXPECT_EQ(store_rows(db_path), read_again);
    EXPECT_EQ(store_rows(db_path), expected());
    // The session's mapping is what the store holds.
    EXPECT_EQ(*mapped, utils::load_codebase_summaries());
  };
  both_passes("cold");
  // A changed file, a removed one and a new one.
  TempProject::write(project.root() / "src/b.py", "x = 2\ny = 3\n");
  // Index 1 is src/b.py and, below, index 3 is d.txt. The erase moves link.txt up to 3, so these
  // edits depend on the order of the list above.
  files[1] = {"src/b.py", "x = 2\ny = 3\n", 2};
  fs::remove(project.root() / "d.txt");
  files.erase(files.begin() + 3);
  TempProject::write(project.root() / "e.txt", "new\n");
  files.push_back({"e.txt", "new\n", 1});
  // Drops the calls of the cold passes, so that index 0 is the pass without digests and index 1
  // the pass that uses them.
  model.calls.clear();
  both_passes("changed");
  // Each pass asked only for the two files that changed.
  ASSERT_EQ(model.calls.size(), 2u);
  EXPECT_EQ(testing::batch_paths(model.calls[1].prompt),
            (std::vector<std::string>{"e.txt", "src/b.py"}));
}

TEST_F(Job, APassKilledHalfwayKeepsTheRowsItWrote) {
  constexpr int FILES = 40;
  // The job runs in a process of its own because SIGKILL cannot be caught and would end the test
  // program too. If exec fails, the child leaves with 127, and the WIFSIGNALED check then reports
  // that status.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(JOB_KILL_CHILD, JOB_KILL_CHILD, project.root().c_str(), std::to_string(FILES).c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(KvStore::open_reader(db_path).integrity_check(), "ok");
  const auto rows = store_rows(db_path);
  // With 40 files the child dies in its 20th call, after waiting for a first committed row. The
  // store should therefore hold something, but not everything.
  EXPECT_GT(rows.size(), 0u);
  EXPECT_LT(rows.size(), static_cast<std::size_t>(FILES));
  for (const auto& [key, value] : rows) {
    // Takes the number out of the key by dropping the leading "f" and the ".txt", five characters
    // in all: "f12.txt" has 7, so 2 are kept from position 1, giving "12". The child wrote that
    // number into the file's content.
    const std::string number = key.substr(1, key.size() - 5);
    EXPECT_EQ(value, expected_row(key, "content " + number + "\n", 1)) << key;
  }
}

TEST_F(Job, AStoredValueThatIsNoEntryFailsTheRunBeforeAnyCall) {
  // A bare string, a checksum that is a number and data that is a list. Each round overwrites the
  // same key, so the store holds one bad value at a time.
  for (const char* value : {R"("text")", R"({"checksum": 3})", R"({"data": []})"}) {
    SCOPED_TRACE(value);
    app.codebase_structure = make_tree(project.root(), {{"a.txt"}});
    fs::create_directories(project.root() / ".velkor");
    {
      auto db = KvStore::open_writer(db_path);
      // x.txt is not in the tree, so this shows that stored entries are checked even when no
      // selected file needs them.
      db.put("x.txt", Json::parse(value));
    }
    model.calls.clear();
    EXPECT_EQ(run_failure(),
              "Problem generating summaries: Unreadable summary entry for 'x.txt' in " + db_path);
    EXPECT_TRUE(model.calls.empty());
  }
}

TEST_F(Job, ARunThatChangesNothingKeepsTheSessionsMappingUnlessTheStoreMovedOn) {
  app.codebase_structure = make_tree(project.root(), {{"a.txt"}, {"b.txt"}});
  const auto first = run();
  EXPECT_EQ(run(), first) << "nothing changed: the same mapping, not read again";
  // Another process stores a summary of its own (another checksum): the store is read again.
  const Json other = Json::parse(R"({"checksum": "other", "data": {"summary": "theirs"}})");
  // The temporary writer is destroyed at the end of this statement, before the next run opens the
  // store.
  KvStore::open_writer(db_path).put("b.txt", other);
  app.codebase_summaries = first;
  const auto again = run();
  EXPECT_NE(again, first);
  EXPECT_EQ(*again, utils::load_codebase_summaries());
  // The first run asks once for both files, the second asks nothing, and the third asks for b.txt
  // alone.
  EXPECT_EQ(model.calls.size(), 2u) << "b.txt, whose stored checksum is not its own, again";
}

TEST_F(Job, ProgressIsZeroPaddedToTheTotal) {
  std::vector<Spec> specs;
  // The names run from 1000 to 1999, all of one width, so sorting them as text keeps their numeric
  // order and the first and last lines can be foretold.
  for (int i = 0; i < 1000; ++i) specs.push_back({"d/" + std::to_string(1000 + i) + ".txt", 1});
  app.codebase_structure = make_tree(project.root(), specs);
  run();
  ASSERT_EQ(app.prints.size(), 1001u);
  // Index 0 is the heading, so the index of a progress line equals its number.
  EXPECT_EQ(app.prints[1].text, "[0001/1000] Analysed: d/1000.txt");
  EXPECT_EQ(app.prints[1000].text, "[1000/1000] Analysed: d/1999.txt");
}

TEST_F(Job, NothingSelectedAsksNoModelAndStillRemovesStaleEntries) {
  app.codebase_structure = make_tree(project.root(), {{"a.txt"}});
  // Stores a.txt with its current checksum, so that the second run has nothing to select.
  run();
  model.calls.clear();
  app.prints.clear();
  // A key the tree no longer has, in the store.
  {
    auto db = KvStore::open_writer(db_path);
    db.put("gone.txt", Json::parse(R"({"checksum": "x", "data": {"summary": "s"}})"));
  }
  auto result = run();
  EXPECT_TRUE(model.calls.empty());
  // Not even the heading with the number of files is printed when nothing is selected.
  EXPECT_TRUE(app.prints.empty());
  EXPECT_EQ(stored_keys(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(result->count("gone.txt"), 0u);
  EXPECT_EQ(count_of(log.text(), "Scheduled deletion of summary for gone.txt."), 1u)
      << "a key held by both the store and the mapping is deleted once";
}

TEST_F(Job, BatchAnswerCases) {
  // Two batches: [a, b] and [c]; the first answer names a twice, writes b differently and also
  // covers c; the second answer covers c again.
  app.codebase_structure =
      make_tree(project.root(), {{"a.txt", 10000}, {"b.txt", 10000}, {"c.txt", 15000}});
  rt::Event second_batch_gate;
  // "./b.txt" is not normalised to b.txt, so b.txt stays without a summary and needs the retry.
  // The summary of c.txt counts although another batch asked for it; whichever of the two answers
  // is handled second is the duplicate.
  model.answer = [](const ModelDouble::Call& call) -> std::vector<Json> {
    if (call.format == "Summaries") {
      const auto paths = testing::batch_paths(call.prompt);
      if (paths.front() == "a.txt")
        return {Json{{"summaries",
                      {testing::summary_for("a.txt"), testing::summary_for("a.txt"),
                       testing::summary_for("./b.txt"), testing::summary_for("c.txt"),
                       Json{{"summary", "no path"}}, testing::summary_for("other.txt")}}}};
      return {Json{{"summaries", {testing::summary_for("c.txt")}}}};
    }
    return testing::answer_all(call);
  };
  auto result = run();
  const auto text = log.text();
  EXPECT_TRUE(
      has(text, "[DEBUG] summarise_codebase: Duplicate summary received for a.txt, skipping.\n"));
  EXPECT_TRUE(
      has(text, "[DEBUG] summarise_codebase: Ignoring summary for non-target file: ./b.txt\n"));
  EXPECT_TRUE(
      has(text, "[DEBUG] summarise_codebase: Ignoring summary for non-target file: other.txt\n"));
  EXPECT_TRUE(has(text, "[DEBUG] summarise_codebase: summary missing 'filepath', skipping.\n"));
  EXPECT_TRUE(
      has(text, "[DEBUG] summarise_codebase: Duplicate summary received for c.txt, skipping.\n"));
  // b was retried alone.
  ASSERT_EQ(model.calls.size(), 3u);
  EXPECT_EQ(model.calls[2].format, "FileSummaryModel");
  EXPECT_EQ(testing::single_path(model.calls[2].prompt), "b.txt");
  const auto lines = printed();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "\nRetrying analysis for 1 initially missed file(s)...\n"),
            1);
  // The retry goes on with the same counter: a.txt and c.txt took the first two numbers.
  EXPECT_EQ(lines.back(), "[3/3] Analysed (retry): b.txt");
  EXPECT_EQ(result->at("b.txt").data()->at("filepath"), "b.txt");
  EXPECT_EQ(stored_keys(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

TEST_F(Job, FailingBatchIsLoggedWithItsPathsAndRetried) {
  // The quote in the second name checks how paths are written in the log: a name that holds a
  // single quote is put in double quotes.
  app.codebase_structure = make_tree(project.root(), {{"a.txt"}, {"b'q.txt"}});
  model.answer = [](const ModelDouble::Call& call) -> std::vector<Json> {
    if (call.format == "Summaries") throw rt::RuntimeError("every model failed");
    return testing::answer_all(call);
  };
  run();
  EXPECT_TRUE(has(log.text(),
                  "[ERROR] Exception processing group with files ['a.txt', \"b'q.txt\"]: "
                  "every model failed\n"));
  const auto lines = printed();
  // Follows the heading directly, since the failed batch printed no progress.
  EXPECT_EQ(lines[1], "\nRetrying analysis for 2 initially missed file(s)...\n");
  EXPECT_EQ(stored_keys(), (std::vector<std::string>{"a.txt", "b'q.txt"}));
}

TEST_F(Job, OddRepliesFailTheAnswerNeverTheJob) {
  // Each reply is paired with a piece of the error it must cause: no reply at all, a missing key,
  // a value that is not a list, a reply that is plain text, and a list item that is a number.
  const std::vector<std::pair<const char*, std::vector<Json>>> cases = {
      {"list index out of range", {}},
      {"'summaries'", {Json{{"other", 1}}}},
      {"'summaries' is not a list", {Json{{"summaries", "text"}}}},
      {"object is not subscriptable", {Json("text")}},
      {"object has no attribute 'get'", {Json{{"summaries", {1}}}}},
  };
  for (const auto& [error, reply] : cases) {
    SCOPED_TRACE(error);
    TempProject local;
    // A capture and an app for each case, so that a message logged for one cannot satisfy the
    // check of the next.
    LogCapture local_log;
    FakeApp local_app;
    local_app.codebase_structure = make_tree(local.root(), {{"a.txt"}});
    model.answer = [reply = reply](const ModelDouble::Call& call) -> std::vector<Json> {
      if (call.format == "Summaries") return reply;
      return {};  // the retry's empty reply list
    };
    auto guard = model.install();
    // The job must end normally here; an exception that escaped it would fail the test.
    rt::run_until_complete(rt::wait_for(summarise_codebase(local_app), 60.0));
    const auto text = local_log.text();
    EXPECT_TRUE(has(text, "Exception processing group with files ['a.txt']: "));
    EXPECT_TRUE(has(text, error));
    EXPECT_TRUE(has(text,
                    "[ERROR] Exception summarising file a.txt on retry: list index out of "
                    "range\n"));
  }
}

TEST_F(Job, EmptyRetryLeavesTheFileForTheNextRun) {
  app.codebase_structure = make_tree(project.root(), {{"a.txt"}});
  const fs::path file = project.root() / "a.txt";
  model.answer = [&](const ModelDouble::Call& call) -> std::vector<Json> {
    // The batch prompt was already built when the double answers, so the batch still had the text.
    // Removing a path that is gone only returns false, so a further call would do no harm.
    fs::remove(file);  // gone before the retry reads it
    if (call.format == "Summaries") return {Json{{"summaries", Json::array()}}};
    return testing::answer_all(call);
  };
  auto result = run();
  EXPECT_TRUE(has(log.text(), "[ERROR] File not found during summarization: " + file.string()));
  EXPECT_TRUE(has(log.text(), "[WARNING] No summary returned for a.txt on retry.\n"));
  // The mapping is what the store holds: nothing for the file, which the next run selects.
  EXPECT_EQ(result->count("a.txt"), 0u);
  EXPECT_TRUE(stored_keys().empty());
}

TEST_F(Job, CallsInFlightNeverExceedThePermits) {
  // The number of groups has to be above MAX_AI_WORKERS, or the limit would not be put to the
  // test.
  one_group_each(20);
  run_held(0.05, [&] { EXPECT_EQ(model.in_flight, env::MAX_AI_WORKERS); });
  EXPECT_EQ(model.max_in_flight, env::MAX_AI_WORKERS);
  EXPECT_EQ(model.calls.size(), 20u);
  EXPECT_EQ(stored_keys().size(), 20u);
}

// Groups are read as they start, a few more than the permits at a time, not all at once: the
// files are changed while the first calls wait, and only the groups started by then carry the
// old text.
TEST_F(Job, GroupsAreReadAsTheyStartNotAllAtOnce) {
  const auto specs = one_group_each(40, "original text");
  run_held(0.2, [&] {
    for (const auto& s : specs) TempProject::write(project.root() / s.path, "changed text");
  });
  ASSERT_EQ(model.calls.size(), 40u);
  std::size_t old_text = 0;
  for (const auto& c : model.calls) old_text += c.prompt.find("original text") != std::string::npos;
  // The calls held at the gate had their prompts built before the change, which gives the lower
  // bound. The upper bound leaves room for groups read ahead, and it says something only while 40
  // is more than twice the permits.
  EXPECT_GE(old_text, static_cast<std::size_t>(env::MAX_AI_WORKERS));
  EXPECT_LE(old_text, 2u * env::MAX_AI_WORKERS);
  EXPECT_EQ(stored_keys().size(), 40u);
}

TEST_F(Job, UnopenableStoreFailsBeforeAnyModelCall) {
  app.codebase_structure = make_tree(project.root(), {{"a.txt"}});
  // A store the reader finds missing but the writer cannot create: a link into a missing folder.
  fs::create_directories(fs::path(db_path).parent_path());
  fs::create_symlink(project.root() / "missing/store.db", db_path);
  // Copies the pointer, so the check at the end asks that the session still has the same mapping
  // object.
  const auto before = app.codebase_summaries;
  const std::string error = run_failure();
  EXPECT_TRUE(
      error.starts_with("Problem generating summaries: DB Writer: Failed to open shelve DB at " +
                        db_path + " after 3 attempts: "))
      << error;
  EXPECT_TRUE(model.calls.empty());
  EXPECT_EQ(app.codebase_summaries, before);
  EXPECT_TRUE(app.prints.empty());
}

TEST_F(Job, MissingGrandparentFolderFailsTheRun) {
  // Two levels of the app's root are missing. The job does not create the parents of .velkor, so
  // making that folder fails, although the files themselves exist under the other root.
  FakeApp elsewhere(project.root() / "missing" / "project");
  elsewhere.codebase_structure = make_tree(project.root(), {{"a.txt"}});
  auto guard = model.install();
  try {
    rt::run_until_complete(rt::wait_for(summarise_codebase(elsewhere), 60.0));
    FAIL() << "no error";
  } catch (const rt::RuntimeError& e) {
    const std::string folder = (project.root() / "missing/project/.velkor").string();
    EXPECT_EQ(std::string(e.what()),
              "Problem generating summaries: [Errno 2] No such file or "
              "directory: '" +
                  folder + "'");
  }
  // The failure comes before the writer has logged anything.
  EXPECT_FALSE(has(log.text(), "DB Writer:"));
}

TEST_F(Job, WriterEndedByAFailedCommitDoesNotHangTheJob) {
  app.codebase_structure = make_tree(project.root(), {{"a.txt"}, {"b.txt"}});
  platform::store::detail::fail_next_commits(1);
  const auto outcome = run_outcome();
  // Takes back a failure that was not used up, so that it cannot reach a later test.
  platform::store::detail::fail_next_commits(0);
  EXPECT_TRUE(has(log.text(), "DB Writer: Unhandled exception during DB operation at " + db_path));
  // Summaries the store lost are not summarised.
  EXPECT_EQ(outcome.summarised, 0u);
  EXPECT_EQ(outcome.failed, 2u);
  EXPECT_FALSE(outcome.first_error.empty());
  EXPECT_TRUE(outcome.shortfall().starts_with("Could not summarise any of the 2 files: "))
      << outcome.shortfall();
}

TEST_F(Job, FiguresCountWhatTheStoreHolds) {
  struct Row {
    const char* name;
    std::vector<std::string> failing;  // files whose every call fails
    std::size_t summarised;
    std::string shortfall;
  };
  const std::vector<Row> rows = {
      {"all stored", {}, 3, ""},
      {"one fails",
       {"b.txt"},
       2,
       "Summarised 2 of 3 files; the others will be retried at the next /init or goal."},
      {"every call fails",
       {"a.txt", "b.txt", "c.txt"},
       0,
       "Could not summarise any of the 3 files: HTTP 500 from the model."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempProject local;
    LogCapture local_log;
    FakeApp local_app;
    local_app.codebase_structure = make_tree(local.root(), {{"a.txt"}, {"b.txt"}, {"c.txt"}});
    model.answer = [&row](const ModelDouble::Call& call) -> std::vector<Json> {
      const auto paths = call.format == "Summaries"
                             ? testing::batch_paths(call.prompt)
                             : std::vector<std::string>{testing::single_path(call.prompt)};
      // One failing path makes the whole batch throw. In the second case a.txt and c.txt therefore
      // get their summaries from the retry, where b.txt fails again on its own.
      for (const auto& path : paths)
        if (std::find(row.failing.begin(), row.failing.end(), path) != row.failing.end())
          throw rt::RuntimeError("HTTP 500 from the model");
      return testing::answer_all(call);
    };
    auto guard = model.install();
    const auto outcome = rt::run_until_complete(rt::wait_for(summarise_codebase(local_app), 60.0));
    EXPECT_EQ(outcome.summarised, row.summarised);
    EXPECT_EQ(outcome.failed, 3u - row.summarised);
    EXPECT_EQ(outcome.shortfall(), row.shortfall);
    EXPECT_EQ(KvStore::open_reader((local.root() / ".velkor/codebase_summaries.db").string())
                  .keys()
                  .size(),
              row.summarised);
  }
}

TEST_F(Job, NothingSelectedIsNoShortfall) {
  // An empty tree: with no file selected the shortfall must be empty, not a message about 0 files.
  app.codebase_structure = std::make_shared<CodebaseNode>();
  const auto outcome = run_outcome();
  EXPECT_EQ(outcome.summarised, 0u);
  EXPECT_EQ(outcome.failed, 0u);
  EXPECT_EQ(outcome.shortfall(), "");
}

TEST_F(Job, FoldersTheScanCouldNotListKeepTheirStoredSummaries) {
  struct Row {
    const char* name;
    std::vector<std::string> unlisted;
    std::vector<std::string> kept;  // of the stale keys
    std::string warning;
  };
  // An empty name stands for the project root and keeps everything. "src" is matched as a folder
  // and not as a plain prefix, so src/a.txt is kept while srcx.txt is deleted.
  const std::vector<Row> rows = {
      {"the root",
       {""},
       {"gone.txt", "src/a.txt", "srcx.txt"},
       "[WARNING] Deleting no stored summary: the scan could not list the project root.\n"},
      {"a folder",
       {"src"},
       {"src/a.txt"},
       "[WARNING] Deleting no stored summary under src: the scan could not list it.\n"},
      {"none", {}, {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempProject local;
    LogCapture local_log;
    FakeApp local_app;
    const std::string db = (local.root() / ".velkor/codebase_summaries.db").string();
    fs::create_directories(local.root() / ".velkor");
    {
      auto store = KvStore::open_writer(db);
      for (const char* key : {"gone.txt", "src/a.txt", "srcx.txt"})
        store.put(key, Json::parse(R"({"checksum": "x", "data": {"summary": "s"}})"));
    }
    // The tree has no files, which makes all three stored keys stale; what survives does so
    // because of the unlisted folders.
    auto tree = std::make_shared<CodebaseNode>();
    tree->unlisted = row.unlisted;
    local_app.codebase_structure = tree;
    auto guard = model.install();
    const auto outcome = rt::run_until_complete(rt::wait_for(summarise_codebase(local_app), 60.0));
    EXPECT_EQ(KvStore::open_reader(db).keys(), row.kept);
    std::vector<std::string> mapped;
    for (const auto& [key, entry] : *outcome.summaries) mapped.push_back(key);
    EXPECT_EQ(mapped, row.kept);
    if (!row.warning.empty()) EXPECT_EQ(count_of(local_log.text(), row.warning), 1u);
    EXPECT_FALSE(has(local_log.text(), "Deleting no stored summary") && row.warning.empty());
  }
}

TEST_F(Job, CancellationStopsCallsAndWriter) {
  one_group_each(12);
  rt::Event gate;
  model.gate = &gate;
  {
    auto guard = model.install();
    rt::run_until_complete([&]() -> rt::Async<void> {
      auto job = rt::spawn(summarise_codebase(app));
      for (int i = 0; i < 200 && model.in_flight < env::MAX_AI_WORKERS; ++i)
        co_await rt::sleep(0.01);
      // Noted before the cancel, to check afterwards that exactly the calls then waiting were
      // cancelled.
      const int pending = model.in_flight;
      EXPECT_EQ(pending, env::MAX_AI_WORKERS);
      const std::size_t prints = app.prints.size();
      job.cancel();
      EXPECT_TRUE(co_await rt::wait_for(velkor::testing::ends_cancelled(job), 60.0));
      EXPECT_EQ(model.cancelled, pending);
      EXPECT_EQ(model.in_flight, 0);
      // Opened only after the job has ended: a call or task that survived the cancel would now go
      // on and show up in the counts below.
      gate.set();
      co_await rt::sleep(0.05);
      EXPECT_EQ(model.calls.size(), static_cast<std::size_t>(pending)) << "no call afterwards";
      EXPECT_EQ(app.prints.size(), prints);
    }());
  }
  // A cancellation must pass through as such, not be reported as a failed run.
  EXPECT_FALSE(has(log.text(), "Problem generating summaries"));
  EXPECT_TRUE(has(log.text(), "[INFO] DB Writer: Stop event received, closing DB.\n"));
  // A new run opens the store at once.
  LogCapture again;
  model.gate = nullptr;
  run();
  // A writer left over from the cancelled job could still hold the store, and the new run would
  // then log a failed first attempt.
  EXPECT_FALSE(has(again.text(), "Attempt 1 to open"));
  EXPECT_EQ(stored_keys().size(), 12u);
}

}  // namespace
}  // namespace velkor::summarise_codebase
