// Reading the summaries database into the in-memory mapping.

#include <cerrno>
#include <filesystem>

#include "platform/misc/misc.hpp"
#include "platform/store/store.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/json.hpp"
#include "velkor/utils/summaries.hpp"

namespace velkor::utils {

namespace fs = std::filesystem;

// Turns the rows of the on-disk summaries store into a map of parsed entries. The loader works out
// the path from the current directory, the store is opened through the link checks of store_place,
// and each row's JSON text is parsed as the store hands it over. A missing store runs through this
// chain as a null pointer and ends as an empty map, while one bad row throws and abandons the
// whole load.
platform::runtime::ValueError unreadable_summary_entry(std::string_view key,
                                                       std::string_view db_path) {
  return platform::runtime::ValueError("Unreadable summary entry for '" + std::string(key) +
                                       "' in " + std::string(db_path));
}

env::SummaryEntry parse_summary_entry(std::string_view key, std::string_view value,
                                      std::string_view db_path) {
  auto fail = [&] { return unreadable_summary_entry(key, db_path); };
  // With false as the last argument, malformed JSON comes back as a discarded value instead of an
  // exception.
  Json j = Json::parse(value, nullptr, false);
  if (j.is_discarded()) throw fail();
  try {
    return j.get<env::SummaryEntry>();
  } catch (const std::exception&) {
    auto error = fail();
    // Must run inside the handler, where current_exception still holds the conversion error.
    error.set_cause(std::current_exception());
    throw error;
  }
}

std::string store_place(const fs::path& db_path, std::string_view action) {
  const fs::path folder_path = db_path.parent_path();
  // For /p/.velkor/codebase_summaries.db this opens .velkor under /p.
  const auto folder = platform::misc::NoLinkFolder::open(
      folder_path.parent_path(), folder_path.filename().string(), false, action);
  if (!folder) return db_path.string();
  const std::string name = db_path.filename().string();
  // The empty suffix checks the store itself, the others the files beside it, such as
  // codebase_summaries.db-wal.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    folder->refuse_link(name + suffix, action);
  return (folder->real_path() / name).string();
}

std::string summaries_db_path() {
  return (fs::current_path() / std::string(env::CODEBASE_SUMMARIES_DB)).string();
}

std::shared_ptr<platform::store::KvStore> open_summaries_store(const std::string& path) {
  // A project without summaries is the common case: answered without the exception, whose
  // unwinding would fault in the program's unwind tables at start.
  std::error_code missing;
  // An error from the check itself falls through, so that opening the store reports it.
  if (!fs::exists(path, missing) && !missing) return nullptr;
  try {
    return std::make_shared<platform::store::KvStore>(
        platform::store::KvStore::open_reader(store_place(path, "read")));
  } catch (const platform::runtime::FileError& e) {
    // The file can still vanish between the check above and the open.
    if (e.errnum() == ENOENT) return nullptr;
    throw;
  }
}

void read_summaries_store(const std::string& path,
                          const std::function<void(platform::store::KvStore&)>& use) {
  if (const auto db = open_summaries_store(path)) use(*db);
}

void for_each_stored_summary(
    const std::string& path,
    const std::function<void(std::string_view key, std::string_view value)>& fn) {
  read_summaries_store(path, [&](platform::store::KvStore& db) { db.for_each(fn); });
}

env::SummariesMap load_codebase_summaries() {
  const std::string path = summaries_db_path();
  env::SummariesMap out;
  for_each_stored_summary(path, [&](std::string_view key, std::string_view value) {
    // Rows arrive in key order, so the end is the right hint.
    out.emplace_hint(out.end(), std::string(key), parse_summary_entry(key, value, path));
  });
  return out;
}

}  // namespace velkor::utils
