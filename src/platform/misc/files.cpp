// Atomic replacement of files (settings, tokens, the user's files) and the confined resolver of
// paths that come from outside.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/misc/writer_temps.hpp"
#include "platform/runtime/unique_fd.hpp"

namespace velkor::platform::misc {

using runtime::UniqueFd;

namespace {

// The file a chain of links ends at; the path itself when it is no link.
std::string final_target(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p.string();
    fs::path next = fs::read_symlink(p, ec);
    if (ec) throw runtime::FileError(ec.value(), p.string());
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  throw runtime::FileError(ELOOP, path);
}

// The writers' temporary beside a target is this, the target's name, then this and a suffix.
constexpr std::string_view TEMP_LEAD = ".";
constexpr std::string_view TEMP_MARK = ".tmp-";
constexpr std::string_view TEMP_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t TEMP_SUFFIX_SIZE = 10;

std::string temp_name(std::string_view beside) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string s = std::string(TEMP_LEAD) + std::string(beside) + std::string(TEMP_MARK);
  for (std::size_t i = 0; i < TEMP_SUFFIX_SIZE; ++i) s += TEMP_CHARS[gen() % TEMP_CHARS.size()];
  return s;
}

std::atomic<bool> fail_halfway{false};
std::atomic<bool> killed_before_rename{false};

enum class ModePolicy { FIXED, KEEP_EXISTING };

// A hidden temporary beside `name` in the folder `dirfd`, new (O_EXCL) and never a link; it is
// removed when it goes out of scope unless it was published.
struct TempFile {
  int dirfd;
  std::string name;
  UniqueFd fd;
  bool published = false;

  TempFile(int dir, const std::string& beside, unsigned mode, const std::string& shown)
      : dirfd(dir) {
    for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
      name = temp_name(beside);
      fd.reset(::openat(dirfd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW,
                        mode));
      if (fd.get() < 0 && errno != EEXIST) throw runtime::FileError(errno, shown);
    }
    if (fd.get() < 0) throw runtime::FileError(EEXIST, shown);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd.reset();
    if (!published) ::unlinkat(dirfd, name.c_str(), 0);
  }

  // Writes `bytes` whole, syncs and closes the file; errno of the first failure, or 0.
  int write_and_close(std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return errno;
    if (::close(fd.release()) != 0) return errno;
    return 0;
  }
};

// Writes `bytes` to a hidden temporary in the folder `dirfd` and renames it over `name` there.
void replace_in(int dirfd, const std::string& name, std::string_view bytes, ModePolicy policy,
                unsigned mode, bool sync_directory, const std::string& shown) {
  struct stat old{};
  const bool existed = policy == ModePolicy::KEEP_EXISTING &&
                       ::fstatat(dirfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  // A new file of the user's gets 0666 minus the umask, which the kernel applies at creation.
  TempFile tmp(dirfd, name, policy == ModePolicy::FIXED ? mode : 0666, shown);
  if (policy == ModePolicy::FIXED) {
    // The umask may have narrowed the mode further; widen nothing beyond `mode`.
    if (::fchmod(tmp.fd.get(), mode) != 0) throw runtime::FileError(errno, shown);
  } else if (existed) {
    if (::geteuid() == 0 && ::fchown(tmp.fd.get(), old.st_uid, old.st_gid) != 0)
      throw runtime::FileError(errno, shown);
    if (::fchmod(tmp.fd.get(), old.st_mode & 07777) != 0) throw runtime::FileError(errno, shown);
  }
  const bool halfway = policy == ModePolicy::KEEP_EXISTING && fail_halfway.load();
  if (const int err = tmp.write_and_close(halfway ? bytes.substr(0, bytes.size() / 2) : bytes))
    throw runtime::FileError(err, shown);
  if (halfway) throw runtime::FileError(EIO, shown);
  if (killed_before_rename.load()) {
    tmp.published = true;  // left behind, as a kill here would leave it
    throw runtime::FileError(ECANCELED, shown);
  }
  if (::renameat(dirfd, tmp.name.c_str(), dirfd, name.c_str()) != 0)
    throw runtime::FileError(errno, shown);
  tmp.published = true;
  // The rename has taken effect; syncing the directory only makes it durable sooner.
  if (sync_directory) ::fsync(dirfd);
}

// The same for a target given by path: its folder is opened as the path names it.
void replace_file(const std::string& target, std::string_view bytes, ModePolicy policy,
                  unsigned mode, bool sync_directory, const std::string& shown) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(target).parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder one may write in but not list still takes the new file (its fsync is then skipped).
  if (dirfd.get() < 0 && errno == EACCES)
    dirfd.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) throw runtime::FileError(errno, shown);
  replace_in(dirfd.get(), fs::path(target).filename().string(), bytes, policy, mode, sync_directory,
             shown);
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& comps) {
  std::string out;
  for (const auto& c : comps) out += "/" + c;
  return out.empty() ? "/" : out;
}

