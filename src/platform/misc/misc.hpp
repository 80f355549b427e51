#pragma once
// Small platform services: ULIDs, the web browser opener, YAML, atomic file writes, file types,
// hashing, PEP 440 versions, the clipboard and the package host. The confined path resolver and the
// regular-file opener have a header of their own (confined_files.hpp).

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/unique_fd.hpp"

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
// 0, false when none does. An address that net::is_browser_safe_url refuses is never opened
// (false at once). Blocking: call it on a worker thread.
bool open_browser(std::string_view url);
// Shows the local file at the absolute `path` the same way, as a file: address. A path with a
// control character, or not absolute, is never opened (false at once).
bool open_browser_file(const std::filesystem::path& path);

using Json = nlohmann::ordered_json;

// ---- YAML ----
// A text that is not YAML this program can read: a syntax error, several documents, a tag outside
// the standard ones, an integer out of range.
class YamlError : public runtime::ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "YAMLError"; }
};

// The bounds of yaml_load: a longer text, more nodes (an alias counts at every use, so a few
// hundred bytes of nested aliases cannot expand into gigabytes) or deeper nesting is refused.
inline constexpr std::size_t YAML_MAX_BYTES = 1 << 20;
inline constexpr std::size_t YAML_MAX_NODES = 100000;
inline constexpr std::size_t YAML_MAX_DEPTH = 100;

// Parses one document as a safe YAML loader does: mappings (key order kept; a repeated key keeps
// its first position and its last value), sequences, and plain scalars resolved by the YAML 1.1
// rules (booleans yes/no/on/off/true/false in three cases, null, integers with base prefixes,
// octal and base 60, floats with .inf/.nan). Quoted scalars stay text. An empty text is null.
// YamlError beyond the bounds above.
Json yaml_load(std::string_view text);
// What a plain scalar means under the YAML 1.1 rules.
Json yaml_resolve_plain(std::string_view scalar);
// Block style, indent 2, keys in order, no document marker, ends with a line break. A text is
// written plain only when it reads back as the same text; else single-quoted, or double-quoted
// with escapes when it holds control characters or line breaks. Floats in Python's repr.
std::string yaml_dump(const Json& value);

// Python's truth value: false, 0, 0.0, "", null, [] and {} are false; everything else is true.
bool truthy(const Json& value);

// ---- files (files.cpp, text_files.cpp) ----
// The user's own folder for this program's short-lived files: $XDG_RUNTIME_DIR/velkor when that
// names an absolute path, else ~/.cache/velkor. Made 0700 when missing; FileError when it is a
// link, not a folder, not the user's own, or open to anyone else.
std::filesystem::path private_folder();
// Where private_folder is, made or not; nullopt when neither variable names an absolute path.
// `in_home`, when given, is set when it is the one in the home folder.
std::optional<std::filesystem::path> private_folder_place(bool* in_home = nullptr);
// Replaces `path` with `bytes` atomically: a new file beside the target (O_CREAT|O_EXCL, `mode`
// before any byte is written), written whole, fsync'd, renamed over the target, the directory
// fsync'd. On failure the temporary file is removed and the target is untouched (FileError naming
// the target). A symbolic link as target has the file it points to replaced; the link stays.
// Without a mode (nullopt) an existing file's mode bits carry over and a new file gets 0666 minus
// the umask, as for the user's own files.
void atomic_write_file(const std::string& path, std::string_view bytes,
                       std::optional<unsigned> mode = 0600);
// The same replacement for files the user owns and edits: the existing file's mode bits (and,
// when running as root, its owner and group) carry over, a new file gets 0666 minus the umask,
// and the directory is not fsync'd (the rename is atomic without it). `target` must be no link
// (pass a resolved place); FileError texts name `shown` (the path as the user knows it), or the
// target when it is empty. The file gets a new inode, so other hard links keep the old content.
void atomic_replace_file(const std::string& target, std::string_view bytes,
                         const std::string& shown = {});

// ---- the program's own folder inside an untrusted tree (files.cpp) ----
// A link where the program keeps its own files: "Refusing to write .velkor/config.json: it is a
// symbolic link." (`action` "write" or "read"; the path as shown names the link itself).
class LinkRefusedError : public runtime::Error {
 public:
  LinkRefusedError(std::string_view action, std::string shown);
  const char* kind() const noexcept override { return "OSError"; }
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// A folder of the program's own files inside a tree that someone else may have written (a
// project's `.velkor`), so that a link shipped there can neither lead a write outside nor reveal
// a file outside: the folder is opened once with O_NOFOLLOW (refused when it is a link), and every
// file below it is reached from that handle one component at a time, each with O_NOFOLLOW. A link
// met anywhere raises LinkRefusedError naming it; nothing is created or changed then. Paths below
// the folder (`rel`) are relative, "/"-separated, without "." or ".." components (ValueError).
class NoLinkFolder {
 public:
  // `parent` is trusted (links in it are followed); `name` is one component inside it, and texts
  // name the folder's files "<name>/<rel>". With `create` a missing folder is made (0777 minus the
  // umask; a file in its place is FileError EEXIST); without, a missing folder (or a file in its
  // place) gives nullopt, and so do the reads below one. `action` is the refusal's verb.
  static std::optional<NoLinkFolder> open(const std::filesystem::path& parent,
                                          std::string_view name, bool create,
                                          std::string_view action = "write");
  // atomic_write_file's replacement of `rel` (its missing folders made), within this folder.
  void write_atomic(std::string_view rel, std::string_view bytes,
                    std::optional<unsigned> mode = 0600) const;
  // A new file `rel` with `bytes`, published whole and never over anything: false when a file or
  // folder is there already; a link there is refused.
  bool create_new(std::string_view rel, std::string_view bytes, unsigned mode = 0666) const;
  // The bytes of the regular file `rel`; nullopt when it does not exist. FileError EISDIR for a
  // folder, NotRegularFileError's text for anything else that is not a regular file.
  std::optional<std::string> read(std::string_view rel) const;
  // `rel` opened for appending (created with `mode` when missing); the caller owns the handle.
  int open_append(std::string_view rel, unsigned mode = 0644) const;
  // Whether anything (a link included) is at `rel`.
  bool exists(std::string_view rel) const;
  // Raises LinkRefusedError when `rel` is a link, or when a folder on the way to it is.
  void refuse_link(std::string_view rel, std::string_view action = "write") const;
  // The folder `rel` below this one (made, with its missing parents, when `create`; nullopt
  // when missing otherwise).
  std::optional<NoLinkFolder> folder(std::string_view rel, bool create) const;
  // "<name>/<rel>", the path as texts show it.
  std::string shown(std::string_view rel = {}) const;
  // The folder's absolute path with no link in it, for libraries that take a path (SQLite).
  const std::filesystem::path& real_path() const { return real_; }
  int fd() const { return fd_.get(); }

