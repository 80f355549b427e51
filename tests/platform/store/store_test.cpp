/*
 * Exercises the key-value store on real files: each test opens a writer, a reader or both on a
 * database, works on it and checks what later reads return. Writers change rows either one call at
 * a time or between begin and commit, and readers work on committed snapshots of the same file.
 * Failure tests use absent, foreign, linked and full targets, and also check what the failed call
 * left on disk. The disk-full test runs this same test program again as a child process and talks
 * to it through an environment variable.
 */
#include "platform/store/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_project.hpp"

namespace velkor::platform::store {
namespace {

namespace fs = std::filesystem;
using velkor::testing::TempProject;

TEST(Store, WriterRoundTripsValuesAndReplacesWhole) {
  TempProject project;
  const std::string path = (project.root() / "kv.db").string();
  auto db = KvStore::open_writer(path);
  db.put("b.py", Json{{"checksum", "x"}, {"data", {{"z", 1}, {"a", 2}}}});
  db.put("a.py", Json{{"checksum", nullptr}});
  // A put replaces the stored value and merges nothing: the "data" member of the first put is gone
  // in the text checked next.
  db.put("b.py", Json{{"checksum", "y"}});
  EXPECT_EQ(db.get_text("b.py"), R"({"checksum":"y"})");
  // Keys come back sorted, although "b.py" was put first.
  EXPECT_EQ(db.keys(), (std::vector<std::string>{"a.py", "b.py"}));
  EXPECT_EQ(db.size(), 2);
  EXPECT_TRUE(db.remove("a.py"));
  EXPECT_FALSE(db.remove("a.py"));
  EXPECT_FALSE(db.contains("a.py"));
  db.close();
  EXPECT_FALSE(db.is_open());
  EXPECT_THROW(db.keys(), StoreError);

  // Reading through a second handle after the close shows that the values are in the file and not
  // just in the writer's memory.
  auto reader = KvStore::open_reader(path);
  ASSERT_TRUE(reader.get("b.py"));
  EXPECT_EQ(*reader.get("b.py"), (Json{{"checksum", "y"}}));
}

TEST(Store, KeyOrderOfNestedValuesIsKept) {
  TempProject project;
  auto db = KvStore::open_writer("kv.db");
  // The members are deliberately out of alphabetical order, so a store that sorted them would
  // return "filepath" before "summary" and fail the comparison.
  db.put("k", Json::parse(R"({"data":{"summary":"s","filepath":"k","num_lines":3}})"));
  EXPECT_EQ(db.get("k")->dump(), R"({"data":{"summary":"s","filepath":"k","num_lines":3}})");
}

TEST(Store, KeysAreDataNeverSql) {
  TempProject project;
  auto db = KvStore::open_writer("kv.db");
  // Quotes, statement ends, SQL comments, a parameter placeholder, non-ASCII text and the empty
  // string must each work as an ordinary key.
  const std::vector<std::string> keys = {
      "it's.py", "a\"; DROP TABLE kv; --", "x'); DELETE FROM kv; --", "?1", "naïve/ü.txt", ""};
  for (const auto& k : keys) db.put(k, Json(k));
  for (const auto& k : keys) EXPECT_EQ(db.get(k), Json(k)) << k;
  // Six keys must give six rows, so no key has run as SQL and no two have been folded into one.
  EXPECT_EQ(db.size(), static_cast<std::int64_t>(keys.size()));
}

TEST(Store, SlicesContinueFromOneSnapshot) {
  TempProject project;
  auto writer = KvStore::open_writer("kv.db");
  for (const char* k : {"a", "b", "c", "d", "e"}) writer.put(k, Json(k));
  auto reader = KvStore::open_reader("kv.db");
  std::vector<std::string> seen;
  // Copies key and value into one owned string, so the list holds no view into a row of the
  // reader.
  const auto take = [&](std::string_view key, std::string_view value) {
    seen.push_back(std::string(key) + "=" + std::string(value));
  };
  // True means that rows are left: this slice takes a and b, the next one c and d, and the third
  // takes e and returns false.
  EXPECT_TRUE(reader.for_each_next(2, take));
  // Written between two slices: the read goes on in the snapshot its first slice took.
  writer.put("bb", Json("new"));
  EXPECT_TRUE(writer.remove("e"));
  EXPECT_TRUE(reader.for_each_next(2, take));
  EXPECT_FALSE(reader.for_each_next(2, take));
  // The removed "e" is still listed and the new "bb" is not, because all three slices read the
  // state from before those two writes.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"a=\"a\"", "b=\"b\"", "c=\"c\"", "d=\"d\"", "e=\"e\""}));
  // The read after the last starts over, in the store as it is now.
  seen.clear();
  // The limit of 10 is above the five rows a, b, bb, c and d, so a single call reaches the end and
  // returns false.
  EXPECT_FALSE(reader.for_each_next(10, take));
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2], "bb=\"new\"");
}