// The physical walk of the resolver: `cur` holds the absolute components resolved so far, the
// last `lexical` of which do not exist. `spelling_error` keeps the first error that the system
// would give the same path: a ".." after a missing component (ENOENT), or any component after
// one that is no directory (ENOTDIR).
struct Walk {
  std::vector<std::string> cur;
  std::size_t lexical = 0;
  int hops = 0;
  std::string shown;
  bool cur_is_dir = true;
  int spelling_error = 0;

  void note(int err) {
    if (spelling_error == 0) spelling_error = err;
  }

  void run(std::deque<std::string> todo) {
    while (!todo.empty()) {
      std::string c = std::move(todo.front());
      todo.pop_front();
      if (c.empty()) continue;
      if (lexical == 0 && !cur_is_dir) note(ENOTDIR);
      if (c == ".") continue;
      if (c == "..") {
        if (lexical > 0) note(ENOENT);
        if (!cur.empty()) cur.pop_back();
        if (lexical > 0) --lexical;
        // What is left is a directory, or a missing component under one.
        cur_is_dir = true;
        continue;
      }
      if (lexical > 0) {
        cur.push_back(std::move(c));
        ++lexical;
        continue;
      }
      const std::string here = joined(cur) + (cur.empty() ? "" : "/") + c;
      struct stat st{};
      if (::lstat(here.c_str(), &st) != 0) {
        // Only a missing name may be taken as written; a name that cannot be looked at (too
        // long, no permission) may exist and lead anywhere.
        if (errno != ENOENT && errno != ENOTDIR) throw runtime::FileError(errno, shown);
        cur.push_back(std::move(c));
        ++lexical;
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        if (++hops > 40) throw runtime::FileError(ELOOP, shown);
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1,
                         '\0');
        const ssize_t n = ::readlink(here.c_str(), link.data(), link.size());
        if (n < 0) throw runtime::FileError(errno, shown);
        link.resize(static_cast<std::size_t>(n));
        if (!link.empty() && link[0] == '/') cur.clear();
        auto parts = components(link);
        todo.insert(todo.begin(), parts.begin(), parts.end());
        continue;
      }
      cur_is_dir = S_ISDIR(st.st_mode);
      cur.push_back(std::move(c));
    }
  }
};

// The path ends in "/" or "/." after a name, so the system takes its last name for a directory.
bool written_as_directory(std::string_view given) {
  bool suffix = false;
  for (bool more = true; more;) {
    more = given.ends_with('/') || given.ends_with("/.");
    if (more) given.remove_suffix(given.ends_with('/') ? 1 : 2);
    suffix = suffix || more;
  }
  const std::size_t cut = given.rfind('/');
  const std::string_view last = cut == std::string_view::npos ? given : given.substr(cut + 1);
  return suffix && !last.empty() && last != "." && last != "..";
}

}  // namespace

void atomic_write_file(const std::string& path, std::string_view bytes,
                       std::optional<unsigned> mode) {
  const std::string target = final_target(path);
  replace_file(target, bytes, mode ? ModePolicy::FIXED : ModePolicy::KEEP_EXISTING,
               mode.value_or(0), true, target);
}