 private:
  NoLinkFolder(int fd, std::string shown, std::filesystem::path real);
  // The folder `parts` lead to from this one; nullopt at the first one missing (not `create`d).
  std::optional<NoLinkFolder> walk(const std::vector<std::string>& parts, bool create,
                                   std::string_view action) const;
  // The folder holding the last component of `rel` and that component's name.
  std::pair<NoLinkFolder, std::string> parent_of(std::string_view rel, bool create,
                                                 std::string_view action) const;
  runtime::UniqueFd fd_;
  std::string shown_;
  std::filesystem::path real_;
};

// ---- file types (file_types.cpp) ----
// The most leading bytes that the content detection looks at.
inline constexpr std::size_t MIME_SNIFF_BYTES = 64 * 1024;
// libmagic's MIME type of the content (its first MIME_SNIFF_BYTES), or nullopt when it recognises
// nothing ("application/x-empty" and "inode/x-empty" included). The handles, loaded on first use
// from the installed database, are shared by all threads (at most detail::MAGIC_HANDLES_MAX) and
// closed when idle; RuntimeError when one cannot be loaded or the detection fails.
std::optional<std::string> mime_from_content(std::string_view bytes);
// The text test of the leading bytes (at most MIME_SNIFF_BYTES of `bytes`, the file's leading
// bytes): valid UTF-8 (a sequence cut at the end of a full window is fine), and no control
// character but backspace, tab, line feed, vertical tab, form feed, carriage return and escape
// (so no NUL, DEL or C1 control). Empty bytes pass.
bool is_text_content(std::string_view bytes);
// What the content says of a file's type, from its leading bytes: TEXT when it passes the text
// test; otherwise (and for an `ar` archive or a PDF, whose leading bytes can pass it) libmagic's
// answer, TYPED, or UNKNOWN when libmagic recognises nothing. Empty content is UNKNOWN. libmagic
// runs only for content that is not text, so most source trees never reach it. Errors as
// mime_from_content.
struct ContentType {
  enum class Kind { UNKNOWN, TEXT, TYPED };
  Kind kind = Kind::UNKNOWN;
  std::string mime;  // TYPED only
  bool operator==(const ContentType&) const = default;
};
ContentType content_type(std::string_view bytes);
// The guess from a file name's last suffix (exact, then in lower case): the built-in table of
// source types, then the system's mime.types; nullopt when neither knows it.
std::optional<std::string> mime_from_name(std::string_view name);
// The built-in table, suffix to type (tests check it against the text-type rule).
std::vector<std::pair<std::string, std::string>> builtin_name_types();

namespace detail {
// The most libmagic handles open at once.
inline constexpr std::size_t MAGIC_HANDLES_MAX = 4;
// The libmagic handles open now: idle, in use, or loading (tests only).
std::size_t magic_handles_open();
// How long a handle stays open unused (2 s unless set; tests only).
void set_magic_idle_time(std::chrono::milliseconds idle);
// Makes every atomic_replace_file write fail with EIO after half its bytes (tests only).
void set_replace_fails_halfway(bool on);
}  // namespace detail

// The whole content of the file at `path`, as bytes. FileError(errno, path) when it cannot be
// opened or read; a directory gives EISDIR, as Python's open() does.
std::string read_file(const std::string& path);
// The bytes of the open file `fd` from where it stands to its end; `size_hint` (its size where
// known, else 0) sizes the first read. FileError(errno, shown) when a read fails.
std::string read_rest(int fd, std::size_t size_hint, const std::string& shown);

// ---- hashing ----
// The SHA-256 digest of `bytes` (OpenSSL's own SHA-256 code): 32 raw bytes, or 64 lower-case hex
// digits.
std::array<unsigned char, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// A SHA-256 digest's 64 lower-case hex digits, the form of sha256_hex and Hasher::hex_digest.
std::string sha256_hex(const std::array<unsigned char, 32>& digest);
// An incremental digest by OpenSSL name ("sha256", "sha1", ...), fed in pieces.
class Hasher {
 public:
  // nullopt when OpenSSL knows no digest of that name.
  static std::optional<Hasher> create(std::string_view algorithm);
  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&&) = delete;
  Hasher(const Hasher&) = delete;
  ~Hasher();
  void update(std::string_view bytes);
  // Lower-case hex; call once.
  std::string hex_digest();

 private:
  struct State;
  explicit Hasher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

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
