#pragma once
// The codebase knowledge the application holds: the codebase tree and the summaries entries, and
// the limits of a summaries job.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::env {

// Summary model requests in flight at a time in one summaries job.
inline constexpr int MAX_AI_WORKERS = 8;
// The token budget of one batch of files summarised in one request.
inline constexpr std::int64_t FILE_BATCH_TOKEN_LIMIT = 20000;

// One node of the codebase tree. A tree is immutable once built and replaced whole, so worker
// threads may read it. The JSON form is the scan's record: directories {"name", "type":
// "directory", "children"}, files {"name", "type": "file", "mime", "tokens"}.
struct CodebaseNode {
  enum class Kind { DIRECTORY, FILE };
  std::string name;
  Kind kind = Kind::DIRECTORY;
  std::vector<CodebaseNode> children;  // directories: files first, then directories
  std::string mime;                    // files only
  std::int64_t tokens = 0;             // files only
  // The root of a scan only: the relative paths ("" for the root itself) of the folders the scan
  // could not list, below which nothing is known. Not part of the record's JSON form.
  std::vector<std::string> unlisted = {};
  // Files only: the SHA-256 of the content the scan read whole, which is what the summaries'
  // checksums are; none when it did not read the file whole (too large, unreadable, refused) or
  // the node was not made by a scan. Not part of the record's JSON form.
  std::optional<std::array<unsigned char, 32>> sha256 = {};
  bool is_directory() const { return kind == Kind::DIRECTORY; }
};
void to_json(nlohmann::ordered_json& j, const CodebaseNode& node);
// Raises ValueError for a value that is not a node of the form above.
void from_json(const nlohmann::ordered_json& j, CodebaseNode& node);
// Null until the first scan (the empty record).
using CodebaseTree = std::shared_ptr<const CodebaseNode>;

// The value stored per file in the summaries database. `checksum` has three states: absent
// (nullopt), null (an inner nullopt) and a text. The data is the summary record, an object in the
// model's key order with `filepath` and `num_lines` (last). "Empty" means neither is present.
// A session holds an entry for every file of the project, so the record is kept as its CBOR
// bytes (a small part of the parsed value's size), which give back the same keys in the same order
// and the same numbers; it is decoded on each access.
class SummaryEntry {
 public:
  std::optional<std::optional<std::string>> checksum;

  SummaryEntry() = default;
  SummaryEntry(std::optional<std::optional<std::string>> stored_checksum,
               const std::optional<nlohmann::ordered_json>& data);
  bool has_data() const { return data_.has_value(); }
  // The record, decoded; none when the entry has no data.
  std::optional<nlohmann::ordered_json> data() const;
  void set_data(const std::optional<nlohmann::ordered_json>& data);
  bool empty() const { return !checksum.has_value() && !data_.has_value(); }
  // Compares the decoded records: equality is that of the values (key order counts).
  bool operator==(const SummaryEntry& other) const;

 private:
  std::optional<std::vector<std::uint8_t>> data_;
};
// {"checksum": ..., "data": {...}} with only the keys that are present.
void to_json(nlohmann::ordered_json& j, const SummaryEntry& entry);
// Raises ValueError unless `j` is an object whose `checksum`, when present, is null or a text and
// whose `data`, when present, is an object.
void from_json(const nlohmann::ordered_json& j, SummaryEntry& entry);
// Relative path to entry, ordered by key.
using SummariesMap = std::map<std::string, SummaryEntry>;

}  // namespace velkor::env
