// The walk: the folders listed on the worker pool, each entry examined only as far as needed, the
// protected places and the ignored names left out, and each folder's files' jobs run as it is
// listed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/misc/writer_temps.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/thread.hpp"
#include "platform/runtime/unique_fd.hpp"
#include "platform/text/text.hpp"
#include "velkor/codebase/scan_parts.hpp"
#include "velkor/core/protected_places.hpp"
#include "velkor/utils/codebase_tree.hpp"

namespace velkor::scan_codebase::scan_parts {

namespace fs = std::filesystem;
namespace logging = platform::runtime::logging;
namespace misc = platform::misc;
namespace rt = platform::runtime;
namespace text = platform::text;
using env::CodebaseNode;

namespace {

// `bytes` with each byte that does not decode as UTF-8 written "\xNN", for a log line.
std::string escaped_bytes(std::string_view bytes) {
  std::string out;
  for (std::size_t bad = text::first_invalid_utf8(bytes); bad != std::string::npos;
       bad = text::first_invalid_utf8(bytes)) {
    out.append(bytes.substr(0, bad));
    const auto byte = static_cast<unsigned char>(bytes[bad]);
    out += "\\x";
    out += "0123456789abcdef"[byte >> 4];
    out += "0123456789abcdef"[byte & 0xF];
    bytes.remove_prefix(bad + 1);
  }
  out.append(bytes);
  return out;
}

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

std::optional<fs::path> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// One entry of a listing: its name at `offset` in the listing's bytes (NUL-terminated there) and
// its kind as the listing gives it (DT_UNKNOWN where the file system does not say).
struct Listed {
  std::size_t offset;
  std::size_t size;
  unsigned char type;
};

// The entries of the open folder `fd` but "." and "..", in raw-name order, their names in
// `names`; 0, or the errno of a failed listing. Read from the kernel as it lists them: a
// directory stream of the C library would stat the folder once more.
int list_folder(int fd, std::vector<char>& buffer, std::string& names, std::vector<Listed>& out) {
  names.clear();
  out.clear();
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const char* record = buffer.data() + at;
      unsigned short length = 0;
      std::memcpy(&length, record + offsetof(struct dirent64, d_reclen), sizeof length);
      const std::string_view name(record + offsetof(struct dirent64, d_name));
      const auto type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
      at += length;
      if (name == "." || name == "..") continue;
      out.push_back({names.size(), name.size(), type});
      names.append(name);
      names.push_back('\0');
    }
  }
  const std::string_view all(names);
  std::sort(out.begin(), out.end(), [&](const Listed& a, const Listed& b) {
    return all.substr(a.offset, a.size) < all.substr(b.offset, b.size);
  });
  return 0;
}

// The descriptors the walk may hold at once, on all its threads together: half of those the soft
// limit leaves free as the scan starts, so the rest of the program (the log, the summaries
// database, the model calls, the terminal) keeps the other half, and at most 1,024, which no tree
// needs for speed. At least 3: one thread's folder, its one file or child, and the start's copy.
std::size_t descriptor_budget() {
  constexpr std::size_t MOST = 1024, LEAST = 3;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return LEAST;
  if (limit.rlim_cur == RLIM_INFINITY) return MOST;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  // The numbers in use below the limit: only those take a place a new descriptor could have.
  std::size_t in_use = 0;
  const rt::UniqueFd listing(::open("/proc/self/fd", FOLDER_FLAGS));
  if (listing.get() < 0) return std::clamp<std::size_t>(soft / 8, LEAST, MOST);
  std::vector<char> buffer(8 * 1024);
  std::string names;
  std::vector<Listed> listed;
  if (list_folder(listing.get(), buffer, names, listed) != 0)
    return std::clamp<std::size_t>(soft / 8, LEAST, MOST);
  for (const auto& entry : listed)
    if (std::strtoull(names.data() + entry.offset, nullptr, 10) < soft) ++in_use;
  return std::clamp<std::size_t>((soft - std::min(soft, in_use)) / 2, LEAST, MOST);
}