TEST(Store, ReaderOfMissingFileRaisesEnoentAndCreatesNothing) {
  TempProject project;
  try {
    (void)KvStore::open_reader("missing.db");
    FAIL() << "no error";
  } catch (const runtime::FileError& e) {
    EXPECT_EQ(e.errnum(), ENOENT);
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'missing.db'");
  }
  // SQLite can create a missing file while opening it, so the error alone would not show that the
  // folder stayed as it was.
  EXPECT_FALSE(fs::exists("missing.db"));
}

TEST(Store, DatabaseWithoutTheTableReadsAsEmpty) {
  TempProject project;
  // A file of zero bytes is a valid SQLite database without any table.
  TempProject::write("empty.db", "");
  auto reader = KvStore::open_reader("empty.db");
  EXPECT_TRUE(reader.keys().empty());
  EXPECT_EQ(reader.size(), 0);
  EXPECT_FALSE(reader.get("a"));
  // Removing from a store without the table reports "nothing removed" and does not raise an error,
  // even on a reader.
  EXPECT_FALSE(reader.remove("a"));
  int seen = 0;
  reader.for_each([&](std::string_view, std::string_view) { ++seen; });
  EXPECT_EQ(seen, 0);
}

TEST(Store, FileThatIsNotADatabaseFailsBothOpens) {
  TempProject project;
  TempProject::write("junk.db", std::string(4096, 'j'));
  EXPECT_THROW((void)KvStore::open_reader("junk.db"), StoreError);
  EXPECT_THROW((void)KvStore::open_writer("junk.db"), StoreError);
  // The content must survive both attempts; a writer that set up a fresh database over a foreign
  // file would destroy it.
  EXPECT_EQ(TempProject::read("junk.db"), std::string(4096, 'j'));
}

TEST(Store, WriterOpenOfAFolderFails) {
  TempProject project;
  fs::create_directory("dir.db");
  EXPECT_THROW((void)KvStore::open_writer("dir.db"), runtime::Error);
  TempProject::write("afile", "x");
  // A regular file where the store's folder must be.
  EXPECT_THROW((void)KvStore::open_writer("afile/kv.db"), runtime::Error);
}

// The store or its journal files as links, to an outside file or dangling: no open writes
// through them.
TEST(Store, NoFileIsOpenedThroughALink) {
  for (const std::string name : {"kv.db", "kv.db-wal", "kv.db-shm"}) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(name + (dangling ? " dangling" : ""));
      TempProject project;
      TempProject::write("outside", "outside\n");
      fs::create_directory("state");
      // The target is resolved from the folder of the link, "state", so "../outside" names the
      // file written above and "../missing" names nothing.
      fs::create_symlink(dangling ? "../missing" : "../outside", "state/" + name);
      // For the two journal names either result is accepted, an error or a working store. For
      // "kv.db" itself, getting through to the close is a failure.
      try {
        auto db = KvStore::open_writer("state/kv.db");
        db.put("k", "v");
        db.close();
        EXPECT_NE(name, "kv.db") << "the store itself opened through a link";
      } catch (const runtime::Error&) {
      }
      EXPECT_EQ(TempProject::read("outside"), "outside\n");
      // Creating a file through a dangling link would make its target appear, which is what this
      // looks for.
      EXPECT_FALSE(fs::exists("missing"));
    }
  }
  // Here the folder is the link and not the file. The open must be refused as well, and leave the
  // real folder empty.
  TempProject project;
  fs::create_directory("real");
  fs::create_symlink("real", "linked");
  EXPECT_THROW((void)KvStore::open_writer("linked/kv.db"), runtime::Error);
  EXPECT_FALSE(fs::exists("real/kv.db"));
}

TEST(Store, SavepointUndoesOneStepAlone) {
  TempProject project;
  auto db = KvStore::open_writer("kv.db");
  db.begin();
  EXPECT_TRUE(db.in_transaction());
  db.savepoint();
  db.put("kept", 1);
  // Releasing keeps the step as part of the open transaction, so the later rollback reaches back
  // only to the second savepoint and "kept" survives.
  db.release_savepoint();
  db.savepoint();
  db.put("undone", 2);
  db.rollback_to_savepoint();
  db.commit();
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.keys(), std::vector<std::string>{"kept"});
}

TEST(Store, ReadersSeeCommittedSnapshotsOnly) {
  TempProject project;
  auto writer = KvStore::open_writer("kv.db");
  writer.put("a", 1);
  auto reader = KvStore::open_reader("kv.db");
  writer.begin();
  writer.put("b", 2);
  writer.remove("a");
  // The writer's uncommitted put and remove are invisible here. After the commit the same reader
  // sees both without being reopened, so each read starts from a fresh snapshot.
  EXPECT_EQ(reader.keys(), std::vector<std::string>{"a"});
  writer.commit();
  EXPECT_EQ(reader.keys(), std::vector<std::string>{"b"});
}

