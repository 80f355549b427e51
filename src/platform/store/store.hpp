#pragma once
// The persistent key-value store: one SQLite file holding one table
//   kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)
// whose values are compact JSON texts. Every statement is prepared once with bound parameters;
// no SQL text is ever built from a key. One writer at a time (WAL journal, so readers keep
// reading committed snapshots while it writes); readers open the file read-only.
//
// A connection may be used by one thread at a time, and from any thread. No file is opened
// through a link: a path with a link in it fails to open (SQLITE_OPEN_NOFOLLOW), and the journal
// files are opened without following one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/errors.hpp"

namespace velkor::platform::store {

using Json = nlohmann::ordered_json;

// A failure reported by SQLite (a file that is not a database, a locked or corrupt store, a
// failed commit). An open that fails at the operating-system level is a runtime::FileError.
class StoreError : public runtime::Error {
 public:
  StoreError(std::string message, int code) : Error(std::move(message)), code_(code) {}
  const char* kind() const noexcept override { return "DatabaseError"; }
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class KvStore {
 public:
  // How long a statement waits for another connection's lock before it fails.
  static constexpr int BUSY_TIMEOUT_MS = 30000;

  // Read-write, creating the file when missing: WAL journal, synchronous=NORMAL, the busy
  // time-out, the table created when missing, then one probe query, so that a file that is not a
  // database fails here rather than at the first event.
  static KvStore open_writer(const std::string& path);
  // Read-only, never creating the file: a missing file raises FileError ENOENT naming the path.
  // A database without the table reads as empty.
  static KvStore open_reader(const std::string& path);

  KvStore(KvStore&& other) noexcept;
  KvStore& operator=(KvStore&& other) noexcept;
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;
  ~KvStore();

  // Closes the connection (idempotent); every later call raises.
  void close();
  bool is_open() const noexcept { return impl_ != nullptr; }
  const std::string& path() const noexcept { return path_; }

  // The stored JSON text under `key`, or nullopt.
  std::optional<std::string> get_text(std::string_view key);
  // The parsed value under `key`, or nullopt. A value that is not JSON raises ValueError.
  std::optional<Json> get(std::string_view key);
  bool contains(std::string_view key);
  // Stores `value` as compact JSON, replacing any earlier value.
  void put(std::string_view key, const Json& value);
  // Removes `key`; true when it was there.
  bool remove(std::string_view key);
  // Every key, in key order.
  std::vector<std::string> keys();
  // Every (key, JSON text) pair, in key order, from one snapshot.
  void for_each(const std::function<void(std::string_view key, std::string_view value)>& fn);
  // The next `limit` (key, JSON text) pairs at most, in key order, from where the previous call
  // stopped: a long read taken in slices, all from the snapshot of the first, whose statement
  // stays open between the calls. False once no row is left; the call after that starts over.
  bool for_each_next(std::size_t limit,
                     const std::function<void(std::string_view key, std::string_view value)>& fn);
  std::int64_t size();

  // What SQLite's own JSON reading tells of each stored value without a value being built: its
  // JSON type ("object", "text", ...) and, for each member of `members`, the member's JSON type
  // ("" when the value has no such member) and its text when it is a text ("" otherwise).
  struct Member {
    std::string_view type;
    std::string_view text;
  };
  // Every key, in key order, from one snapshot, with its value's type and `members.size()`
  // members. A value that is not JSON raises StoreError.
  void for_each_shape(const std::vector<std::string>& members,
                      const std::function<void(std::string_view key, std::string_view type,
                                               const std::vector<Member>& members)>& fn);

  // Transactions. begin() takes the write lock at once (BEGIN IMMEDIATE), so two writers
  // serialise on the busy time-out instead of failing midway.
  void begin();
  void commit();
  void rollback();
  bool in_transaction() const;
  // One savepoint level inside a transaction: a failed step is undone alone.
  void savepoint();
  void release_savepoint();
  void rollback_to_savepoint();

  // Runs SQLite's integrity check; "ok" for a sound file.
  std::string integrity_check();

 private:
  struct Impl;
  KvStore(std::string path, std::unique_ptr<Impl> impl);
  Impl& impl();

  std::string path_;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// Tests only: the next `count` commits fail with StoreError "injected commit failure" (the
// transaction is rolled back). Production never calls it.
void fail_next_commits(int count);
}  // namespace detail

}  // namespace velkor::platform::store