void atomic_replace_file(const std::string& target, std::string_view bytes,
                         const std::string& shown) {
  replace_file(target, bytes, ModePolicy::KEEP_EXISTING, 0, false, shown.empty() ? target : shown);
}

std::optional<std::filesystem::path> private_folder_place(bool* in_home) {
  namespace fs = std::filesystem;
  if (in_home) *in_home = false;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/')
    return fs::path(run) / "velkor";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    if (in_home) *in_home = true;
    return fs::path(home) / ".cache" / "velkor";
  }
  return std::nullopt;
}

std::filesystem::path private_folder() {
  namespace fs = std::filesystem;
  bool in_home = false;
  const auto place = private_folder_place(&in_home);
  if (!place) throw runtime::FileError(ENOENT, "no runtime folder and no home folder");
  const fs::path& folder = *place;
  // ~/.cache may be missing; a runtime folder is the system's to make.
  if (const fs::path base = folder.parent_path();
      in_home && ::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
    throw runtime::FileError(errno, base.string());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw runtime::FileError(errno, folder.string());
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) throw runtime::FileError(errno, folder.string());
  if (!S_ISDIR(st.st_mode)) throw runtime::FileError(ENOTDIR, folder.string());
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    throw runtime::FileError(EACCES, folder.string());
  return folder;
}

// ---- NoLinkFolder ----

LinkRefusedError::LinkRefusedError(std::string_view action, std::string shown)
    : Error("Refusing to " + std::string(action) + " " + shown + ": it is a symbolic link."),
      path_(std::move(shown)) {}