TEST(Store, InjectedCommitFailureRollsBack) {
  TempProject project;
  auto db = KvStore::open_writer("kv.db");
  db.begin();
  db.put("a", 1);
  // Arms exactly one failure: the first commit below uses it up and the second one succeeds.
  detail::fail_next_commits(1);
  EXPECT_THROW(db.commit(), StoreError);
  // A failed commit must also end the transaction, or the begin that follows would have one still
  // open.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_FALSE(db.contains("a"));
  db.begin();
  db.put("a", 1);
  db.commit();
  EXPECT_TRUE(db.contains("a"));
}

TEST(Store, ShapesOfValuesAreReadWithoutBuildingThem) {
  TempProject project;
  auto db = KvStore::open_writer("kv.db");
  db.put("a", Json{{"checksum", "c1"}, {"data", Json::object()}});
  db.put("b", Json{{"checksum", nullptr}});
  db.put("c", Json::object());
  db.put("d", Json("text"));
  db.put("e", Json{{"checksum", 3}, {"data", Json::array()}});
  db.put("f", Json{{"checksum", "say \"hi\"\n"}});
  std::vector<std::string> seen;
  db.for_each_shape({"checksum", "data"}, [&](std::string_view key, std::string_view type,
                                              const std::vector<KvStore::Member>& members) {
    ASSERT_EQ(members.size(), 2u);
    seen.push_back(std::string(key) + " " + std::string(type) + " " + std::string(members[0].type) +
                   ":" + std::string(members[0].text) + " " + std::string(members[1].type) + ":" +
                   std::string(members[1].text));
  });
  // A member that is absent has an empty type, while a null one has the type "null". Only text
  // members carry their text, already unescaped; the number 3 yields just "integer". A value that
  // is no object, like "d", reports every member as absent.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "a object text:c1 object:", "b object null: :", "c object : :", "d text : :",
                      "e object integer: array:", "f object text:say \"hi\"\n :"}));
}

// Inside a private mount namespace whose `VELKOR_FULL_DISK_DIR` is a small file system of its
// own: the store's writes fill it.
TEST(Store, AFullDiskIsNamedAsSuch) {
  if (const char* dir = std::getenv("VELKOR_FULL_DISK_DIR"); dir != nullptr) {
    auto db = KvStore::open_writer(std::string(dir) + "/kv.db");
    std::string error;
    try {
      // Up to 10000 values of 4096 bytes are about 40 MB, far more than the 256 KiB file system
      // holds, so the loop is meant to end by the exception.
      for (int i = 0; i < 10000; ++i) {
        db.begin();
        db.put("k" + std::to_string(i), std::string(4096, 'v'));
        db.commit();
      }
    } catch (const StoreError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "No space left on device");
    // The child stops here; going on would start another child from inside the namespace.
    return;
  }
  TempProject project;
  const fs::path full = project.root() / "full";
  fs::create_directories(full);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Tries the same unshare and mount with nothing else, so a machine that forbids them skips the
  // test and does not fail it.
  const std::string probe =
      "unshare -rm sh -c 'mount -t tmpfs -o size=256k none " + full.string() + "' >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "no private mount namespace here";
  const std::string out = (project.root() / "out.txt").string();
  // The exec puts the test program in the shell's place, so its exit status becomes that of the
  // command. The mount vanishes with the namespace.
  const std::string inner = "mount -t tmpfs -o size=256k none " + full.string() +
                            " && VELKOR_FULL_DISK_DIR=" + full.string() + " exec " + self +
                            " --gtest_filter=Store.AFullDiskIsNamedAsSuch";
  const int status = std::system(("unshare -rm sh -c '" + inner + "' >" + out + " 2>&1").c_str());
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << text;
  // A skipped run would also exit with status 0, so the output must say that one test passed.
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

TEST(Store, TwoWritersSerialiseOnTheLock) {
  TempProject project;
  auto first = KvStore::open_writer("kv.db");
  auto second = KvStore::open_writer("kv.db");
  first.begin();
  first.put("first", 1);
  std::atomic<bool> second_done{false};
  std::thread t([&] {
    second.begin();  // waits on the busy time-out until the first commits
    second.put("second", 2);
    second.commit();
    second_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // While the first writer holds the lock the second cannot finish, so a thread that starts late
  // cannot make this check fail.
  EXPECT_FALSE(second_done.load());
  first.commit();
  t.join();
  EXPECT_TRUE(second_done.load());
  EXPECT_EQ(first.keys(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(first.integrity_check(), "ok");
}

TEST(Store, ReaderOpensAStoreWhoseWriterHasClosed) {
  TempProject project;
  {
    auto db = KvStore::open_writer("kv.db");
    db.put("a", Json::object());
  }
  // SQLite removes the write-ahead log when the last connection closes, so the reader below has to
  // manage with the main file alone.
  EXPECT_FALSE(fs::exists("kv.db-wal"));
  auto reader = KvStore::open_reader("kv.db");
  EXPECT_EQ(reader.keys(), std::vector<std::string>{"a"});
  EXPECT_EQ(reader.integrity_check(), "ok");
  EXPECT_THROW(reader.put("b", 1), StoreError);
}

}  // namespace
}  // namespace velkor::platform::store