// The protected places are never the project's content, whatever the ignore list says: an entry
// of a protected name (git's and this program's) at any depth, and velkor's own folders wherever
// they lie in the tree. The root's protected folders and velkor's own, reached through a link
// from elsewhere in the project, are known by their identity and skipped all the same, and so is
// a link that leads into one.
//
// Entries are looked at relative to their folder's open descriptor, and only as far as needed:
// the listing tells a folder from a file, so only links and entries of unknown kind are stat'ed
// (a folder once more, when it is opened: its identity guards against loops). The file jobs open
// their files relative to the scan's start, which stays open until they end.
//
// The walk and the file jobs are one pass on the worker pool: a thread lists a folder, runs the
// jobs of its files (their stat calls relative to the folder, still open) and hands its folders
// to whichever thread is free. The tree does not depend on which thread did what: each folder's
// children are sorted where it is listed, and the empty folders are dropped at the end.
//
// Every descriptor the walk holds counts against one budget (`descriptor_budget`), whatever the
// number of threads: each thread has two of its own, for the folder it lists and for the one
// file or folder it opens at a time; a shared pool holds the rest, for the folders handed over
// and for those a thread keeps open on its way down. A thread only ever takes from the pool
// without waiting: with the pool spent it walks the folder it found itself rather than hand it
// over, and closes the folder above rather than keep it, reopening that by its path (with the
// same no-follow open and the same identity) once back. A tree of any depth or breadth is then
// walked whole at any limit, and a folder is left out only when it cannot be opened at all.
class Walker {
 public:
  // What one thread keeps.
  using Out = WalkOut;

  Walker(const fs::path& root, const utils::PathPatterns& ignore, const JobPlace& place)
      : root_(root),
        ignore_(ignore),
        metadata_names_(env::protected_places().names),
        place_(place) {
    real_root_ = real_path(root.string()).value_or(root);
    std::vector<fs::path> skipped;
    for (const auto& name : metadata_names_) skipped.push_back(root / name);
    for (auto& folder : env::own_folders()) skipped.push_back(std::move(folder));
    for (const auto& folder : skipped) {
      struct stat st{};
      if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      metadata_.push_back(identity_of(st));
      if (auto real = real_path(folder.string())) metadata_real_.push_back(std::move(*real));
    }
  }

  // The node of `directory`, the scan's start (open in `start`), walked by `width` threads into
  // `outs` (one each); nullopt when it cannot be listed or yields nothing.
  // `start_error` is the errno of the start's open when it failed.
  std::optional<CodebaseNode> walk_start(const fs::path& directory, const std::string& rel,
                                         const rt::UniqueFd& start, int start_error,
                                         std::size_t width, std::vector<Out>& outs) {
    // Two of the budget for each thread, and at least one left for the start's copy.
    const std::size_t budget = descriptor_budget();
    outs.assign(std::clamp<std::size_t>(budget / 4, 1, std::max<std::size_t>(width, 1)), Out{});
    pool_ = static_cast<std::ptrdiff_t>(budget - 2 * outs.size());
    const std::string full = directory.string();
    if (start.get() < 0) {
      not_listed(full, rel, start_error, outs[0]);
      return std::nullopt;
    }
    CodebaseNode node;
    Task root{rt::UniqueFd(::fcntl(start.get(), F_DUPFD_CLOEXEC, 0)), full, "", rel, 0, {}, &node};
    if (root.fd.get() < 0) {
      not_listed(full, rel, errno, outs[0]);
      return std::nullopt;
    }
    struct stat st{};
    if (::fstat(root.fd.get(), &st) == 0) root.chain.push_back(identity_of(st));
    root.queued = take_descriptor();
    queue_.push_back(std::move(root));
    rt::parallel_for(outs.size(), outs.size(), [&](std::size_t i) { work(outs[i]); });
    queue_.clear();
    if (failure_) std::rethrow_exception(failure_);
    if (!keep(node)) return std::nullopt;
    node.name = text::repair_utf8(directory.filename().string());
    node.kind = CodebaseNode::Kind::DIRECTORY;
    return node;
  }

 private:
  // A folder to list, open, with where the walk found it. Its children go to `node`.
  struct Task {
    rt::UniqueFd fd;
    std::string full;     // as the warnings show it
    std::string raw_rel;  // from the scan's start, in the names as listed
    std::string rel;      // from the root, in repaired names: the ignore list's and the tree's
    std::size_t depth = 0;
    std::vector<Identity> chain;  // the folders from the start down to this one
    CodebaseNode* node = nullptr;
    bool queued = false;        // its descriptor is one of the pool's
    bool through_link = false;  // reached through a link, which a reopen follows again
  };

