#pragma once
// The codebase summaries database.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/errors.hpp"
#include "velkor/core/codebase_types.hpp"

namespace velkor::platform::store {
class KvStore;
}  // namespace velkor::platform::store

namespace velkor::utils {

// The summaries database at the current directory joined with env::CODEBASE_SUMMARIES_DB, read
// read-only: every key with its entry; an empty mapping when there is no file. A store that cannot
// be read raises its error; a value that is not an entry raises ValueError
// "Unreadable summary entry for '<key>' in <path>".
env::SummariesMap load_codebase_summaries();
// The database at `db_path` opened read-only; null when there is no file. A store that cannot be
// read raises its error.
std::shared_ptr<platform::store::KvStore> open_summaries_store(const std::string& db_path);
// Opens the database at `db_path` read-only and hands it to `use`; nothing when there is no
// file. A store that cannot be read raises its error.
void read_summaries_store(const std::string& db_path,
                          const std::function<void(platform::store::KvStore&)>& use);
// Every (key, stored JSON text) of the database at `db_path`, in key order, from one read-only
// snapshot; nothing when there is no file. A store that cannot be read raises its error.
void for_each_stored_summary(
    const std::string& db_path,
    const std::function<void(std::string_view key, std::string_view value)>& fn);
// The database's path: the current directory joined with env::CODEBASE_SUMMARIES_DB.
std::string summaries_db_path();
// The place to open the store `db_path` at, for a folder a repository may have shipped: the
// folder's link-free path joined with the file's name, once neither the folder nor the store nor
// its -wal, -shm and -journal files is a link (LinkRefusedError "Refusing to <action>
// .velkor/codebase_summaries.db: it is a symbolic link." otherwise). A missing folder gives
// `db_path` as it is, which the store then reports missing.
std::string store_place(const std::filesystem::path& db_path, std::string_view action);
// ValueError "Unreadable summary entry for '<key>' in <path>".
platform::runtime::ValueError unreadable_summary_entry(std::string_view key,
                                                       std::string_view db_path);
// One stored value as an entry (the loader's and the summaries tool's one reading).
env::SummaryEntry parse_summary_entry(std::string_view key, std::string_view value,
                                      std::string_view db_path);

}  // namespace velkor::utils
