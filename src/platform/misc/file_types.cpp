// Content types: libmagic on the leading bytes, then a guess from the file name.

#include <magic.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/misc/misc.hpp"
#include "platform/text/text.hpp"

namespace velkor::platform::misc {

namespace {

// One handle per thread: a magic_t is not safe to share, and loading the database costs a few
// milliseconds, so each thread loads it once, on first use.
class MagicHandle {
 public:
  MagicHandle() = default;
  MagicHandle(const MagicHandle&) = delete;
  MagicHandle& operator=(const MagicHandle&) = delete;
  ~MagicHandle() {
    if (cookie_ != nullptr) magic_close(cookie_);
  }
  magic_t get() {
    if (cookie_ != nullptr) return cookie_;
    magic_t cookie = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (cookie == nullptr) throw runtime::RuntimeError("Could not start the file-type detection.");
    if (magic_load(cookie, nullptr) != 0) {
      std::string why = magic_error(cookie) != nullptr ? magic_error(cookie) : "unknown error";
      magic_close(cookie);
      throw runtime::RuntimeError("Could not load the file-type database: " + why);
    }
    cookie_ = cookie;
    return cookie_;
  }

 private:
  magic_t cookie_ = nullptr;
};

// Extensions this program knows better than the system table (or that it lacks): source files
// that the summaries must treat as text. Every type here is textual.
const std::map<std::string, std::string, std::less<>>& builtin_types() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".bash", "application/x-sh"},
      {".c", "text/x-c"},
      {".cc", "text/x-c++"},
      {".cfg", "text/plain"},
      {".cjs", "text/javascript"},
      {".cmake", "text/x-cmake"},
      {".conf", "text/plain"},
      {".cpp", "text/x-c++"},
      {".cs", "text/x-csharp"},
      {".css", "text/css"},
      {".csv", "text/csv"},
      {".cts", "application/typescript"},
      {".cxx", "text/x-c++"},
      {".dart", "text/x-dart"},
      {".go", "text/x-go"},
      {".gradle", "text/x-groovy"},
      {".h", "text/x-c"},
      {".hh", "text/x-c++"},
      {".hpp", "text/x-c++"},
      {".htm", "text/html"},
      {".html", "text/html"},
      {".ini", "text/plain"},
      {".java", "text/x-java"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".jsonl", "application/x-ndjson"},
      {".jsx", "text/jsx"},
      {".kt", "text/x-kotlin"},
      {".kts", "text/x-kotlin"},
      {".less", "text/x-less"},
      {".lua", "text/x-lua"},
      {".md", "text/markdown"},
      {".mjs", "text/javascript"},
      {".mts", "application/typescript"},
      {".php", "application/x-php"},
      {".pl", "text/x-perl"},
      {".proto", "text/x-protobuf"},
      {".py", "text/x-python"},
      {".pyi", "text/x-python"},
      {".r", "text/x-r"},
      {".rb", "text/x-ruby"},
      {".rs", "text/x-rust"},
      {".rst", "text/x-rst"},
      {".sass", "text/x-sass"},
      {".scala", "text/x-scala"},
      {".scss", "text/x-scss"},
      {".sh", "application/x-sh"},
      {".sql", "application/sql"},
      {".svelte", "text/x-svelte"},
      {".swift", "text/x-swift"},
      {".toml", "application/toml"},
      {".ts", "application/typescript"},
      {".tsx", "application/typescript"},
      {".txt", "text/plain"},
      {".vue", "text/x-vue"},
      {".xml", "application/xml"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".zsh", "application/x-sh"},
  };
  return table;
}

// The system's mime.types: "type ext ext ..." lines, "#" comments. Read once; a missing file is
// an empty table.
const std::map<std::string, std::string, std::less<>>& system_types() {
  static const auto table = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const char* file : {"/etc/mime.types", "/usr/share/misc/mime.types"}) {
      std::ifstream in(file);
      if (!in) continue;
      std::string line;
      while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string type, ext;
        if (!(words >> type)) continue;
        // The first file listing an extension wins, as later entries are rarer spellings.
        while (words >> ext) out.emplace("." + ext, type);
      }
      break;
    }
    return out;
  }();
  return table;
}

std::optional<std::string> look_up(std::string_view suffix) {
  for (const auto* table : {&builtin_types(), &system_types()}) {
    if (auto it = table->find(suffix); it != table->end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> mime_from_content(std::string_view bytes) {
  thread_local MagicHandle handle;
  magic_t cookie = handle.get();
  const std::string_view head = bytes.substr(0, std::min(bytes.size(), MIME_SNIFF_BYTES));
  const char* answer = magic_buffer(cookie, head.data(), head.size());
  if (answer == nullptr) {
    const char* why = magic_error(cookie);
    throw runtime::RuntimeError(std::string("File-type detection failed: ") +
                                (why != nullptr ? why : "unknown error"));
  }
  std::string type(answer);
  if (type.empty() || type == "application/x-empty" || type == "inode/x-empty") return std::nullopt;
  return type;
}

std::optional<std::string> mime_from_name(std::string_view name) {
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
    name = name.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view suffix = name.substr(dot);
  if (auto type = look_up(suffix)) return type;
  // As the platform's guess does: the exact suffix first, then in lower case.
  return look_up(text::lower(suffix));
}

std::vector<std::pair<std::string, std::string>> builtin_name_types() {
  return {builtin_types().begin(), builtin_types().end()};
}

std::string read_regular_file(const std::filesystem::path& target, const std::string& shown) {
  ReadableFile file(target, shown);
  std::string out;
  file.read_some(out, SIZE_MAX);
  return out;
}

}  // namespace velkor::platform::misc