  // An entry of the folder being walked, until its place among the sorted children is known.
  struct Found {
    std::string name;       // valid UTF-8
    std::string key;        // the lower-cased name, the sort key; empty when that is the name
    std::size_t order = 0;  // position in the raw-name listing, which breaks ties
    const std::string& sort_key() const { return key.empty() ? name : key; }
  };
  struct FoundFile : Found {
    bool refused = false;  // a link out: warned about, never read
  };
  // A folder, either walked at once (`walked`) or still to list (`later`).
  struct FoundDir : Found {
    std::optional<Task> later;
    CodebaseNode walked;
  };

  // The folder being walked, with what its entries gave so far and the thread that walks it.
  // While it is held its entries are named relative to `fd`; once released, by their full paths.
  struct Folder {
    rt::UniqueFd& fd;
    const std::string& full;
    const std::string& raw_rel;
    const std::string& rel;
    std::size_t depth;
    const std::vector<Identity>& chain;  // the folders from the start down to this one
    bool through_link;
    Out& out;
    std::vector<FoundFile> files = {};
    std::vector<FoundDir> dirs = {};
    int search = -1;  // 0 when its entries can be looked up, else the probe's errno; -1 untried
    bool unreopenable = false;  // closed for a folder below, and its reopen failed
  };

  // What the walk learned of an entry.
  struct Examined {
    int error = 0;  // why it could not be looked at (ENOENT, ENOTDIR: a broken link)
    bool link = false;
    bool directory = false;
    bool stated = false;  // `st` holds its status, links followed
    struct stat st{};
  };

  // One descriptor of the shared pool, if one is left.
  bool take_descriptor() {
    if (pool_.fetch_sub(1) > 0) return true;
    ++pool_;
    return false;
  }
  void give_descriptor() { ++pool_; }

  // Closes the folders this thread keeps open on its way down, their descriptors back to the pool.
  void release_way_down(Out& out) {
    for (rt::UniqueFd* fd : out.held) {
      fd->reset();
      give_descriptor();
    }
    out.held.clear();
  }

  // The folder closed while the walk was below it, reopened by its path as it was first opened
  // (no link followed unless it was reached through one), and only if it is still the folder
  // whose identity the walk recorded; else it stays closed and its entries are named by path.
  void reopen(Folder& folder) {
    folder.unreopenable = true;
    rt::UniqueFd fd(
        ::open(folder.full.c_str(), FOLDER_FLAGS | (folder.through_link ? 0 : O_NOFOLLOW)));
    struct stat st{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || folder.chain.empty() ||
        !(identity_of(st) == folder.chain.back()))
      return;
    folder.fd = std::move(fd);
    folder.unreopenable = false;
  }

  void not_listed(const std::string& full, const std::string& rel, int error, Out& out) {
    logging::warning("Could not list directory {}: {}", full, rt::FileError(error, full).what());
    out.unlisted.push_back(rel);
    out.left_out.push_back({rel, "it could not be listed: " + rt::errno_text(error)});
  }

  // An entry left out of the tree: the warning in the log with `shown`, and its path from the
  // root with why, for the summary of what was left out.
  static void leave_out(Out& out, const std::string& shown, std::string rel, std::string why) {
    logging::warning("Not scanning {}: {}.", shown, why);
    out.left_out.push_back({std::move(rel), std::move(why)});
  }

