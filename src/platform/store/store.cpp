// SQLite behind the key-value store. Statements are prepared once per connection and reset after
// each use; every key and value goes in through sqlite3_bind_*.

#include "platform/store/store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace velkor::platform::store {
namespace {

// Runs the key-value store on one SQLite connection per store, which the Impl owns together with
// its prepared statements. Opening builds the connection and, once the table exists, prepares the
// statements; each operation then fetches the Impl through a check that raises on a closed store,
// binds, steps and resets. Failed SQLite calls become a StoreError, or a FileError for some failed
// opens. Text read from a row is a view into SQLite's memory, so it is copied or handed to a
// callback before the statement moves on. The counter below is shared by all stores of the process
// and makes commits fail on demand.
std::atomic<int> g_commit_failures{0};

// SQLite's text for a failure, except that a full disk is named as such: SQLite says "database
// or disk is full" for a write the disk refused, and "disk I/O error" when growing its journal's
// shared memory ran out of room, neither of which tells the user what to do.
std::string failure_text(sqlite3* db, int rc, const char* message) {
  // Extended codes keep the primary code in their low byte: 4874 (SQLITE_IOERR_SHMSIZE) & 0xff is
  // 10, SQLITE_IOERR.
  const int primary = rc & 0xff;
  const int sys = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (primary == SQLITE_FULL) return std::strerror(ENOSPC);
  if (primary == SQLITE_IOERR && (sys == ENOSPC || sys == EDQUOT)) return std::strerror(sys);
  return message != nullptr ? message : sqlite3_errstr(rc);
}

[[noreturn]] void raise_sqlite(sqlite3* db, int rc) {
  throw StoreError(failure_text(db, rc, db != nullptr ? sqlite3_errmsg(db) : nullptr), rc);
}

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, const char* sql) : db_(db) {
    int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    // The destructor does not run when a constructor throws, but a failed prepare leaves stmt_
    // null, so nothing leaks.
    if (rc != SQLITE_OK) raise_sqlite(db, rc);
  }
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  // Swapping hands the old statement to the right-hand side, whose destructor finalizes it.
  // Assigning a temporary Statement() therefore finalizes at once, which ~Impl relies on.
  Statement& operator=(Statement&& o) noexcept {
    std::swap(db_, o.db_);
    std::swap(stmt_, o.stmt_);
    return *this;
  }
  ~Statement() { sqlite3_finalize(stmt_); }

  void bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so a caller may bind a
    // temporary string, as for_each_shape does.
    int rc =
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) fail(rc);
  }
  // True while a row is there.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(rc);
  }
  // The view is valid until the next step or reset of this statement. SQL NULL gives an empty
  // view, so it looks the same as an empty text.
  std::string_view column(int index) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return p == nullptr
               ? std::string_view{}
               : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  }
  std::int64_t column_int(int index) { return sqlite3_column_int64(stmt_, index); }
  // Besides making the statement reusable, the reset ends its read, so it no longer holds a
  // snapshot. Its return code only repeats the error of the last step, which step() has already
  // raised.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  [[noreturn]] void fail(int rc) {
    // The message belongs to the connection; take it before the reset clears it.
    StoreError err(failure_text(db_, rc, sqlite3_errmsg(db_)), rc);
    reset();
    throw err;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement however the use ends.
struct Use {
  // Declared before the first bind, so that a throwing bind, step or callback still leaves the
  // shared statement ready for the next call. Resetting again after fail() has done so is
  // harmless.
  Statement& s;
  ~Use() { s.reset(); }
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is copied because SQLite allocated err and it must be freed before the throw.
    std::string msg = failure_text(db, rc, err);
    sqlite3_free(err);
    throw StoreError(msg, rc);
  }
}

sqlite3* open_connection(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // No link anywhere in the path: the store lives in a folder a repository may have shipped.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle. The system error and the message are read from it
    // first, since closing it releases both.
    int sys = db != nullptr ? sqlite3_system_errno(db) : 0;
    std::string msg = failure_text(db, rc, db != nullptr ? sqlite3_errmsg(db) : nullptr);
    sqlite3_close_v2(db);
    if (rc == SQLITE_CANTOPEN && sys != 0) throw runtime::FileError(sys, path);
    throw StoreError(msg, rc);
  }
  // From here on, error codes carry the extended detail that StoreError::code() passes on;
  // failure_text masks it off again.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, KvStore::BUSY_TIMEOUT_MS);
  return db;
}

}  // namespace

struct KvStore::Impl {
  sqlite3* db = nullptr;
  // Stays false for a reader whose database lacks the table. The statements are then empty, so
  // each method that uses them tests this first.
  bool has_table = false;
  Statement get, put, del, keys, items, slices, count;

