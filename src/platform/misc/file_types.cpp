// Content types: a text test of the leading bytes, libmagic for the rest, and a guess from the
// file name.

#include <magic.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/text/text.hpp"

namespace velkor::platform::misc {

namespace {

// The libmagic handles that content detection shares. A magic_t is not safe to share between
// threads, and each one maps the database and builds its tables (tens of MiB), so there are at
// most MAGIC_HANDLES_MAX: a detection takes an idle one (opening one while under the bound, else
// waiting for one) and gives it back. A reaper thread, alive only while handles are open, closes
// those idle for the idle time and hands the freed heap back, so an idle process holds none.
class MagicPool {
 public:
  using Clock = std::chrono::steady_clock;

  // One handle, taken for one detection.
  class Lease {
   public:
    Lease(MagicPool& pool, magic_t cookie) : pool_(pool), cookie_(cookie) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give_back(cookie_); }
    magic_t get() const { return cookie_; }

   private:
    MagicPool& pool_;
    magic_t cookie_;
  };

  Lease take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !idle_.empty() || open_ < detail::MAGIC_HANDLES_MAX; });
    if (!idle_.empty()) {
      // The most recently used one: the others age and are closed when the load drops.
      magic_t cookie = idle_.back().cookie;
      idle_.pop_back();
      return Lease(*this, cookie);
    }
    ++open_;  // reserved while the database loads, outside the lock
    lock.unlock();
    magic_t cookie = nullptr;
    try {
      cookie = open_handle();
    } catch (...) {
      lock.lock();
      --open_;
      changed_.notify_all();
      throw;
    }
    lock.lock();
    if (!reaping_) {
      try {
        std::thread([this] { reap(); }).detach();
      } catch (...) {
        magic_close(cookie);
        --open_;
        changed_.notify_all();
        throw;
      }
      reaping_ = true;
    }
    return Lease(*this, cookie);
  }

  std::size_t open_count() {
    std::lock_guard lock(mutex_);
    return open_;
  }

  void set_idle_time(std::chrono::milliseconds idle) {
    std::lock_guard lock(mutex_);
    idle_time_ = idle;
    changed_.notify_all();
  }

 private:
  struct Idle {
    magic_t cookie;
    Clock::time_point since;
  };

  static magic_t open_handle() {
    magic_t cookie = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (cookie == nullptr) throw runtime::RuntimeError("Could not start the file-type detection.");
    if (magic_load(cookie, nullptr) != 0) {
      std::string why = magic_error(cookie) != nullptr ? magic_error(cookie) : "unknown error";
      magic_close(cookie);
      throw runtime::RuntimeError("Could not load the file-type database: " + why);
    }
    return cookie;
  }

  void give_back(magic_t cookie) {
    std::lock_guard lock(mutex_);
    idle_.push_back({cookie, Clock::now()});
    changed_.notify_all();
  }

  // Closes the handles idle for idle_time_, oldest first; ends when none is open.
  void reap() {
    std::unique_lock lock(mutex_);
    while (open_ > 0) {
      const auto now = Clock::now();
      std::vector<magic_t> stale;
      // idle_ is in order of return, so the stale ones lead.
      while (!idle_.empty() && now - idle_.front().since >= idle_time_) {
        stale.push_back(idle_.front().cookie);
        idle_.erase(idle_.begin());
      }
      if (!stale.empty()) {
        lock.unlock();
        for (magic_t cookie : stale) magic_close(cookie);
        // The tables were heap blocks below the mapping threshold, which the trim threshold
        // would keep resident.
        ::malloc_trim(0);
        lock.lock();
        open_ -= stale.size();
        changed_.notify_all();
        continue;
      }
      if (idle_.empty()) {
        changed_.wait_for(lock, idle_time_);
      } else {
        changed_.wait_until(lock, idle_.front().since + idle_time_);
      }
    }
    reaping_ = false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Idle> idle_;  // in the order they were given back
  std::size_t open_ = 0;    // idle, taken, or being opened
  bool reaping_ = false;
  std::chrono::milliseconds idle_time_{2000};
};

