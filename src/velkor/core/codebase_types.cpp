// JSON forms of the codebase tree and of the summaries entries.

#include "velkor/core/codebase_types.hpp"

#include <utility>

#include "platform/runtime/errors.hpp"

namespace velkor::env {

using Json = nlohmann::ordered_json;
using platform::runtime::ValueError;

// Children convert through this same function, so a whole tree is written by recursion. The keys
// keep the order of these assignments because Json is the ordered variant.
void to_json(Json& j, const CodebaseNode& node) {
  j = Json::object();
  j["name"] = node.name;
  if (node.is_directory()) {
    j["type"] = "directory";
    // Starts as an array so that an empty folder is written as []; a default Json would be null,
    // which from_json() rejects as children.
    Json children = Json::array();
    for (const auto& child : node.children) children.push_back(child);
    j["children"] = std::move(children);
  } else {
    j["type"] = "file";
    j["mime"] = node.mime;
    j["tokens"] = node.tokens;
  }
}

// Reads a tree by recursion, one call per node. A ValueError from a nested child leaves the outer
// node partly filled, so a caller must drop it.
void from_json(const Json& j, CodebaseNode& node) {
  // The presence checks come first because operator[] on a const Json requires the key to exist.
  // The type is only checked for presence here: a number, say, matches neither text below and ends
  // in the last throw.
  if (!j.is_object() || !j.contains("name") || !j["name"].is_string() || !j.contains("type"))
    throw ValueError("A codebase node must be an object with a name and a type.");
  node.name = j["name"].get<std::string>();
  if (j["type"] == "directory") {
    node.kind = CodebaseNode::Kind::DIRECTORY;
    node.children.clear();
    if (j.contains("children")) {
      if (!j["children"].is_array()) throw ValueError("A directory's children must be a list.");
      for (const auto& child : j["children"]) node.children.push_back(child.get<CodebaseNode>());
    }
  } else if (j["type"] == "file") {
    node.kind = CodebaseNode::Kind::FILE;
    node.children.clear();
    // Lenient, unlike name and type: a missing or non-text mime becomes "", and tokens that are
    // not an integer, such as 12.5, become 0.
    node.mime = j.contains("mime") && j["mime"].is_string() ? j["mime"].get<std::string>() : "";
    node.tokens = j.contains("tokens") && j["tokens"].is_number_integer()
                      ? j["tokens"].get<std::int64_t>()
                      : 0;
  } else {
    throw ValueError("A codebase node's type must be \"directory\" or \"file\".");
  }
}

SummaryEntry::SummaryEntry(std::optional<std::optional<std::string>> stored_checksum,
                           const std::optional<Json>& data)
    : checksum(std::move(stored_checksum)) {
  set_data(data);
}

std::optional<Json> SummaryEntry::data() const {
  if (!data_) return std::nullopt;
  return Json::from_cbor(*data_);
}

void SummaryEntry::set_data(const std::optional<Json>& data) {
  if (!data) {
    data_.reset();
    return;
  }
  // Encoded into a reused buffer and copied once at its size: growing each entry's own buffer
  // would leave it up to twice as large as its bytes, and the heap holed by the regrowths.
  thread_local std::vector<std::uint8_t> scratch;
  // to_cbor() appends, so without the clear the bytes of the thread's previous record would come
  // first. Clearing keeps the capacity for the next call.
  scratch.clear();
  Json::to_cbor(*data, scratch);
  data_.emplace(scratch.begin(), scratch.end());
}

// The checksums go first, so entries that differ there are not decoded. An absent checksum and a
// null one are unequal.
bool SummaryEntry::operator==(const SummaryEntry& other) const {
  return checksum == other.checksum && data() == other.data();
}

void to_json(Json& j, const SummaryEntry& entry) {
  j = Json::object();
  if (entry.checksum) {
    if (*entry.checksum)
      j["checksum"] = **entry.checksum;
    else
      j["checksum"] = nullptr;
  }
  if (auto data = entry.data()) j["data"] = std::move(*data);
}

void from_json(const Json& j, SummaryEntry& entry) {
  if (!j.is_object()) throw ValueError("A summary entry must be an object.");
  // Drops what the entry held, so a key missing from `j` ends up absent rather than keeping its
  // old value.
  entry = SummaryEntry{};
  if (auto it = j.find("checksum"); it != j.end()) {
    // The emplace fills the outer optional with an empty inner one; assigning nullopt would empty
    // the outer one and turn null into absent.
    if (it->is_null())
      entry.checksum.emplace(std::nullopt);
    else if (it->is_string())
      entry.checksum.emplace(it->get<std::string>());
    else
      throw ValueError("A summary entry's checksum must be null or a text.");
  }
  if (auto it = j.find("data"); it != j.end()) {
    if (!it->is_object()) throw ValueError("A summary entry's data must be an object.");
    entry.set_data(*it);
  }
}

}  // namespace velkor::env