  ~Impl() {
    // Statements first: a connection with live statements cannot close.
    for (Statement* s : {&get, &put, &del, &keys, &items, &slices, &count}) *s = Statement();
    if (db != nullptr) {
      // Autocommit is off while a transaction is open, so closing midway discards the uncommitted
      // writes. The result is ignored because a destructor must not throw.
      if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close_v2(db);
    }
  }

  // The table must exist already, since SQLite resolves table names when it prepares. The flag is
  // set last, after every statement has succeeded.
  void prepare() {
    get = Statement(db, "SELECT value FROM kv WHERE key = ?1");
    put = Statement(db, "INSERT OR REPLACE INTO kv(key, value) VALUES (?1, ?2)");
    del = Statement(db, "DELETE FROM kv WHERE key = ?1");
    keys = Statement(db, "SELECT key FROM kv ORDER BY key");
    items = Statement(db, "SELECT key, value FROM kv ORDER BY key");
    // Same text as items, but a separate statement: for_each resets its own when it ends, which
    // would otherwise lose the position that for_each_next keeps between calls.
    slices = Statement(db, "SELECT key, value FROM kv ORDER BY key");
    count = Statement(db, "SELECT count(*) FROM kv");
    has_table = true;
  }

  bool table_exists() {
    Statement s(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kv'");
    return s.step();
  }
};

KvStore::KvStore(std::string path, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), impl_(std::move(impl)) {}
KvStore::KvStore(KvStore&& other) noexcept = default;
KvStore& KvStore::operator=(KvStore&& other) noexcept = default;
KvStore::~KvStore() = default;

KvStore KvStore::open_writer(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  // Impl owns the connection from here, so a failure in any later step closes it.
  impl->db = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  exec(impl->db, "PRAGMA journal_mode=WAL");
  exec(impl->db, "PRAGMA synchronous=NORMAL");
  exec(impl->db,
       "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
  impl->prepare();
  {
    // The inner scope resets the probe before returning; left open, it would pin a read snapshot.
    Use u{impl->count};
    impl->count.step();
  }
  return KvStore(path, std::move(impl));
}

KvStore KvStore::open_reader(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw runtime::FileError(errno, path);
  auto impl = std::make_unique<Impl>();
  impl->db = open_connection(path, SQLITE_OPEN_READONLY);
  // Decided once per open: a reader opened before the table exists keeps reading as empty until it
  // is reopened.
  if (impl->table_exists()) impl->prepare();
  return KvStore(path, std::move(impl));
}

void KvStore::close() {
  impl_.reset();
}

KvStore::Impl& KvStore::impl() {
  if (!impl_) throw StoreError("Cannot operate on a closed database.", SQLITE_MISUSE);
  return *impl_;
}

std::optional<std::string> KvStore::get_text(std::string_view key) {
  Impl& i = impl();
  if (!i.has_table) return std::nullopt;
  Use u{i.get};
  i.get.bind(1, key);
  if (!i.get.step()) return std::nullopt;
  // The string is built before u resets the statement, which would invalidate the view.
  return std::string(i.get.column(0));
}

std::optional<Json> KvStore::get(std::string_view key) {
  auto text = get_text(key);
  if (!text) return std::nullopt;
  // With exceptions off, bad text yields a discarded value instead of a parse error. A stored JSON
  // null is a present value, distinct from nullopt.
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded()) throw runtime::ValueError("The stored value is not JSON.");
  return value;
}

bool KvStore::contains(std::string_view key) {
  return get_text(key).has_value();
}

void KvStore::put(std::string_view key, const Json& value) {
  Impl& i = impl();
  // Reached by a reader without the table; with the table, SQLite itself refuses the write at the
  // step.
  if (!i.has_table) throw StoreError("attempt to write a readonly database", SQLITE_READONLY);
  // Strict: every text that reaches the store is valid UTF-8, so a bad one is a fault to report.
  const std::string text = value.dump();
  Use u{i.put};
  i.put.bind(1, key);
  i.put.bind(2, text);
  i.put.step();
}

bool KvStore::remove(std::string_view key) {
  Impl& i = impl();
  if (!i.has_table) return false;
  Use u{i.del};
  i.del.bind(1, key);
  i.del.step();
  // The key is the primary key, so the delete changes one row or none.
  return sqlite3_changes(i.db) > 0;
}

std::vector<std::string> KvStore::keys() {
  Impl& i = impl();
  std::vector<std::string> out;
  if (!i.has_table) return out;
  Use u{i.keys};
  while (i.keys.step()) out.emplace_back(i.keys.column(0));
  return out;
}

void KvStore::for_each(
    const std::function<void(std::string_view key, std::string_view value)>& fn) {
  Impl& i = impl();
  if (!i.has_table) return;
  // The views passed to fn last for that call only, and fn must not call for_each on this store,
  // as both would step the same statement.
  Use u{i.items};
  while (i.items.step()) fn(i.items.column(0), i.items.column(1));
}

bool KvStore::for_each_next(
    std::size_t limit,
    const std::function<void(std::string_view key, std::string_view value)>& fn) {
  Impl& i = impl();
  if (!i.has_table) return false;
  try {
    // With 5 rows and a limit of 2, three calls give 2, 2 and 1 rows, the last returning false.
    // With 4 rows the second call still returns true, and a third gives none and returns false.
    for (std::size_t n = 0; n < limit; ++n) {
      if (!i.slices.step()) {
        i.slices.reset();
        return false;
      }
      fn(i.slices.column(0), i.slices.column(1));
    }
  } catch (...) {
    // A slice that failed ends the read: the next call starts over rather than skip rows.
    i.slices.reset();
    throw;
  }
  return true;
}

void KvStore::for_each_shape(const std::vector<std::string>& members,
                             const std::function<void(std::string_view key, std::string_view type,
                                                      const std::vector<Member>& members)>& fn) {
  Impl& i = impl();
  if (!i.has_table) return;
  // The statement's text depends on the number of members only; their paths are bound.
  std::string sql = "SELECT key, json_type(value)";
  for (std::size_t m = 0; m < members.size(); ++m) {
    const std::string at = std::to_string(m + 1);
    // Each path number is used twice: member 0 binds ?1 and fills columns 2 and 3, member 1 binds
    // ?2 and fills columns 4 and 5.
    sql += ", json_type(value, ?" + at + "), json_extract(value, ?" + at + ")";
  }
  sql += " FROM kv ORDER BY key";
  Statement s(i.db, sql.c_str());
  for (std::size_t m = 0; m < members.size(); ++m)
    s.bind(static_cast<int>(m + 1), "$.\"" + members[m] + "\"");
  std::vector<Member> found(members.size());
  while (s.step()) {
    for (std::size_t m = 0; m < members.size(); ++m) {
      const int column = 2 + 2 * static_cast<int>(m);
      // A missing member gives SQL NULL and so an empty type, while a JSON null gives "null".
      found[m].type = s.column(column);
      found[m].text = found[m].type == "text" ? s.column(column + 1) : std::string_view{};
    }
    fn(s.column(0), s.column(1), found);
  }
}

std::int64_t KvStore::size() {
  Impl& i = impl();
  if (!i.has_table) return 0;
  Use u{i.count};
  i.count.step();
  return i.count.column_int(0);
}

void KvStore::begin() {
  exec(impl().db, "BEGIN IMMEDIATE");
}

void KvStore::commit() {
  Impl& i = impl();
  int left = g_commit_failures.load();
  // Takes one failure from the counter atomically; a lost race reloads left and tries again. After
  // fail_next_commits(2), two commits fail and the third goes through.
  while (left > 0 && !g_commit_failures.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) {
    exec(i.db, "ROLLBACK");
    throw StoreError("injected commit failure", SQLITE_IOERR);
  }
  exec(i.db, "COMMIT");
}

void KvStore::rollback() {
  Impl& i = impl();
  // SQLite may already have rolled back by itself after a severe error, and ROLLBACK without a
  // transaction is an error.
  if (sqlite3_get_autocommit(i.db) == 0) exec(i.db, "ROLLBACK");
}

bool KvStore::in_transaction() const {
  return impl_ != nullptr && sqlite3_get_autocommit(impl_->db) == 0;
}

void KvStore::savepoint() {
  exec(impl().db, "SAVEPOINT step");
}
void KvStore::release_savepoint() {
  exec(impl().db, "RELEASE SAVEPOINT step");
}
void KvStore::rollback_to_savepoint() {
  Impl& i = impl();
  exec(i.db, "ROLLBACK TO SAVEPOINT step");
  // ROLLBACK TO undoes the changes but keeps the savepoint, so it must be released too, or the
  // next savepoint() would nest inside it.
  exec(i.db, "RELEASE SAVEPOINT step");
}

std::string KvStore::integrity_check() {
  Statement s(impl().db, "PRAGMA integrity_check");
  std::string out;
  // A sound file gives the single row "ok"; otherwise there is a row per problem, joined here by
  // newlines.
  while (s.step()) {
    if (!out.empty()) out += "\n";
    out += s.column(0);
  }
  return out;
}

namespace detail {
void fail_next_commits(int count) {
  // Replaces the remaining count rather than adding to it, so 0 cancels pending failures.
  g_commit_failures.store(count);
}
}  // namespace detail

}  // namespace velkor::platform::store
