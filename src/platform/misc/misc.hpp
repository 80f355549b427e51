#pragma once
// Small platform services: ULIDs and the web browser opener. (YAML, file types, version
// comparison and the clipboard join this module.)

#include <chrono>
#include <string>
#include <string_view>

// YAML, files, versions, clipboard
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"

namespace velkor::platform::misc {

// ---- ULID ----
// A new ULID in its canonical form: 26 Crockford Base32 upper-case characters, 48 bits of Unix
// milliseconds followed by 80 random bits (from the kernel's generator).
std::string new_ulid();
// The ULID of the given instant with the given 10 random bytes (tests, and new_ulid's core).
std::string make_ulid(std::chrono::system_clock::time_point when,
                      const unsigned char (&random)[10]);

// ---- web browser ----
// Shows `url` in the user's browser, as Python's webbrowser.open: each command of $BROWSER
// (colon-separated; "%s" stands for the URL, else the URL is the last argument), then xdg-open when
// a display is there. Commands run by argv, never through a shell, with stdin, stdout and stderr on
// /dev/null; the call waits for each command and returns true at the first that exits with status
// 0, false when none does. Blocking: call it on a worker thread.
bool open_browser(std::string_view url);

using Json = nlohmann::ordered_json;

// ---- YAML ----
// A text that is not YAML this program can read: a syntax error, several documents, a tag outside
// the standard ones, an integer out of range.
class YamlError : public runtime::ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "YAMLError"; }
};

// Parses one document as a safe YAML loader does: mappings (key order kept; a repeated key keeps
// its first position and its last value), sequences, and plain scalars resolved by the YAML 1.1
// rules (booleans yes/no/on/off/true/false in three cases, null, integers with base prefixes,
// octal and base 60, floats with .inf/.nan). Quoted scalars stay text. An empty text is null.
Json yaml_load(std::string_view text);
// What a plain scalar means under the YAML 1.1 rules.
Json yaml_resolve_plain(std::string_view scalar);
// Block style, indent 2, keys in order, no document marker, ends with a line break. A text is
// written plain only when it reads back as the same text; else single-quoted, or double-quoted
// with escapes when it holds control characters or line breaks. Floats in Python's repr.
std::string yaml_dump(const Json& value);

// Python's truth value: false, 0, 0.0, "", null, [] and {} are false; everything else is true.
bool truthy(const Json& value);

// ---- files ----
// Replaces `path` with `bytes` atomically: a new file beside the target (O_CREAT|O_EXCL, `mode`
// before any byte is written), written whole, fsync'd, renamed over the target, the directory
// fsync'd. On failure the temporary file is removed and the target is untouched (FileError). A
// symbolic link as target has the file it points to replaced; the link stays.
void atomic_write_file(const std::string& path, std::string_view bytes, unsigned mode = 0600);

// The whole content of the file at `path`, as bytes. FileError(errno, path) when it cannot be
// opened or read; a directory gives EISDIR, as Python's open() does.
std::string read_file(const std::string& path);

// ---- hashing ----
// The SHA-256 digest of `bytes` (OpenSSL EVP): 32 raw bytes, or 64 lower-case hex digits.
std::array<unsigned char, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// ---- versions (PEP 440) ----
class Version {
 public:
  // Surrounding blanks, a leading "v", any case and the alternative spellings are accepted.
  // ValueError "Invalid version: '<text>'" otherwise.
  static Version parse(std::string_view text);
  static std::optional<Version> try_parse(std::string_view text);

  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }

 private:
  struct Local {
    bool numeric;
    std::int64_t number;
    std::string text;
    std::strong_ordering operator<=>(const Local& o) const;
    bool operator==(const Local& o) const = default;
  };
  std::int64_t epoch_ = 0;
  std::vector<std::int64_t> release_;  // trailing zeros removed
  // pre: rank 0 = before every pre-release (a dev release of the final), 1 = a pre-release,
  // 2 = none (the final release).
  int pre_rank_ = 2, pre_letter_ = 0;
  std::int64_t pre_number_ = 0;
  bool has_post_ = false;
  std::int64_t post_number_ = 0;
  bool has_dev_ = false;
  std::int64_t dev_number_ = 0;
  std::optional<std::vector<Local>> local_;
};

// ---- clipboard ----
// The clipboard's text: wl-paste (with WAYLAND_DISPLAY), xclip then xsel (with DISPLAY), then the
// tmux paste buffer (inside tmux); each run by argv with a 1 s limit, the next tried when one
// fails. nullopt when none of them gives an answer.
runtime::Async<std::optional<std::string>> clipboard_paste();

}  // namespace velkor::platform::misc

#include "platform/misc/package_host.hpp"