namespace {

bool is_link_at(int dirfd, const std::string& name) {
  struct stat st{};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The folder `name` in `dirfd`, never through a link; -1 when it is missing and not `create`d.
int open_folder_at(int dirfd, const std::string& name, bool create, const std::string& shown,
                   std::string_view action) {
  for (int tries = 0; tries < 8; ++tries) {
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int err = errno;
    if (is_link_at(dirfd, name)) throw LinkRefusedError(action, shown);
    // A file in the way of a folder to make: what os.makedirs says.
    if (err == ENOTDIR && create) throw runtime::FileError(EEXIST, shown);
    // Without making it, a file in place of the folder is no folder: nothing below it exists.
    if (err == ENOTDIR) return -1;
    if (err != ENOENT) throw runtime::FileError(err, shown);
    if (!create) return -1;
    if (::mkdirat(dirfd, name.c_str(), 0777) != 0 && errno != EEXIST)
      throw runtime::FileError(errno, shown);
  }
  throw runtime::FileError(ENOENT, shown);
}

// The components of a path below a NoLinkFolder.
std::vector<std::string> below_parts(std::string_view rel) {
  auto parts = components(rel);
  if (parts.empty() || rel.starts_with('/'))
    throw runtime::ValueError("Not a path below the folder: '" + std::string(rel) + "'");
  for (const auto& part : parts)
    if (part == "." || part == "..")
      throw runtime::ValueError("Not a path below the folder: '" + std::string(rel) + "'");
  return parts;
}

}  // namespace

NoLinkFolder::NoLinkFolder(int fd, std::string shown, std::filesystem::path real)
    : fd_(fd), shown_(std::move(shown)), real_(std::move(real)) {}

std::optional<NoLinkFolder> NoLinkFolder::open(const std::filesystem::path& parent,
                                               std::string_view name, bool create,
                                               std::string_view action) {
  const std::string folder(name);
  if (folder.empty() || folder.find('/') != std::string::npos || folder == "." || folder == "..")
    throw runtime::ValueError("Not a folder name: '" + folder + "'");
  const std::filesystem::path at = parent.empty() ? std::filesystem::path(".") : parent;
  UniqueFd parent_fd(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) throw runtime::FileError(errno, at.string());
  char* real = ::realpath(at.c_str(), nullptr);
  if (real == nullptr) throw runtime::FileError(errno, at.string());
  const std::filesystem::path real_parent(real);
  std::free(real);
  const int fd = open_folder_at(parent_fd.get(), folder, create, folder, action);
  if (fd < 0) return std::nullopt;
  return NoLinkFolder(fd, folder, real_parent / folder);
}

std::string NoLinkFolder::shown(std::string_view rel) const {
  return rel.empty() ? shown_ : shown_ + "/" + std::string(rel);
}

std::optional<NoLinkFolder> NoLinkFolder::walk(const std::vector<std::string>& parts, bool create,
                                               std::string_view action) const {
  int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw runtime::FileError(errno, shown_);
  NoLinkFolder here(fd, shown_, real_);
  for (const auto& part : parts) {
    const std::string next_shown = here.shown_ + "/" + part;
    const int next = open_folder_at(here.fd(), part, create, next_shown, action);
    if (next < 0) return std::nullopt;
    here = NoLinkFolder(next, next_shown, here.real_ / part);
  }
  return here;
}

std::optional<NoLinkFolder> NoLinkFolder::folder(std::string_view rel, bool create) const {
  return walk(below_parts(rel), create, "write");
}

std::pair<NoLinkFolder, std::string> NoLinkFolder::parent_of(std::string_view rel, bool create,
                                                             std::string_view action) const {
  auto parts = below_parts(rel);
  std::string last = parts.back();
  parts.pop_back();
  // A missing folder on the way: the file is missing too, which a folder of -1 reports.
  auto dir = walk(parts, create, action);
  if (!dir) return {NoLinkFolder(-1, shown(rel), {}), std::move(last)};
  return {std::move(*dir), std::move(last)};
}

void NoLinkFolder::write_atomic(std::string_view rel, std::string_view bytes,
                                std::optional<unsigned> mode) const {
  const auto [dir, name] = parent_of(rel, true, "write");
  if (is_link_at(dir.fd(), name)) throw LinkRefusedError("write", shown(rel));
  replace_in(dir.fd(), name, bytes, mode ? ModePolicy::FIXED : ModePolicy::KEEP_EXISTING,
             mode.value_or(0), true, shown(rel));
}

bool NoLinkFolder::create_new(std::string_view rel, std::string_view bytes, unsigned mode) const {
  const auto [dir, name] = parent_of(rel, true, "write");
  const std::string where = shown(rel);
  struct stat st{};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) throw LinkRefusedError("write", where);
    return false;
  }
  if (errno != ENOENT) throw runtime::FileError(errno, where);
  TempFile tmp(dir.fd(), name, mode, where);
  if (const int err = tmp.write_and_close(bytes)) throw runtime::FileError(err, where);
  if (::renameat2(dir.fd(), tmp.name.c_str(), dir.fd(), name.c_str(), RENAME_NOREPLACE) == 0) {
    tmp.published = true;
  } else {
    const int err = errno;
    if (err == EEXIST) return false;
    if (err != EINVAL && err != ENOSYS) throw runtime::FileError(err, where);
    // File systems without RENAME_NOREPLACE: a hard link never replaces either (the temporary's
    // own name then goes with it).
    if (::linkat(dir.fd(), tmp.name.c_str(), dir.fd(), name.c_str(), 0) != 0) {
      if (errno == EEXIST) return false;
      throw runtime::FileError(errno, where);
    }
  }
  if (::fsync(dir.fd()) != 0) throw runtime::FileError(errno, shown());
  return true;
}

