#pragma once
// The file tools' safety boundary: every path a model gives is resolved here against the project
// root, one component at a time and links followed, so that no tool reaches outside the project or
// into its protected folders; and files are opened here as regular files only, so that a FIFO or a
// device in the tree can neither block a read nor feed it endless bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace velkor::platform::misc {

// A path from outside that the confined resolver refuses (ValueError).
class PathError : public runtime::ValueError {
 public:
  using ValueError::ValueError;
};

// What the resolver keeps a path out of: a component below the root that bears one of `names`
// (".git", at any depth), and any place at or below one of `folders` (absolute and physical, as
// physical_forms gives them), wherever the root is.
struct ProtectedPlaces {
  std::vector<std::string> names;
  std::vector<std::filesystem::path> folders;
};
// The absolute `folder` as the resolver meets it: its target (links followed as far as it exists,
// the rest as written) and, when that differs, the entry that names it (only its parent's links
// followed). A part that cannot be looked at is kept as written.
std::vector<std::filesystem::path> physical_forms(const std::filesystem::path& folder);
// True when `path` is `folder` or lies below it, compared component by component (both as
// written: give real paths to compare places).
bool is_at_or_below(const std::filesystem::path& folder, const std::filesystem::path& path);

// A path given relative to a root, resolved physically.
struct ConfinedPath {
  std::filesystem::path shown;   // the root joined with the path as given, for error texts
  std::filesystem::path entry;   // the entry itself: its parent resolved, its own name kept
  std::filesystem::path target;  // where the entry leads once its links are followed
  bool is_protected = false;     // entry or target lies in one of the protected places
  std::vector<std::string> protected_names;
  std::filesystem::path protected_folder;  // the protected folder it lies in, if one does
  std::filesystem::path root;              // the real (link-free) root
  bool written_as_directory = false;       // the path ends in "/" or "/." after its last name
  // The error the system would give the walk: ENOENT for a ".." after a missing component,
  // ENOTDIR for a component after something that is no directory; 0 for none.
  int walk_error = 0;
};
// Resolves `path` one component at a time from the real (link-free) `root`: "." is skipped, ".."
// goes to the parent of what is resolved so far, a link is replaced by its target (an absolute
// one restarts at "/"; more than 40 is ELOOP), and components that do not exist are appended as
// written (a ".." among them drops the one before it); FileError when a component cannot be
// looked at for another reason (ENAMETOOLONG, EACCES, ...). PathError "embedded null byte"; "Path
// '{path}' is absolute; give a path relative to the project directory."; "Path '{path}' leads
// outside the project directory." when the entry or its target is not the root or below it.
// The names of `protect` (".git", ...) are compared with every component below the root, its
// folders with the entry and the target. A root that does not exist is resolved as far as it
// exists and taken as written below that.
ConfinedPath resolve_confined(const std::filesystem::path& root, std::string_view path,
                              ProtectedPlaces protect = {});
// The errno that the system would give a call on `place` as it was spelt, 0 when none: the walk's
// error, else for a path written as a directory ENOTDIR when its target is something else,
// ENOENT when it is missing, or EISDIR when the call is `creating` a file there.
int spelling_error(const ConfinedPath& place, bool creating);
// `path` (one of the place's entry or target) relative to its real root, with "/" separators.
std::string relative_to_root(const ConfinedPath& place, const std::filesystem::path& path);
// PathError "Path '{path}' lies inside .git/ or .velkor/, where the tools {refused}." (the
// protected names of `place`) when the place is protected by a name, and "Path '{path}' lies
// inside {folder}/, velkor's own folder, where the tools {refused}." (the folder from the root)
// when by a folder.
void require_unprotected(const ConfinedPath& place, std::string_view path,
                         std::string_view refused = "do not change files");

// A FIFO, socket or device where a regular file must be: "Not a regular file: '{path}'".
class NotRegularFileError : public runtime::Error {
 public:
  explicit NotRegularFileError(const std::string& path);
  const char* kind() const noexcept override { return "OSError"; }
};
// A file open for reading, with its size at open.
class ReadableFile {
 public:
  // O_RDONLY|O_NONBLOCK|O_NOCTTY|O_CLOEXEC, then fstat: FileError EISDIR for a directory,
  // NotRegularFileError for any other file that is not regular, FileError for a failed open. The
  // errors name `shown` (the target when it is empty). Never blocks on a FIFO.
  explicit ReadableFile(const std::filesystem::path& target, std::string shown = {});
  // `name` relative to the open folder `folder` (AT_FDCWD: the working folder), as openat takes
  // it; the errors name `shown` (`name` when it is empty).
  ReadableFile(int folder, const char* name, std::string shown);
  ~ReadableFile();
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  const std::string& shown() const { return shown_; }
  // The next bytes into `out` (replacing what it held): `max` of them, fewer only at the end,
  // and never past the size at open (a file that grows while it is read cannot hold us). False
  // when nothing was left. FileError when reading fails.
  bool read_some(std::string& out, std::size_t max);

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t left_ = 0;  // bytes of the size at open not read yet
  std::string shown_;
};
// Raises NotRegularFileError (or FileError EISDIR) when `target` exists and is not a regular
// file, links followed; a missing file is no error.
void refuse_special_file(const std::filesystem::path& target, const std::string& shown);
// True when `target` (links followed) is an existing regular file.
bool is_regular_file(const std::filesystem::path& target);

inline constexpr std::size_t TEXT_BUFFER_SIZE = 64 * 1024;
// Reads a regular file as strict UTF-8 text with universal newlines (CR LF and lone CR read as LF,
// a BOM stays U+FEFF), never past its size at open. The text reaches `piece` in parts that end on
// code points. text::UnicodeDecodeError carries the byte offset in the file; FileError and
// NotRegularFileError as for ReadableFile.
void read_text_pieces(const std::filesystem::path& target, const std::string& shown,
                      const std::function<void(std::string_view)>& piece,
                      std::size_t buffer_size = TEXT_BUFFER_SIZE);
// The whole text.
std::string read_text(const std::filesystem::path& target, const std::string& shown,
                      std::size_t buffer_size = TEXT_BUFFER_SIZE);
// Line by line: each line with its "\n", the last one without when the file does not end in one.
void read_text_lines(const std::filesystem::path& target, const std::string& shown,
                     const std::function<void(std::string_view)>& line,
                     std::size_t buffer_size = TEXT_BUFFER_SIZE);

// The whole content of a regular file (ReadableFile's checks and errors), never past its size at
// open.
std::string read_regular_file(const std::filesystem::path& target, const std::string& shown = {});

}  // namespace velkor::platform::misc