  // One thread: takes folders until none is left and no other thread can hand over more.
  void work(Out& out) {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        more_.wait(lock, [&] { return !queue_.empty() || busy_ == 0 || failure_; });
        if (queue_.empty() || failure_) {
          more_.notify_all();
          return;
        }
        task = std::move(queue_.back());
        queue_.pop_back();
        ++busy_;
      }
      try {
        walk(std::move(task), out);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      if (--busy_ == 0 || failure_) more_.notify_all();
    }
  }

  void hand_over(Task&& task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    more_.notify_one();
  }

  void walk(Task&& task, Out& out) {
    // A folder handed over is now this thread's own to list.
    if (task.queued) give_descriptor();
    task.queued = false;
    std::string names;
    std::vector<Listed> listed;
    if (const int error = list_folder(task.fd.get(), out.buffer, names, listed); error != 0) {
      not_listed(task.full, task.rel, error, out);
      return;
    }
    Folder folder{task.fd,    task.full,  task.raw_rel,      task.rel,
                  task.depth, task.chain, task.through_link, out};
    auto& files = folder.files;
    auto& dirs = folder.dirs;
    files.reserve(listed.size());
    std::size_t position = 0;
    // Each entry's relative path, made in one buffer: the folder's path and a separator, then
    // the entry's name.
    std::string child_rel = utils::join_rel(task.rel, "");
    const std::size_t rel_size = child_rel.size();
    for (const auto& entry : listed) {
      const char* raw = names.data() + entry.offset;
      const std::string_view raw_name(raw, entry.size);
      // A vendored clone's .git (and any .velkor) holds no project file, at any depth: the file
      // tools refuse every path through it, and its config may carry a token.
      if (std::find(metadata_names_.begin(), metadata_names_.end(), raw_name) !=
          metadata_names_.end())
        continue;
      // A writer's temporary that a kill left behind is no file of the project, whole or not.
      if (misc::is_writer_temp_name(raw_name)) continue;
      // No tool could name it: the tree, the summaries and the model's paths are all UTF-8.
      if (!text::is_valid_utf8(raw_name)) {
        leave_out(out, escaped_bytes(utils::join_rel(folder.full, raw)),
                  escaped_bytes(utils::join_rel(folder.rel, raw)), "its name is not UTF-8");
        continue;
      }
      Found found;
      found.name = std::string(raw_name);
      child_rel.resize(rel_size);
      child_rel += found.name;
      if (utils::should_ignore(child_rel, ignore_)) continue;
      // Nearly every name is lower-case ASCII, its own key.
      if (std::any_of(found.name.begin(), found.name.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
          }))
        found.key = text::lower(found.name);
      found.order = position++;
      visit(folder, raw, entry.type, std::move(found), child_rel);
    }
    // By lower-cased name; equal keys keep raw-name order.
    auto by_key = [](const Found& a, const Found& b) {
      const std::string &x = a.sort_key(), &y = b.sort_key();
      return x != y ? x < y : a.order < b.order;
    };
    std::sort(files.begin(), files.end(), by_key);
    std::sort(dirs.begin(), dirs.end(), by_key);
    auto& children = task.node->children;
    children.reserve(files.size() + dirs.size());
    out.files += files.size();
    // One job reused: its path from the start, the folder's and then each file's name.
    FileJob job;
    job.rel = task.raw_rel;
    if (!job.rel.empty() && !job.rel.ends_with('/')) job.rel += '/';
    job.name_at = job.rel.size();
    for (auto& file : files) {
      job.rel.resize(job.name_at);
      job.rel += file.name;
      job.refused = file.refused;
      FileOutcome outcome;
      run_job(job, outcome, place_, task.fd.get());
      CodebaseNode& node = children.emplace_back();
      node.name = std::move(file.name);
      node.kind = CodebaseNode::Kind::FILE;
      node.mime = std::move(outcome.mime);
      node.tokens = outcome.tokens;
      if (!outcome.learned) continue;
      out.learned.push_back(std::move(*outcome.learned));
      if (outcome.stat && out.learned.size() <= UINT32_MAX) {
        out.stats.push_back(*outcome.stat);
        out.stat_learned.push_back(static_cast<std::uint32_t>(out.learned.size() - 1));
      }
    }
    task.fd.reset();
    for (auto& dir : dirs) {
      if (!dir.later) {
        dir.walked.name = std::move(dir.name);
        children.push_back(std::move(dir.walked));
        continue;
      }
      CodebaseNode& node = children.emplace_back();
      node.name = std::move(dir.name);
      node.kind = CodebaseNode::Kind::DIRECTORY;
    }
    // Handed over once `children` is whole: its elements stay where they are until the end.
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      if (!dirs[i].later) continue;
      dirs[i].later->node = &children[files.size() + i];
      hand_over(std::move(*dirs[i].later));
    }
  }

  // 0 when the folder's entries can be looked up (it grants search), else the errno of asking.
  static int searchable(const Folder& folder) {
    const bool held = folder.fd.get() >= 0;
    return ::faccessat(held ? folder.fd.get() : AT_FDCWD, held ? "." : folder.full.c_str(), X_OK,
                       AT_EACCESS) == 0
               ? 0
               : errno;
  }

  // The listing's kind serves for a folder or a file of a folder that grants search (one that
  // does not gives every entry its EACCES, as a stat would); a link or an unknown kind, or an
  // entry whose folder could not be asked, is stat'ed: as a link first, then links followed.
  Examined examine(Folder& folder, int at, const char* name, unsigned char type,
                   std::size_t full_size) {
    Examined x;
    // No call takes a path this long, so nothing could open the entry by the tree's path.
    if (full_size >= PATH_MAX) {
      x.error = ENAMETOOLONG;
      return x;
    }
    if (type != DT_LNK && type != DT_UNKNOWN) {
      if (folder.search < 0) folder.search = searchable(folder);
      if (folder.search == 0 || folder.search == EACCES) {
        x.error = folder.search;
        x.directory = x.error == 0 && type == DT_DIR;
        return x;
      }
    }
    if (type == DT_LNK) {
      x.link = true;
    } else if (::fstatat(at, name, &x.st, AT_SYMLINK_NOFOLLOW) == 0) {
      x.link = S_ISLNK(x.st.st_mode);
      x.stated = !x.link;
    }
    if (!x.stated) {
      if (::fstatat(at, name, &x.st, 0) == 0)
        x.stated = true;
      else
        x.error = errno;
    }
    x.directory = x.stated && S_ISDIR(x.st.st_mode);
    return x;
  }

  // One entry that the ignore list lets through: a file job, a folder walked, or a warning.
  void visit(Folder& folder, const char* raw, unsigned char type, Found&& found,
             const std::string& child_rel) {
    Out& out = folder.out;
    const std::vector<Identity>& chain = folder.chain;
    // The entry's full path, made when it is needed: for the warnings, for a link's target, for a
    // folder walked, and as the calls' name once the folder is released.
    std::string full;
    const auto full_path = [&]() -> const std::string& {
      if (full.empty()) full = utils::join_rel(folder.full, raw);
      return full;
    };
    const bool held = folder.fd.get() >= 0;
    const int at = held ? folder.fd.get() : AT_FDCWD;
    const char* name = held ? raw : full_path().c_str();
    const bool separated = folder.full.empty() || folder.full.ends_with('/');
    Examined x = examine(folder, at, name, type,
                         folder.full.size() + (separated ? 0 : 1) + std::strlen(raw));
    // A link that leads back to itself, at once or through others, names nothing: every later
    // step would only meet the same error.
    if (x.error == ELOOP) return leave_out(out, full_path(), child_rel, "its links form a loop");
    // An entry that cannot be examined (a path too long, no search permission, a failing disk)
    // may be a folder of the project: what lies below it is unknown, as for a folder that cannot
    // be listed. Only a missing target (a broken link) is a file node.
    if (x.error != 0 && x.error != ENOENT && x.error != ENOTDIR) {
      out.unlisted.push_back(child_rel);
      return leave_out(out, full_path(), child_rel, rt::errno_text(x.error));
    }
    bool leads_out = false;
    if (x.link && x.error == 0) {
      const auto target = real_path(full_path());
      leads_out = !target || !misc::is_at_or_below(real_root_, *target);
      if (!leads_out &&
          (std::any_of(metadata_real_.begin(), metadata_real_.end(),
                       [&](const fs::path& f) { return misc::is_at_or_below(f, *target); }) ||
           names_metadata(target->lexically_relative(real_root_)))) {
        return leave_out(out, full_path(), child_rel,
                         "its link leads into a folder that is never scanned");
      }
    }

    if (x.directory) {
      if (leads_out)
        return leave_out(out, full_path(), child_rel, "its link leads outside the project");
      // A folder the listing named is opened as one, not through a link that replaced it.
      const int flags = FOLDER_FLAGS | (x.link ? 0 : O_NOFOLLOW);
      rt::UniqueFd child(::openat(at, name, flags));
      // Out of descriptors though the walk kept within its budget (the rest of the program took
      // them): the folders of the way down are closed, then this one, before it counts as
      // unopenable.
      if (child.get() < 0 && (errno == EMFILE || errno == ENFILE)) {
        release_way_down(out);
        child.reset(::openat(at, name, flags));
        if (child.get() < 0 && (errno == EMFILE || errno == ENFILE) && held) {
          folder.fd.reset();
          child.reset(::openat(AT_FDCWD, full_path().c_str(), flags));
        }
      }
      struct stat st{};
      int open_error = 0;
      if (child.get() < 0 || ::fstat(child.get(), &st) != 0) {
        open_error = errno;
        child.reset();
        // What it is now, and its identity for the checks below, from a stat.
        if (!x.stated) return visit(folder, raw, DT_UNKNOWN, std::move(found), child_rel);
        st = x.st;
      }
      const Identity id = identity_of(st);
      if (std::find(metadata_.begin(), metadata_.end(), id) != metadata_.end()) return;
      if (std::find(chain.begin(), chain.end(), id) != chain.end()) {
        return leave_out(out, full_path(), child_rel,
                         "it leads back to " +
                             real_path(full_path()).value_or(full_path()).string() +
                             ", which is already being scanned");
      }
      if (open_error != 0) return not_listed(full_path(), child_rel, open_error, out);
      Task sub{std::move(child), full_path(),      utils::join_rel(folder.raw_rel, raw),
               child_rel,        folder.depth + 1, chain};
      sub.chain.push_back(id);
      sub.through_link = x.link;
      FoundDir dir{std::move(found), std::nullopt, {}};
      if (take_descriptor()) {
        sub.queued = true;
        dir.later = std::move(sub);
        folder.dirs.push_back(std::move(dir));
        return;
      }
      // Walked here: the child takes this folder's place as the thread's own, and this folder
      // is kept open in the pool while there is room, else closed until the child is done.
      const std::size_t kept_at = out.held.size();
      if (folder.fd.get() >= 0) {
        if (take_descriptor())
          out.held.push_back(&folder.fd);
        else
          folder.fd.reset();
      }
      sub.node = &dir.walked;
      walk(std::move(sub), out);
      sub.fd.reset();
      if (out.held.size() > kept_at) {
        out.held.pop_back();
        give_descriptor();
      }
      if (folder.fd.get() < 0 && !folder.unreopenable) reopen(folder);
      if (!dir.walked.children.empty()) folder.dirs.push_back(std::move(dir));
      return;
    }
    folder.files.push_back(FoundFile{std::move(found), leads_out});
  }

  // False for a folder that is empty once its empty folders are dropped, which is then dropped
  // itself: a folder the walk could not list, or whose entries are all ignored, shows nothing.
  static bool keep(CodebaseNode& node) {
    if (!node.is_directory()) return true;
    std::erase_if(node.children, [](CodebaseNode& child) { return !keep(child); });
    return !node.children.empty();
  }

  fs::path root_;
  fs::path real_root_;
  const utils::PathPatterns& ignore_;
  // True when a component of `rel` is one of the names never entered.
  bool names_metadata(const fs::path& rel) const {
    return std::any_of(rel.begin(), rel.end(), [&](const fs::path& part) {
      return std::find(metadata_names_.begin(), metadata_names_.end(), part.string()) !=
             metadata_names_.end();
    });
  }

  std::vector<std::string> metadata_names_;
  std::vector<Identity> metadata_;
  std::vector<fs::path> metadata_real_;  // the real paths of those folders
  const JobPlace& place_;

  std::mutex mutex_;
  std::condition_variable more_;
  std::vector<Task> queue_;  // folders handed over, taken last first
  std::size_t busy_ = 0;     // threads walking a folder, which may hand over more
  std::exception_ptr failure_;
  // The budget's shared pool: descriptors left for folders handed over or kept on the way down.
  std::atomic<std::ptrdiff_t> pool_{0};
};

}  // namespace

std::optional<CodebaseNode> walk_tree(const fs::path& root, const utils::PathPatterns& ignore,
                                      const JobPlace& place, const fs::path& directory,
                                      const std::string& rel, const rt::UniqueFd& start,
                                      int start_error, std::size_t width,
                                      std::vector<WalkOut>& outs) {
  Walker walker(root, ignore, place);
  return walker.walk_start(directory, rel, start, start_error, width, outs);
}

}  // namespace velkor::scan_codebase::scan_parts