std::optional<std::string> NoLinkFolder::read(std::string_view rel) const {
  const auto [dir, name] = parent_of(rel, false, "read");
  if (dir.fd() < 0) return std::nullopt;
  const std::string where = shown(rel);
  UniqueFd fd(
      ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (is_link_at(dir.fd(), name)) throw LinkRefusedError("read", where);
    if (err == ENOENT) return std::nullopt;
    throw runtime::FileError(err, where);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw runtime::FileError(errno, where);
  if (S_ISDIR(st.st_mode)) throw runtime::FileError(EISDIR, where);
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError(where);
  return read_rest(fd.get(), static_cast<std::size_t>(st.st_size), where);
}

int NoLinkFolder::open_append(std::string_view rel, unsigned mode) const {
  const auto [dir, name] = parent_of(rel, true, "write");
  const std::string where = shown(rel);
  UniqueFd fd(::openat(
      dir.fd(), name.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    const int err = errno;
    if (is_link_at(dir.fd(), name)) throw LinkRefusedError("write", where);
    throw runtime::FileError(err, where);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw runtime::FileError(errno, where);
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError(where);
  // Appends are plain blocking writes once it is known to be a file.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd.release();
}

bool NoLinkFolder::exists(std::string_view rel) const {
  const auto [dir, name] = parent_of(rel, false, "read");
  if (dir.fd() < 0) return false;
  struct stat st{};
  return ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void NoLinkFolder::refuse_link(std::string_view rel, std::string_view action) const {
  const auto [dir, name] = parent_of(rel, false, action);
  if (dir.fd() >= 0 && is_link_at(dir.fd(), name)) throw LinkRefusedError(action, shown(rel));
}

namespace detail {
void set_replace_fails_halfway(bool on) {
  fail_halfway.store(on);
}
void set_writes_killed_before_rename(bool on) {
  killed_before_rename.store(on);
}
}  // namespace detail

bool is_writer_temp_name(std::string_view name, std::optional<std::string_view> beside) {
  const std::size_t fixed = TEMP_LEAD.size() + TEMP_MARK.size() + TEMP_SUFFIX_SIZE;
  if (name.size() <= fixed || !name.starts_with(TEMP_LEAD)) return false;
  const std::string_view target = name.substr(TEMP_LEAD.size(), name.size() - fixed);
  const std::string_view mark = name.substr(TEMP_LEAD.size() + target.size(), TEMP_MARK.size());
  const std::string_view suffix = name.substr(name.size() - TEMP_SUFFIX_SIZE);
  return mark == TEMP_MARK && (!beside || target == *beside) &&
         suffix.find_first_not_of(TEMP_CHARS) == std::string_view::npos;
}

std::size_t remove_writer_temps(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || name.empty()) return 0;
  // A second descriptor for the listing: closedir closes the one it was given.
  DIR* listing = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return 0;
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(listing))
    if (is_writer_temp_name(entry->d_name, name)) found.emplace_back(entry->d_name);
  ::closedir(listing);
  std::size_t removed = 0;
  for (const auto& temp : found) {
    struct stat st{};
    if (::fstatat(dir.get(), temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::unlinkat(dir.get(), temp.c_str(), 0) == 0)
      ++removed;
  }
  return removed;
}

bool is_at_or_below(const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

std::vector<std::filesystem::path> physical_forms(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  auto parts = components(folder.lexically_normal().string());
  if (parts.empty()) return {folder};
  const std::string last = parts.back();
  parts.pop_back();
  std::vector<fs::path> out;
  try {
    Walk walk{{}, 0, 0, folder.string()};
    walk.run({parts.begin(), parts.end()});
    auto entry = walk.cur;
    entry.push_back(last);
    walk.run({last});
    out.emplace_back(joined(walk.cur));
    if (entry != walk.cur) out.emplace_back(joined(entry));
  } catch (const runtime::FileError&) {
    out = {folder.lexically_normal()};
  }
  return out;
}

ConfinedPath resolve_confined(const std::filesystem::path& root, std::string_view path,
                              ProtectedPlaces protect) {
  namespace fs = std::filesystem;
  const std::string given(path);
  if (given.find('\0') != std::string::npos) throw PathError("embedded null byte");
  if (!given.empty() && given[0] == '/') {
    throw PathError("Path '" + given +
                    "' is absolute; give a path relative to the project directory.");
  }
  ConfinedPath out;
  out.shown = root / given;
  out.protected_names = std::move(protect.names);
  std::vector<std::string> root_parts;
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    root_parts = components(real);
    std::free(real);
  } else if (errno == ENOENT || errno == ENOTDIR) {
    // A root that does not exist (yet) has no links below it: its existing part is resolved and
    // the rest taken as written, so paths are judged as they will be once it is made.
    const fs::path absolute = root.is_absolute() ? root : fs::current_path() / root;
    const auto parts = components(absolute.string());
    Walk root_walk{{}, 0, 0, root.string()};
    root_walk.run({parts.begin(), parts.end()});
    root_parts = std::move(root_walk.cur);
  } else {
    throw runtime::FileError(errno, root.string());
  }

  std::vector<std::string> parts = components(given);
  Walk walk{root_parts, 0, 0, out.shown.string()};
  const bool named_entry = !parts.empty() && parts.back() != "." && parts.back() != "..";
  std::string last;
  if (named_entry) {
    last = parts.back();
    parts.pop_back();
  }
  walk.run({parts.begin(), parts.end()});
  std::vector<std::string> entry = walk.cur;
  if (named_entry) {
    entry.push_back(last);
    walk.run({last});
  }
  const std::vector<std::string>& target = walk.cur;

  auto inside = [&](const std::vector<std::string>& v) {
    return v.size() >= root_parts.size() &&
           std::equal(root_parts.begin(), root_parts.end(), v.begin());
  };
  if (!inside(entry) || !inside(target))
    throw PathError("Path '" + given + "' leads outside the project directory.");
  auto is_protected = [&](const std::vector<std::string>& v) {
    for (std::size_t i = root_parts.size(); i < v.size(); ++i)
      for (const auto& name : out.protected_names)
        if (v[i] == name) return true;
    return false;
  };
  auto protected_folder = [&](const std::vector<std::string>& v) -> const fs::path* {
    for (const auto& folder : protect.folders) {
      const auto parts = components(folder.string());
      if (v.size() >= parts.size() && std::equal(parts.begin(), parts.end(), v.begin()))
        return &folder;
    }
    return nullptr;
  };
  const fs::path* folder = protected_folder(entry);
  if (folder == nullptr) folder = protected_folder(target);
  if (folder != nullptr) out.protected_folder = *folder;
  out.is_protected = is_protected(entry) || is_protected(target) || folder != nullptr;
  out.entry = fs::path(joined(entry));
  out.target = fs::path(joined(target));
  out.root = fs::path(joined(root_parts));
  out.written_as_directory = written_as_directory(given);
  out.walk_error = walk.spelling_error;
  return out;
}

int spelling_error(const ConfinedPath& place, bool creating) {
  if (place.walk_error != 0) return place.walk_error;
  if (!place.written_as_directory) return 0;
  struct stat st{};
  if (::stat(place.target.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  // open("new/", O_CREAT) fails so; reading or removing it finds nothing.
  return creating ? EISDIR : ENOENT;
}

std::string relative_to_root(const ConfinedPath& place, const std::filesystem::path& path) {
  return path.lexically_relative(place.root).generic_string();
}

void require_unprotected(const ConfinedPath& place, std::string_view path,
                         std::string_view refused) {
  if (!place.is_protected) return;
  if (!place.protected_folder.empty()) {
    // From the root when it lies inside it; a root inside the folder gets the folder as it is.
    std::string folder = relative_to_root(place, place.protected_folder);
    if (folder == "." || folder.starts_with("..")) folder = place.protected_folder.string();
    throw PathError("Path '" + std::string(path) + "' lies inside " + folder +
                    "/, velkor's own folder, where the tools " + std::string(refused) + ".");
  }
  std::string names;
  for (std::size_t i = 0; i < place.protected_names.size(); ++i) {
    if (i > 0) names += i + 1 == place.protected_names.size() ? " or " : ", ";
    names += place.protected_names[i] + "/";
  }
  throw PathError("Path '" + std::string(path) + "' lies inside " + names + ", where the tools " +
                  std::string(refused) + ".");
}

}  // namespace velkor::platform::misc
