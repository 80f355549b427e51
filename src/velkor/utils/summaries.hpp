#pragma once
// The codebase summaries database.

#include <string>
#include <string_view>

#include "velkor/core/env.hpp"

namespace velkor::utils {

// The summaries database at the current directory joined with env::CODEBASE_SUMMARIES_DB, read
// read-only: every key with its entry; an empty mapping when there is no file. A store that cannot
// be read raises its error; a value that is not an entry raises ValueError
// "Unreadable summary entry for '<key>' in <path>".
env::SummariesMap load_codebase_summaries();
// The database's path: the current directory joined with env::CODEBASE_SUMMARIES_DB.
std::string summaries_db_path();
// One stored value as an entry (the loader's and the summaries tool's one reading).
env::SummaryEntry parse_summary_entry(std::string_view key, std::string_view value,
                                      std::string_view db_path);

}  // namespace velkor::utils
