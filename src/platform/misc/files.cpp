// Atomic replacement of files (settings, tokens, the user's files) and the confined resolver of
// paths that come from outside.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"

namespace velkor::platform::misc {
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

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s += chars[gen() % 36];
  return s;
}

std::atomic<bool> fail_halfway{false};

enum class ModePolicy { FIXED, KEEP_EXISTING };

// Writes `bytes` to a hidden temporary beside `target` and renames it over the target.
void replace_file(const std::string& target, std::string_view bytes, ModePolicy policy,
                  unsigned mode, bool sync_directory, const std::string& shown) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(target).parent_path();
  if (dir.empty()) dir = ".";
  struct stat old{};
  const bool existed = policy == ModePolicy::KEEP_EXISTING && ::stat(target.c_str(), &old) == 0;
  // A new file of the user's gets 0666 minus the umask, which the kernel applies at creation.
  const unsigned create_mode = policy == ModePolicy::FIXED ? mode : 0666;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = (dir / ("." + fs::path(target).filename().string() + ".tmp-" + random_suffix())).string();
    fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, create_mode);
    if (fd < 0 && errno != EEXIST) throw runtime::FileError(errno, shown);
  }
  if (fd < 0) throw runtime::FileError(EEXIST, shown);
  auto fail = [&](int err, const std::string& what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw runtime::FileError(err, what);
  };
  if (policy == ModePolicy::FIXED) {
    // The umask may have narrowed the mode further; widen nothing beyond `mode`.
    if (::fchmod(fd, mode) != 0) fail(errno, shown);
  } else if (existed) {
    if (::geteuid() == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0) fail(errno, shown);
    if (::fchmod(fd, old.st_mode & 07777) != 0) fail(errno, shown);
  }
  const bool halfway = policy == ModePolicy::KEEP_EXISTING && fail_halfway.load();
  const std::size_t stop_at = halfway ? bytes.size() / 2 : bytes.size();
  std::size_t done = 0;
  while (done < stop_at) {
    ssize_t n = ::write(fd, bytes.data() + done, stop_at - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, shown);
    }
    done += static_cast<std::size_t>(n);
  }
  if (halfway) fail(EIO, shown);
  if (::fsync(fd) != 0) fail(errno, shown);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw runtime::FileError(err, shown);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw runtime::FileError(err, shown);
  }
  if (!sync_directory) return;
  // The rename has taken effect; syncing the directory only makes it durable sooner.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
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

namespace detail {
void set_replace_fails_halfway(bool on) {
  fail_halfway.store(on);
}
}  // namespace detail

ConfinedPath resolve_confined(const std::filesystem::path& root, std::string_view path,
                              std::vector<std::string> protected_names) {
  namespace fs = std::filesystem;
  const std::string given(path);
  if (given.find('\0') != std::string::npos) throw PathError("embedded null byte");
  if (!given.empty() && given[0] == '/') {
    throw PathError("Path '" + given +
                    "' is absolute; give a path relative to the project directory.");
  }
  ConfinedPath out;
  out.shown = root / given;
  out.protected_names = std::move(protected_names);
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
  out.is_protected = is_protected(entry) || is_protected(target);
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
  std::string names;
  for (std::size_t i = 0; i < place.protected_names.size(); ++i) {
    if (i > 0) names += i + 1 == place.protected_names.size() ? " or " : ", ";
    names += place.protected_names[i] + "/";
  }
  throw PathError("Path '" + std::string(path) + "' lies inside " + names + ", where the tools " +
                  std::string(refused) + ".");
}

}  // namespace velkor::platform::misc