// Never destroyed: a worker may still be detecting, or the reaper waiting, while the process
// exits.
MagicPool& magic_pool() {
  static MagicPool& pool = *new MagicPool;
  return pool;
}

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

// ---- the text test ----

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// Non-zero when some byte of `v` is below `n` (n <= 128); exact for "some", not for which.
constexpr std::uint64_t has_less(std::uint64_t v, std::uint64_t n) {
  return (v - ONES * n) & ~v & HIGHS;
}
constexpr std::uint64_t has_byte(std::uint64_t v, std::uint64_t byte) {
  return has_less(v ^ (ONES * byte), 1);
}

// The C0 controls that text holds: backspace, tab, line feed, vertical tab, form feed, carriage
// return and escape.
constexpr std::uint32_t TEXT_CONTROLS = (1u << 0x08) | (1u << 0x09) | (1u << 0x0A) | (1u << 0x0B) |
                                        (1u << 0x0C) | (1u << 0x0D) | (1u << 0x1B);

// True when the byte at `i` starts a control character that text does not hold: another C0
// control, DEL, or a C1 control (U+0080 to U+009F, which UTF-8 writes as C2 80 to C2 9F).
bool foreign_control_at(const unsigned char* b, std::size_t n, std::size_t i) {
  const unsigned char c = b[i];
  if (c < 0x20) return (TEXT_CONTROLS & (1u << c)) == 0;
  if (c == 0x7F) return true;
  return c == 0xC2 && i + 1 < n && b[i + 1] >= 0x80 && b[i + 1] <= 0x9F;
}

bool holds_foreign_control(std::string_view window) {
  const auto* b = reinterpret_cast<const unsigned char*>(window.data());
  const std::size_t n = window.size();
  std::size_t i = 0;
  // Printable ASCII and most UTF-8 pass eight bytes at a time; a word with a control, DEL or a
  // C2 lead byte is looked at byte by byte.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, b + i, 8);
    if ((has_less(w, 0x20) | has_byte(w, 0x7F) | has_byte(w, 0xC2)) == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k)
      if (foreign_control_at(b, n, k)) return true;
  }
  for (; i < n; ++i)
    if (foreign_control_at(b, n, i)) return true;
  return false;
}

// Formats whose leading bytes can pass the text test although they are no text: an `ar` archive
// (whose members may all be text) and PDF. libmagic names them.
constexpr auto TEXT_LIKE_SIGNATURES = std::to_array<std::string_view>({"!<arch>\n", "%PDF-"});

bool has_text_like_signature(std::string_view bytes) {
  return std::any_of(TEXT_LIKE_SIGNATURES.begin(), TEXT_LIKE_SIGNATURES.end(),
                     [&](std::string_view sig) { return bytes.starts_with(sig); });
}

}  // namespace

bool is_text_content(std::string_view bytes) {
  const std::string_view window = bytes.substr(0, std::min(bytes.size(), MIME_SNIFF_BYTES));
  if (holds_foreign_control(window)) return false;
  // A window that ends inside the content may cut its last sequence.
  const bool cut = bytes.size() >= MIME_SNIFF_BYTES;
  try {
    text::check_utf8_strict(window, 0, !cut);
  } catch (const text::UnicodeDecodeError&) {
    return false;  // the decoder's refusal is the answer: not UTF-8
  }
  return true;
}

ContentType content_type(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (!has_text_like_signature(bytes) && is_text_content(bytes))
    return {ContentType::Kind::TEXT, {}};
  if (auto type = mime_from_content(bytes)) return {ContentType::Kind::TYPED, std::move(*type)};
  return {};
}

std::optional<std::string> mime_from_content(std::string_view bytes) {
  const auto handle = magic_pool().take();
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

namespace detail {
std::size_t magic_handles_open() {
  return magic_pool().open_count();
}
void set_magic_idle_time(std::chrono::milliseconds idle) {
  magic_pool().set_idle_time(idle);
}
}  // namespace detail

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
