/*
 * Runs a coroutine that takes update, delete and stop events from a queue and applies them to a
 * key-value store on disk. Most cases queue JSON events, let run_writer() drive the coroutine to
 * its end, and then open the store with a separate reader to compare the keys and the log lines.
 * The queue's unfinished count shows whether events were settled or left behind. Other cases make
 * opening or committing fail, cancel the writer, read while it writes, or start a child process
 * that gets killed. A stop event ends a normal run, since a writer with an empty queue keeps
 * waiting.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "platform/store/store.hpp"
#include "support/cancel.hpp"
#include "support/log_capture.hpp"
#include "support/temp_project.hpp"
#include "velkor/codebase/summarise_codebase.hpp"

namespace velkor::summarise_codebase::detail {
namespace {

namespace rt = platform::runtime;
namespace fs = std::filesystem;
using platform::store::KvStore;
using velkor::testing::LogCapture;
using velkor::testing::TempProject;

// The file path inside the entry repeats the key, which lets the reader tests detect a value
// stored under the wrong key.
Json update(const std::string& key, const std::string& summary = "s") {
  return Json{
      {"type", "update"},
      {"rel_path", key},
      {"entry",
       {{"checksum", "c"}, {"data", {{"summary", summary}, {"filepath", key}, {"num_lines", 1}}}}}};
}
Json del(const std::string& key) {
  return Json{{"type", "delete"}, {"rel_path", key}};
}
const Json STOP = Json{{"type", "stop"}};

bool has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

// Queues `events`, runs a writer over them under a watchdog and returns the queue's unfinished
// count at the end.
std::size_t run_writer(const std::string& path, const std::vector<Json>& events,
                       WriterOptions options = {}) {
  // All events are queued before the writer starts, so how they fall into batches does not depend
  // on timing. If the writer throws, the count is never returned; a test that needs both the error
  // and the count builds its own queue.
  return rt::run_until_complete([&]() -> rt::Async<std::size_t> {
    EventQueue queue;
    for (const auto& e : events) queue.put_nowait(e);
    co_await rt::wait_for(db_writer(queue, path, options), 60.0);
    co_return queue.unfinished();
  }());
}

class Writer : public ::testing::Test {
 protected:
  TempProject project;
  LogCapture log;
  // The members are initialised in the order they are declared, so the project has to stay above
  // the path that is built from its root.
  std::string path = (project.root() / "kv.db").string();
  std::vector<std::string> keys() { return KvStore::open_reader(path).keys(); }
};

TEST_F(Writer, UpdateDeleteStop) {
  // The delete follows the update of the same key in one queue, so the result also shows that
  // events are applied in order.
  EXPECT_EQ(run_writer(path, {update("a"), update("b"), del("a"), STOP}), 0u);
  EXPECT_EQ(keys(), std::vector<std::string>{"b"});
  const auto text = log.text();
  EXPECT_TRUE(has(text, "[INFO] DB Writer: Opened shelve DB at " + path + "\n"));
  EXPECT_TRUE(has(text, "[DEBUG] DB Writer: Updated a in shelve.\n"));
  EXPECT_TRUE(has(text, "[DEBUG] DB Writer: Deleted a from shelve.\n"));
  EXPECT_TRUE(has(text, "[INFO] DB Writer: Stop event received, closing DB.\n"));
}

// Each bad event costs only itself: it is logged, it is marked as done, and the valid updates
// after it are still stored.
TEST_F(Writer, EventCasesAreLoggedAndSkippedAlone) {
  const std::vector<Json> events = {
      del("ghost"),
      Json{{"rel_path", "x"}},
      Json{{"type", "rename"}},
      Json{{"type", "update"}, {"rel_path", "no-entry"}},
      Json{{"type", "update"}, {"rel_path", "bad"}, {"entry", "not an entry"}},
      Json::array({1, 2}),
      update("kept"),
      update("kept", "replaced"),
      STOP,
      update("behind-stop"),
  };
  // The event behind the stop stays queued and unfinished.
  EXPECT_EQ(run_writer(path, events), 1u);
  EXPECT_EQ(keys(), std::vector<std::string>{"kept"});
  // Two updates of one key leave a single entry with the later summary.
  EXPECT_EQ(KvStore::open_reader(path).get("kept")->at("data").at("summary"), "replaced");
  const auto text = log.text();
  EXPECT_TRUE(has(text, "[DEBUG] DB Writer: Key ghost not found in shelve for deletion.\n"));
  // An event without a type is reported with the word None, and the events in the messages are
  // written with single quotes, so the log checks depend on this spelling and not on plain JSON.
  EXPECT_TRUE(has(text, "[WARNING] DB Writer: Unknown event type received: None\n"));
  EXPECT_TRUE(has(text, "[WARNING] DB Writer: Unknown event type received: rename\n"));
  EXPECT_TRUE(has(text,
                  "[ERROR] DB Writer: Error processing DB event {'type': 'update', "
                  "'rel_path': 'no-entry'}: 'entry'\n"))
      << text;
  EXPECT_TRUE(has(text,
                  "[ERROR] DB Writer: Error processing DB event {'type': 'update', "
                  "'rel_path': 'bad', 'entry': 'not an entry'}: "));
  EXPECT_TRUE(has(text,
                  "[ERROR] DB Writer: Error processing DB event [1, 2]: 'list' object has "
                  "no attribute 'get'\n"));
  EXPECT_FALSE(has(text, "behind-stop"));
}

TEST_F(Writer, StorePathThatIsAFolderFailsAfterThreeAttempts) {
  // A folder at the store's path makes every attempt to open it fail, without any change to the
  // writer's options.
  fs::create_directory(path);
  std::string error;
  // The start value cannot come from a queue of two events, so a 0 below shows that the count was
  // really read.
  std::size_t unfinished = 99;
  bool shut_down = false;
  rt::run_until_complete([&]() -> rt::Async<void> {
    EventQueue queue;
    queue.put_nowait(update("a"));
    queue.put_nowait(STOP);
    try {
      co_await rt::wait_for(db_writer(queue, path), 60.0);
    } catch (const rt::RuntimeError& e) {
      error = e.what();
    }
    unfinished = queue.unfinished();
    shut_down = queue.is_shut_down();
  }());
  // The error is raised only after both events have been taken off and settled, and the queue is
  // shut down. Code that waits for the queue to be finished is therefore not left hanging.
  EXPECT_EQ(unfinished, 0u);
  EXPECT_TRUE(shut_down);
  EXPECT_TRUE(
      error.starts_with("DB Writer: Failed to open shelve DB at " + path + " after 3 attempts: "))
      << error;
  EXPECT_TRUE(error.ends_with(". Draining and discarding queued events."));
  const auto text = log.text();
  EXPECT_TRUE(
      has(text, "[WARNING] DB Writer: Attempt 1 to open shelve DB at " + path + " failed: "));
  EXPECT_TRUE(has(text, ". Retrying in 1.0 seconds.\n"));
  EXPECT_TRUE(has(text, "[WARNING] DB Writer: Attempt 2 to open shelve DB at "));
  // A retry message is written only when another attempt follows. The third failure appears solely
  // in the final error, which is logged with the same text that is thrown.
  EXPECT_FALSE(has(text, "Attempt 3 to open"));
  EXPECT_TRUE(has(text, "[ERROR] " + error + "\n"));
}

TEST_F(Writer, NotADatabaseAndNoAttempts) {
  TempProject::write(path, std::string(4096, 'x'));
  // A file of plain characters is not a valid store. The writer has to give up and, as the next
  // line checks, leave the content as it found it.
  EXPECT_THROW(run_writer(path, {STOP}, {.retries = 2, .retry_delay = 0.01}), rt::RuntimeError);
  EXPECT_EQ(TempProject::read(path), std::string(4096, 'x'));
  // No attempt allowed: nothing opened, nothing taken.
  fs::remove(path);
  // With no attempts allowed the writer returns without an error and without touching the queue,
  // so both events are still counted as unfinished.
  EXPECT_EQ(run_writer(path, {update("a"), STOP}, {.retries = 0}), 2u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(Writer, FailedCommitDrainsAndEndsWithoutError) {
  // The next commit is made to fail. Unlike a failure to open, this does not reach the caller: the
  // writer logs it, settles the rest of the queue and returns.
  platform::store::detail::fail_next_commits(1);
  EXPECT_EQ(run_writer(path, {update("a"), update("b"), STOP}), 0u);
  // Setting the counter back to 0 keeps an unused failure from hitting a commit in a later test.
  platform::store::detail::fail_next_commits(0);
  EXPECT_TRUE(keys().empty());
  const auto text = log.text();
  EXPECT_TRUE(has(text, "[ERROR] DB Writer: Unhandled exception during DB operation at " + path +
                            ": injected commit failure\n"));
}

TEST_F(Writer, RecoveryDiscardsWhatIsStillQueued) {
  // A first batch fails at commit while later events wait behind the batch limit.
  std::vector<Json> events;
  // Two updates more than one batch holds. The first batch ends with k255, so k256, k257 and the
  // stop event are still queued when its commit fails.
  for (std::size_t i = 0; i < WRITER_BATCH + 2; ++i)
    events.push_back(update("k" + std::to_string(i)));
  events.push_back(STOP);
  platform::store::detail::fail_next_commits(1);
  EXPECT_EQ(run_writer(path, events), 0u);
  platform::store::detail::fail_next_commits(0);
  const auto text = log.text();
  // k256 is the first event behind the batch. It is discarded with a warning and not tried again,
  // and the stop event after it goes the same way.
  EXPECT_TRUE(has(text,
                  "[WARNING] DB Writer: Discarding unprocessed event due to error: {'type': "
                  "'update', 'rel_path': 'k256', "));
  EXPECT_TRUE(has(text,
                  "[WARNING] DB Writer: Discarding unprocessed event due to error: {'type': "
                  "'stop'}\n"));
  EXPECT_TRUE(keys().empty());
}

TEST_F(Writer, CancelledWhileWaitingClosesAndLeavesQueuedEvents) {
  bool cancelled = false;
  rt::run_until_complete([&]() -> rt::Async<void> {
    EventQueue queue;
    rt::Event opened;
    auto writer = rt::spawn(db_writer(queue, path, {.opened = &opened}));
    // Waiting for the event makes sure the store is open before anything is queued.
    co_await rt::wait_for(opened.wait(), 60.0);
    queue.put_nowait(update("a"));
    // The join returns once the update has been settled, so the cancellation finds the writer
    // waiting on an empty queue and the entry must already be stored.
    co_await rt::wait_for(queue.join(), 60.0);
    writer.cancel();
    cancelled = co_await velkor::testing::ends_cancelled(writer);
  }());
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(keys(), std::vector<std::string>{"a"});
  // A new writer opens at once.
  EXPECT_EQ(run_writer(path, {update("b"), STOP}), 0u);
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Writer, ReaderSeesConsistentEntriesDuringTenThousandUpdates) {
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  {
    auto db = KvStore::open_writer(path);  // the reader needs a file to open
  }
  // The reader opens the store anew on each pass, so its passes fall before, between and after the
  // writer's commits.
  std::thread reader([&] {
    while (!done) {
      try {
        auto db = KvStore::open_reader(path);
        db.for_each([&](std::string_view key, std::string_view value) {
          Json v = Json::parse(value);
          if (v["data"]["filepath"] != key) ++bad;
        });
        ++reads;
      } catch (const std::exception&) {
        // An exception that left the thread function would end the whole program, so it is counted
        // instead. A value that cannot be parsed ends up here as well.
        ++bad;
      }
    }
  });
  std::vector<Json> events;
  for (int i = 0; i < 10000; ++i)
    events.push_back(update("f" + std::to_string(i), std::string(200, 'x')));
  events.push_back(STOP);
  EXPECT_EQ(run_writer(path, events), 0u);
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Without at least one full pass the zero above would say nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(KvStore::open_reader(path).size(), 10000);
}

TEST_F(Writer, KillNineLeavesAReadableStore) {
  for (const char* point : {"opened", "mid", "stop"}) {
    // The side files have to go together with the store. A write-ahead log left from the previous
    // round would not belong to the new file.
    fs::remove(path);
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The writer runs in a program of its own, so the kill signal hits only that process. If the
    // program cannot be started, the child exits with 127 and the check for a signal below fails
    // with that status.
    if (pid == 0) {
      ::execl(WRITER_KILL_CHILD, WRITER_KILL_CHILD, path.c_str(), "2000", point,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << point << " status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL) << point;
    {
      auto db = KvStore::open_reader(path);
      EXPECT_EQ(db.integrity_check(), "ok") << point;
      int entries = 0;
      db.for_each([&](std::string_view key, std::string_view value) {
        Json v = Json::parse(value);
        EXPECT_EQ(v["data"]["filepath"], key);
        ++entries;
      });
      // Only the kill in the middle of the work promises stored entries; for the other two points
      // the number is left open.
      if (std::string(point) == "mid") EXPECT_GT(entries, 0);
    }
    // A new writer opens at its first attempt.
    LogCapture fresh;
    // The new log capture sees this run alone. No message about a first failed attempt means that
    // the killed process left nothing behind that blocks opening the store.
    EXPECT_EQ(run_writer(path, {update("after"), STOP}), 0u) << point;
    EXPECT_FALSE(has(fresh.text(), "Attempt 1")) << point;
    EXPECT_TRUE(KvStore::open_reader(path).contains("after"));
  }
}

}  // namespace
}  // namespace velkor::summarise_codebase::detail
