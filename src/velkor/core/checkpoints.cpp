#include "velkor/core/checkpoints.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/misc/writer_temps.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/unique_fd.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/project_dirs.hpp"
#include "velkor/core/protected_places.hpp"
#include "velkor/core/settings.hpp"

namespace velkor::checkpoints {

namespace fs = std::filesystem;
namespace logging = platform::runtime::logging;
namespace misc = platform::misc;
using platform::runtime::error_text;
using platform::runtime::FileError;
using platform::runtime::RuntimeError;
using platform::runtime::UniqueFd;

namespace detail {

struct Attempt {
  int serial = 0;
  std::optional<std::string> checkpoint_id;  // none: the attempt has no layer
  fs::path layer;
};

}  // namespace detail

namespace {

// ---- module state: the open attempt and the test hooks ----

std::mutex state_mutex;
std::shared_ptr<detail::Attempt> open_attempt;
int last_serial = 0;
// Layers that hold the only copy of files a restore could not put back; this run deletes none.
std::set<fs::path> kept_layers;
// The checkpoints this run made, and the goal each was made for until that goal ended. The
// start-up clean-up leaves this run's checkpoints alone.
std::set<std::string> own_ids;
std::vector<std::pair<std::weak_ptr<env::GoalRecord>, std::string>> open_goal_checkpoints;
// What the last interrupted attempt left changed, until the goal reports it.
std::optional<std::string> interrupt_report;
detail::Clock clock_hook;
detail::Sleep sleep_hook;
detail::CopyHook copy_hook;

std::shared_ptr<detail::Attempt> current_attempt() {
  std::lock_guard lock(state_mutex);
  return open_attempt;
}

std::chrono::system_clock::time_point now() {
  detail::Clock c;
  {
    std::lock_guard lock(state_mutex);
    c = clock_hook;
  }
  return c ? c() : std::chrono::system_clock::now();
}

void pause(double seconds) {
  detail::Sleep s;
  {
    std::lock_guard lock(state_mutex);
    s = sleep_hook;
  }
  if (s) {
    s(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

detail::CopyHook current_copy_hook() {
  std::lock_guard lock(state_mutex);
  return copy_hook;
}

// ---- paths ----

// The goal record's current checkpoint; "" when there is none or the record cannot be read.
std::string checkpoint_id_of_goal(const env::App& app) {
  const auto record = app.issue();
  return record ? record->checkpoint_id().value_or("") : "";
}
fs::path project_root_or_cwd(const fs::path& root) {
  return root.empty() ? fs::current_path() : root;
}

fs::path checkpoints_root(const fs::path& root) {
  return root / std::string(env::VELKOR_DIR) / std::string(CHECKPOINTS);
}

bool lexists(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_real_directory(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The place `rel` leads to inside the project (links followed), or nullopt when the shared
// resolver refuses it.
std::optional<misc::ConfinedPath> confined(const fs::path& root, const fs::path& rel,
                                           misc::ProtectedPlaces protect = {}) {
  try {
    return misc::resolve_confined(root, rel.string(), std::move(protect));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `dir` (inside the checkpoints root `ck_root`) below the project's .velkor, "/"-separated.
std::string below_velkor(const fs::path& ck_root, const fs::path& dir) {
  return dir.lexically_relative(ck_root.parent_path()).generic_string();
}

// Makes `dir` (inside the checkpoints root `ck_root`) with its missing parents, from the project's
// .velkor down, no link followed on the way: a repository can ship links there.
void make_below(const fs::path& ck_root, const fs::path& dir) {
  (void)env::project_folder(true, "write", ck_root.parent_path().parent_path())
      ->folder(below_velkor(ck_root, dir), true);
}

// The bytes of the file `file` inside the checkpoints root, never through a link; nullopt when
// it is missing.
std::optional<std::string> read_below(const fs::path& ck_root, const fs::path& file) {
  const auto folder = env::project_folder(false, "read", ck_root.parent_path().parent_path());
  return folder ? folder->read(below_velkor(ck_root, file)) : std::nullopt;
}

// A project's own `.velkor` or `checkpoints` link must not make us write or delete elsewhere.
bool checkpoints_root_is_inside(const fs::path& root, const fs::path& ck_root) {
  try {
    const auto folder = env::project_folder(false, "write", root);
    if (folder) (void)folder->folder(std::string(CHECKPOINTS), false);
  } catch (const std::exception& e) {
    logging::warning("{}", error_text(e));
    return false;
  }
  return ck_root == checkpoints_root(root);
}

// ---- file copies ----

// A temporary file that is removed unless it was published.
class TempFile {
 public:
  explicit TempFile(const fs::path& dir) {
    std::string name = (dir / ".velkor-copy-XXXXXX").string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) throw FileError(errno, name);
    path_ = name;
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  void close() {
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) throw FileError(errno, path_.string());
  }
  void published() { path_.clear(); }

 private:
  int fd_ = -1;
  fs::path path_;
};

// Copies the content, the permission bits and the access and modification times of `source`
// (links followed) into a fresh temporary file in `dir`.
std::unique_ptr<TempFile> copy_to_temp(const fs::path& source, const fs::path& dir,
                                       const detail::CopyHook& hook) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw FileError(errno, source.string());
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) throw FileError(errno, source.string());
  if (!S_ISREG(st.st_mode)) throw FileError(EINVAL, source.string());
  auto temp = std::make_unique<TempFile>(dir);
  std::array<char, 1 << 16> buf;
  std::size_t written = 0;
  while (true) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(errno, source.string());
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(temp->fd(), buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw FileError(errno, temp->path().string());
      off += w;
      written += static_cast<std::size_t>(w);
      if (hook) hook(written);
    }
  }
  if (::fchmod(temp->fd(), st.st_mode & 07777) != 0) throw FileError(errno, temp->path().string());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(temp->fd(), times) != 0) throw FileError(errno, temp->path().string());
  temp->close();
  return temp;
}

// Copies `source` to `dest` through the staging folder, never replacing what is at `dest`.
// False when something already was there.
bool copy_into_checkpoint(const fs::path& source, const fs::path& dest, const fs::path& staging) {
  make_below(staging.parent_path(), staging);
  auto temp = copy_to_temp(source, staging, current_copy_hook());
  if (::renameat2(AT_FDCWD, temp->path().c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
    temp->published();
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) {
    throw FileError(errno, temp->path().string(), dest.string());
  }
  // A filesystem without renameat2 flags: a hard link refuses to replace as well.
  if (::link(temp->path().c_str(), dest.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw FileError(errno, temp->path().string(), dest.string());
  }
  return true;
}

// Writes `saved` over `target` by renaming a full copy over it, so a failure leaves the target
// as it was. The target gets a new inode.
void restore_file(const fs::path& saved, const fs::path& target) {
  auto temp = copy_to_temp(saved, target.parent_path(), current_copy_hook());
  if (::rename(temp->path().c_str(), target.c_str()) != 0) {
    throw FileError(errno, temp->path().string(), target.string());
  }
  temp->published();
}

// The entries of `dir` (not "." or ".."), or nullopt with errno set when it cannot be opened.
std::optional<std::vector<fs::path>> entries_of(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<fs::path> entries;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") entries.push_back(dir / e->d_name);
  }
  ::closedir(d);
  return entries;
}

// Removes a tree without following links. Strict: raises the first error; otherwise goes on past
// every error.
void remove_tree(const fs::path& path, bool strict) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (strict && errno != ENOENT) throw FileError(errno, path.string());
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    const auto children = entries_of(path);
    if (!children && strict) throw FileError(errno, path.string());
    for (const auto& child : children.value_or(std::vector<fs::path>{})) remove_tree(child, strict);
    if (::rmdir(path.c_str()) != 0 && strict) throw FileError(errno, path.string());
    return;
  }
  if (::unlink(path.c_str()) != 0 && strict) throw FileError(errno, path.string());
}

// ---- records: what a copy cannot say ----

// The folder inside a checkpoint or layer that holds its records; no copy of a project file can
// lie there, since the tools never change files under .velkor/.
fs::path records_folder(const fs::path& folder) {
  return folder / std::string(env::VELKOR_DIR);
}

bool is_records_folder(const fs::path& folder, const fs::path& entry) {
  return entry == records_folder(folder);
}

struct Records {
  struct Created {
    std::string path;
    std::vector<std::string> folders;  // made for it, outermost first
  };
  std::vector<Created> created;
  std::vector<std::pair<std::string, std::string>> links;  // (path, link text)

  bool holds(const std::string& rel) const {
    for (const auto& c : created)
      if (c.path == rel) return true;
    for (const auto& [path, to] : links)
      if (path == rel) return true;
    return false;
  }
};

// The records of `folder`; a line that does not parse (a write cut short) is skipped.
Records read_records(const fs::path& folder) {
  Records out;
  const auto read = read_below(folder.parent_path(), records_folder(folder) / "records");
  if (!read) return out;
  const std::string& text = *read;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const auto line =
        nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(at),
                              text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    at = end + 1;
    if (!line.is_object()) continue;
    if (line.contains("created") && line["created"].is_string()) {
      Records::Created c{line["created"].get<std::string>(), {}};
      if (line.contains("folders") && line["folders"].is_array())
        for (const auto& f : line["folders"])
          if (f.is_string()) c.folders.push_back(f.get<std::string>());
      out.created.push_back(std::move(c));
    } else if (line.contains("link") && line["link"].is_string() && line.contains("to") &&
               line["to"].is_string()) {
      out.links.emplace_back(line["link"].get<std::string>(), line["to"].get<std::string>());
    }
  }
  return out;
}

// Appends one record line in one write, so a crash leaves whole lines behind it.
void append_record(const fs::path& folder, const nlohmann::json& record) {
  const fs::path dir = records_folder(folder);
  make_below(folder.parent_path(), dir);
  const fs::path file = dir / "records";
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) throw FileError(errno, file.string());
  const std::string line = record.dump() + "\n";
  for (std::size_t off = 0; off < line.size();) {
    const ssize_t w = ::write(fd.get(), line.data() + off, line.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw FileError(errno, file.string());
    off += static_cast<std::size_t>(w);
  }
}

// ---- saving ----

// What a place held before its first change.
struct Prior {
  enum class Kind { FILE, LINK, ABSENT } kind = Kind::FILE;
  fs::path source;                   // FILE: the file to copy
  std::string link_text;             // LINK
  std::vector<std::string> folders;  // ABSENT: the missing folders the write makes, outermost first
};

enum class SaveOutcome { COPIED, EXISTED };

// Keeps `prior` of `rel` in `folder` unless the folder has a record of `rel` already.
SaveOutcome save_prior(const fs::path& folder, const std::string& rel, const Prior& prior,
                       const fs::path& staging) {
  const fs::path dest = folder / rel;
  if (lexists(dest) || read_records(folder).holds(rel)) return SaveOutcome::EXISTED;
  switch (prior.kind) {
    case Prior::Kind::FILE:
      make_below(folder.parent_path(), dest.parent_path());
      return copy_into_checkpoint(prior.source, dest, staging) ? SaveOutcome::COPIED
                                                               : SaveOutcome::EXISTED;
    case Prior::Kind::LINK:
      append_record(folder, {{"link", rel}, {"to", prior.link_text}});
      return SaveOutcome::COPIED;
    case Prior::Kind::ABSENT:
      append_record(folder, {{"created", rel}, {"folders", prior.folders}});
      return SaveOutcome::COPIED;
  }
  return SaveOutcome::EXISTED;
}

std::string link_text_of(const fs::path& link) {
  std::string text(PATH_MAX + 1, '\0');
  const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
  if (n < 0) throw FileError(errno, link.string());
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// What `path` (inside the real root `real_root`) holds before `change`; nullopt when there is
// nothing to keep: no file where no file is made, or a folder.
std::optional<Prior> prior_of(const fs::path& real_root, const fs::path& path, FileChange change) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || change != FileChange::WRITE) return std::nullopt;
    Prior prior{Prior::Kind::ABSENT, {}, {}, {}};
    for (fs::path dir = path.parent_path(); dir != real_root && !lexists(dir);
         dir = dir.parent_path()) {
      if (dir.empty() || dir == dir.parent_path()) break;
      prior.folders.insert(prior.folders.begin(), dir.lexically_relative(real_root).string());
    }
    return prior;
  }
  if (S_ISREG(st.st_mode)) return Prior{Prior::Kind::FILE, path, {}, {}};
  if (S_ISLNK(st.st_mode) && change == FileChange::REMOVE && is_regular(path))
    return Prior{Prior::Kind::LINK, {}, link_text_of(path), {}};
  return std::nullopt;
}

// ---- restoring ----

// The place a restore may write `rel` to: links inside the project are followed, and the place
// must be inside the real project root and outside .git/ and .velkor/.
std::optional<misc::ConfinedPath> restore_place(const fs::path& root, const fs::path& rel) {
  auto place = confined(root, rel, env::protected_places());
  if (!place || place->is_protected || place->target == place->root) return std::nullopt;
  return place;
}

void refused_restore(const std::string& rel, RevertResult& result) {
  logging::warning(
      "Skipping restore of '{}': its target is outside the project or under .git/ or .velkor/.",
      rel);
  result.failed.push_back(rel);
}

// Restores one saved file; a failure is logged and recorded, never raised.
void restore_entry(const fs::path& root, const fs::path& saved, const fs::path& rel,
                   RevertResult& result) {
  try {
    const auto place = restore_place(root, rel);
    if (!place) return refused_restore(rel.string(), result);
    env::make_dirs(place->target.parent_path().string());
    restore_file(saved, place->target);
    logging::info("Restored '{}' from checkpoint.", rel.string());
    result.restored.push_back(rel.string());
  } catch (const std::exception& e) {
    logging::warning("Could not restore '{}' from checkpoint: {}", rel.string(), error_text(e));
    result.failed.push_back(rel.string());
  }
}

// Restores every regular file below `dir` (links and other entries, and the layer's records,
// skipped), in directory order. A folder of the layer that cannot be read counts as failed, with
// everything in it.
void restore_walk(const fs::path& root, const fs::path& layer, const fs::path& dir,
                  RevertResult& result) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) {
      if (!is_records_folder(layer, it->path())) restore_walk(root, layer, it->path(), result);
    } else if (fs::is_regular_file(status)) {
      restore_entry(root, it->path(), it->path().lexically_relative(layer), result);
    }
  }
  if (ec) {
    const std::string rel = dir.lexically_relative(layer).string();
    logging::warning("Could not restore '{}' from checkpoint: {}", rel,
                     FileError(ec.value(), dir.string()).what());
    result.failed.push_back(rel);
  }
}

// Puts a removed link back, with the text it had, where it was.
void restore_link(const fs::path& root, const std::string& rel, const std::string& text,
                  RevertResult& result) {
  try {
    const auto place = restore_place(root, rel);
    if (!place) return refused_restore(rel, result);
    const fs::path& entry = place->entry;
    struct stat st{};
    const bool occupied = ::lstat(entry.c_str(), &st) == 0;
    if (occupied && S_ISLNK(st.st_mode) && link_text_of(entry) == text) return;
    if (occupied && S_ISDIR(st.st_mode)) throw FileError(EISDIR, entry.string());
    env::make_dirs(entry.parent_path().string());
    const fs::path temp = entry.parent_path() / (".velkor-link-" + std::to_string(::getpid()));
    ::unlink(temp.c_str());
    if (::symlink(text.c_str(), temp.c_str()) != 0) throw FileError(errno, temp.string());
    if (::rename(temp.c_str(), entry.c_str()) != 0) {
      const FileError failure(errno, temp.string(), entry.string());
      ::unlink(temp.c_str());
      throw failure;
    }
    // Where the link leads now is checked as the tools check it: it must stay inside.
    if (!restore_place(root, rel)) {
      ::unlink(entry.c_str());
      return refused_restore(rel, result);
    }
    logging::info("Restored link '{}' from checkpoint.", rel);
    result.restored.push_back(rel);
  } catch (const std::exception& e) {
    logging::warning("Could not restore '{}' from checkpoint: {}", rel, error_text(e));
    result.failed.push_back(rel);
  }
}

// Removes a file that the attempt created; one already gone is no error.
void remove_created(const fs::path& root, const std::string& rel, RevertResult& result) {
  try {
    const auto place = restore_place(root, rel);
    if (!place) return refused_restore(rel, result);
    struct stat st{};
    if (::lstat(place->entry.c_str(), &st) != 0) {
      if (errno == ENOENT) return;
      throw FileError(errno, place->entry.string());
    }
    if (S_ISDIR(st.st_mode)) {
      logging::info("Kept '{}': a folder stands where the attempt created a file.", rel);
      return;
    }
    if (::unlink(place->entry.c_str()) != 0) throw FileError(errno, place->entry.string());
    logging::info("Removed '{}', which the attempt created.", rel);
    result.removed.push_back(rel);
  } catch (const std::exception& e) {
    logging::warning("Could not remove '{}', which the attempt created: {}", rel, error_text(e));
    result.failed.push_back(rel);
  }
}

// Removes a folder that the attempt made, when nothing is left in it.
void remove_made_folder(const fs::path& root, const std::string& rel) {
  const auto place = restore_place(root, rel);
  if (!place || !is_real_directory(place->entry)) return;
  if (::rmdir(place->entry.c_str()) == 0) {
    logging::info("Removed folder '{}', which the attempt made.", rel);
  } else if (errno != ENOTEMPTY && errno != EEXIST) {
    logging::warning("Could not remove folder '{}', which the attempt made: {}", rel,
                     FileError(errno, place->entry.string()).what());
  }
}

// Undoes what the layer's records say: links back, new files and their new folders gone.
void undo_records(const fs::path& root, const fs::path& layer, RevertResult& result) {
  const Records records = read_records(layer);
  for (const auto& [rel, text] : records.links) restore_link(root, rel, text, result);
  std::vector<std::string> folders;
  for (const auto& created : records.created) {
    remove_created(root, created.path, result);
    folders.insert(folders.end(), created.folders.begin(), created.folders.end());
  }
  // Deepest first, so a parent is empty once its children are gone.
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    const auto depth = [](const std::string& s) { return std::count(s.begin(), s.end(), '/'); };
    return depth(a) != depth(b) ? depth(a) > depth(b) : a > b;
  });
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto& folder : folders) remove_made_folder(root, folder);
}

// Marks the attempt's layer as the only place some originals are left.
void keep_layer(const std::shared_ptr<detail::Attempt>& attempt) {
  std::lock_guard lock(state_mutex);
  kept_layers.insert(attempt->layer);
}

// ---- what a layer or checkpoint holds ----

struct Held {
  std::string path;      // the project file, relative to the root
  fs::path copy;         // its saved copy; empty for a record
  std::string link_to;   // a removed link's text
  bool created = false;  // absent before
};

void held_copies(const fs::path& folder, const fs::path& dir, std::vector<Held>& out) {
  for (const auto& entry : entries_of(dir).value_or(std::vector<fs::path>{})) {
    if (is_real_directory(entry)) {
      if (!is_records_folder(folder, entry)) held_copies(folder, entry, out);
    } else if (fs::is_regular_file(fs::symlink_status(entry))) {
      out.push_back({entry.lexically_relative(folder).string(), entry, {}, false});
    }
  }
}

// Every file `folder` keeps a record of, sorted by path.
std::vector<Held> held_in(const fs::path& folder) {
  std::vector<Held> out;
  held_copies(folder, folder, out);
  const Records records = read_records(folder);
  for (const auto& [path, to] : records.links) out.push_back({path, {}, to, false});
  for (const auto& created : records.created) out.push_back({created.path, {}, {}, true});
  std::sort(out.begin(), out.end(), [](const Held& a, const Held& b) { return a.path < b.path; });
  return out;
}

// The same mode, time and content: a copy keeps all three. The time alone cannot tell, since
// a write within the clock's tick keeps it.
bool same_as_copy(const fs::path& file, const fs::path& copy) {
  struct stat a{}, b{};
  if (::lstat(file.c_str(), &a) != 0 || ::stat(copy.c_str(), &b) != 0) return false;
  if (!S_ISREG(a.st_mode) || a.st_size != b.st_size || a.st_mode != b.st_mode ||
      a.st_mtim.tv_sec != b.st_mtim.tv_sec || a.st_mtim.tv_nsec != b.st_mtim.tv_nsec)
    return false;
  UniqueFd x(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  UniqueFd y(::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (x.get() < 0 || y.get() < 0) return false;
  std::array<char, 1 << 16> p, q;
  while (true) {
    const ssize_t n = ::read(x.get(), p.data(), p.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    ssize_t got = 0;
    while (got < n) {
      const ssize_t m = ::read(y.get(), q.data() + got, static_cast<std::size_t>(n - got));
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += m;
    }
    if (n == 0) return true;
    if (!std::equal(p.begin(), p.begin() + n, q.begin())) return false;
  }
}

// (path, "changed", "created" or "removed") for each file the layer's attempt changed and that
// is not back as it was.
std::vector<std::pair<std::string, std::string>> left_changes(const fs::path& root,
                                                              const fs::path& layer) {
  std::vector<std::pair<std::string, std::string>> changes;
  for (const auto& held : held_in(layer)) {
    const fs::path now = root / held.path;
    if (held.created) {
      if (lexists(now)) changes.emplace_back(held.path, "created");
    } else if (!lexists(now)) {
      changes.emplace_back(held.path, "removed");
    } else if (!held.copy.empty() && !same_as_copy(now, held.copy)) {
      changes.emplace_back(held.path, "changed");
    }
  }
  return changes;
}

}  // namespace

// ---- attempts ----

AttemptScope::AttemptScope(const env::App& app, std::shared_ptr<detail::Attempt> attempt) noexcept
    : app_(&app), attempt_(std::move(attempt)) {}
AttemptScope::AttemptScope(AttemptScope&& other) noexcept
    : app_(other.app_), attempt_(std::move(other.attempt_)) {}
AttemptScope& AttemptScope::operator=(AttemptScope&& other) noexcept {
  if (this != &other) {
    end();
    app_ = other.app_;
    attempt_ = std::move(other.attempt_);
  }
  return *this;
}
AttemptScope::~AttemptScope() {
  end();
}

int AttemptScope::serial() const noexcept {
  return attempt_ ? attempt_->serial : 0;
}

void AttemptScope::end() noexcept {
  if (!attempt_) return;
  bool keep = false;
  {
    std::lock_guard lock(state_mutex);
    keep = kept_layers.contains(attempt_->layer);
  }
  try {
    if (attempt_->checkpoint_id && !keep) remove_tree(attempt_->layer, false);
  } catch (const std::exception& e) {
    logging::debug("Could not remove attempt layer '{}': {}", attempt_->layer.string(), e.what());
  }
  std::lock_guard lock(state_mutex);
  if (open_attempt == attempt_) open_attempt.reset();
  attempt_.reset();
}

void AttemptScope::interrupted() noexcept {
  if (!attempt_ || !attempt_->checkpoint_id) return;
  try {
    const fs::path& root = app_->project_root;
    const auto changes = left_changes(root, attempt_->layer);
    if (changes.empty()) return;
    const std::string& id = *attempt_->checkpoint_id;
    std::string text = "\nThe interrupted attempt changed these files and left them as they are:";
    bool earlier = false;
    for (const auto& [path, kind] : changes) {
      text += "\n  " + path + " (" + kind + ")";
      earlier = earlier || kind != "created";
    }
    if (earlier) {
      text += "\nTheir earlier versions are in " +
              (fs::path(std::string(env::VELKOR_DIR)) / std::string(CHECKPOINTS) / id).string() +
              "/ until velkor starts again.";
    }
    logging::info("Attempt {} was interrupted with {} changed file(s).", attempt_->serial,
                  changes.size());
    std::lock_guard lock(state_mutex);
    interrupt_report = std::move(text);
  } catch (const std::exception& e) {
    logging::error("Could not list what interrupted attempt {} changed: {}", attempt_->serial,
                   error_text(e));
  }
}

std::optional<std::string> take_interrupt_report() {
  std::lock_guard lock(state_mutex);
  return std::exchange(interrupt_report, std::nullopt);
}

AttemptScope begin_attempt(const env::App& app) {
  auto attempt = std::make_shared<detail::Attempt>();
  const std::string id = checkpoint_id_of_goal(app);
  fs::path ck_root;
  if (!id.empty()) ck_root = checkpoints_root(app.project_root);
  std::shared_ptr<detail::Attempt> replaced;
  {
    // Filled in before it is published: saves on worker threads read it.
    std::lock_guard lock(state_mutex);
    attempt->serial = ++last_serial;
    if (!id.empty()) {
      attempt->checkpoint_id = id;
      attempt->layer = ck_root / (id + ".attempt-" + std::to_string(attempt->serial));
    }
    replaced = std::exchange(open_attempt, attempt);
    interrupt_report.reset();
  }
  if (replaced) {
    logging::warning("Attempt {} was still open when attempt {} began.", replaced->serial,
                     attempt->serial);
  }
  if (attempt->checkpoint_id) {
    logging::info("Opened attempt {} for checkpoint_id '{}'.", attempt->serial, id);
  } else {
    logging::info("Opened attempt {} with no current checkpoint.", attempt->serial);
  }
  return AttemptScope(app, std::move(attempt));
}

// ---- creating a checkpoint, step by step ----

namespace {

struct CheckpointPlace {
  fs::path root;     // the project, or the working folder when there is none
  fs::path ck_root;  // the checkpoints folder inside it, made if missing
};

CheckpointPlace checkpoint_place(const fs::path& project_root) {
  CheckpointPlace place;
  place.root = project_root_or_cwd(project_root);
  place.ck_root = checkpoints_root(place.root);
  if (!checkpoints_root_is_inside(place.root, place.ck_root)) {
    throw RuntimeError("Checkpoints directory '" + place.ck_root.string() +
                       "' is not inside the project root.");
  }
  make_below(place.ck_root, place.ck_root);
  return place;
}

// An id from the clock that names no entry of `ck_root` yet; five tries, 10 ms apart.
std::string unused_checkpoint_id(const fs::path& ck_root) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string candidate = detail::format_checkpoint_id(now());
    if (!lexists(ck_root / candidate)) return candidate;
    pause(0.01);
  }
  throw RuntimeError("Could not generate a unique checkpoint id");
}

// An empty `temp_dir`, whatever an earlier failed run left there.
void make_empty_folder(const fs::path& temp_dir) {
  try {
    if (lexists(temp_dir)) remove_tree(temp_dir, true);
    if (::mkdir(temp_dir.c_str(), 0777) != 0) throw FileError(errno, temp_dir.string());
  } catch (const std::exception& e) {
    logging::error("Failed to create temporary checkpoint directory {}: {}", temp_dir.string(),
                   error_text(e));
    throw;
  }
}

// Copies each existing file of `paths` (relative to `root`) under `temp_dir`; a file that fails
// is logged and the rest still copied.
void copy_files_into(const fs::path& temp_dir, const fs::path& root,
                     const std::vector<std::string>& paths, const fs::path& staging,
                     const std::string& id) {
  for (const auto& path : paths) {
    const fs::path source = root / path;
    if (!is_regular(source)) {
      logging::info("Skipping checkpoint copy for '{}': source file does not exist.", path);
      continue;
    }
    try {
      const fs::path dest = temp_dir / path;
      make_below(temp_dir.parent_path(), dest.parent_path());
      copy_into_checkpoint(source, dest, staging);
    } catch (const std::exception& e) {
      logging::exception("Error copying file '{}' to checkpoint {}: {}", path, id, error_text(e));
    }
  }
}

// Renames the finished `temp_dir` to `final_dir`; on failure the temporary folder is removed and
// the rename's error thrown.
void publish_checkpoint(const fs::path& temp_dir, const fs::path& final_dir) {
  if (::rename(temp_dir.c_str(), final_dir.c_str()) == 0) return;
  const FileError failure(errno, temp_dir.string(), final_dir.string());
  logging::error("Failed to rename temporary checkpoint '{}' to '{}': {}", temp_dir.string(),
                 final_dir.string(), failure.what());
  if (lexists(temp_dir)) {
    try {
      remove_tree(temp_dir, true);
    } catch (const std::exception& e) {
      logging::error("Failed to clean up temporary checkpoint directory '{}': {}",
                     temp_dir.string(), error_text(e));
    }
  }
  throw failure;
}

}  // namespace

// ---- the four operations ----

std::string create_new_checkpoint(const env::App& app,
                                  const std::optional<std::vector<std::string>>& files_to_save) {
  // The record is taken once, before any folder exists: a record replaced meanwhile (the next goal)
  // is never written, and a missing one fails before anything is made.
  const auto record = env::require_issue(app);
  const std::vector<std::string> paths = files_to_save.value_or(std::vector<std::string>{});
  const CheckpointPlace place = checkpoint_place(app.project_root);
  const std::string id = unused_checkpoint_id(place.ck_root);
  {
    // Before anything is made, so that a clean-up running now leaves it alone.
    std::lock_guard lock(state_mutex);
    own_ids.insert(id);
  }

  const fs::path temp_dir = place.ck_root / (id + ".tmp");
  const fs::path final_dir = place.ck_root / id;
  make_empty_folder(temp_dir);
  copy_files_into(temp_dir, place.root, paths, place.ck_root / ".staging", id);
  publish_checkpoint(temp_dir, final_dir);
  {
    std::lock_guard lock(state_mutex);
    open_goal_checkpoints.emplace_back(record, id);
  }

  try {
    record->set_checkpoint_id(id);
  } catch (const std::exception& e) {
    logging::error("Failed to update app.issue['checkpoint_id'] to '{}': {}", id, error_text(e));
    throw;
  }
  logging::info("Created new checkpoint '{}' at '{}' (copied {} files).", id, final_dir.string(),
                paths.size());
  return id;
}

namespace {

// Keeps `prior` of `rel` (relative to the real root) in the current checkpoint and in the open
// attempt's layer. `shown` is the path as the log lines name it.
void save_prior_everywhere(const fs::path& root, const std::string& id, const std::string& rel,
                           const std::optional<Prior>& prior, std::string_view shown) {
  if (!prior) {
    logging::info("Skipping checkpoint for '{}': File does not exist.", shown);
    return;
  }
  const fs::path ck_root = checkpoints_root(root);
  if (!checkpoints_root_is_inside(root, ck_root)) {
    logging::warning(
        "Cannot create checkpoint for {}: checkpoints directory '{}' is not inside the project "
        "root.",
        shown, ck_root.string());
    return;
  }
  const fs::path staging = ck_root / ".staging";
  const bool is_new = prior->kind == Prior::Kind::ABSENT;

  const fs::path copy = ck_root / id / rel;
  try {
    if (save_prior(ck_root / id, rel, *prior, staging) == SaveOutcome::EXISTED) {
      logging::info("Checkpoint for '{}' already exists at '{}'. Skipping (checkpoint_id: {}).",
                    shown, copy.string(), id);
    } else if (is_new) {
      logging::info("Recorded '{}' as a new file in checkpoint (checkpoint_id: {}).", shown, id);
    } else {
      logging::info("Created checkpoint for '{}' at '{}' (checkpoint_id: {}).", shown,
                    copy.string(), id);
    }
  } catch (const std::exception& e) {
    logging::error("Error creating checkpoint for '{}' (checkpoint_id: {}): {}", shown, id,
                   error_text(e));
  }

  const auto attempt = current_attempt();
  if (!attempt || !attempt->checkpoint_id) return;
  const fs::path layer_copy = attempt->layer / rel;
  try {
    if (save_prior(attempt->layer, rel, *prior, staging) == SaveOutcome::COPIED) {
      if (is_new) {
        logging::info("Recorded '{}' as a new file of attempt {} (checkpoint_id: {}).", shown,
                      attempt->serial, *attempt->checkpoint_id);
      } else {
        logging::info("Saved attempt copy of '{}' at '{}' (attempt {}, checkpoint_id: {}).", shown,
                      layer_copy.string(), attempt->serial, *attempt->checkpoint_id);
      }
    }
  } catch (const std::exception& e) {
    logging::error("Error creating checkpoint for '{}' (checkpoint_id: {}): {}", shown,
                   *attempt->checkpoint_id, error_text(e));
  }
}

}  // namespace

void add_file_to_checkpoint(const env::App& app, std::string_view relative_filepath) {
  const std::string id = checkpoint_id_of_goal(app);
  if (id.empty()) {
    logging::warning("Cannot create checkpoint for {}: 'checkpoint_id' not found in app.issue.",
                     relative_filepath);
    return;
  }
  const fs::path& root = app.project_root;
  const auto place = confined(root, relative_filepath, env::protected_places());
  if (!place || place->is_protected) {
    if (!is_regular(root / relative_filepath)) {
      logging::info("Skipping checkpoint for '{}': File does not exist.", relative_filepath);
    } else if (!place) {
      logging::warning("Skipping checkpoint for '{}': path is outside the project root.",
                       relative_filepath);
    } else if (!place->protected_folder.empty()) {
      logging::warning("Skipping checkpoint for '{}': path is in velkor's own folder {}.",
                       relative_filepath, place->protected_folder.string());
    } else {
      logging::warning("Skipping checkpoint for '{}': path is under .git/ or .velkor/.",
                       relative_filepath);
    }
    return;
  }
  std::optional<Prior> prior;
  if (misc::spelling_error(*place, false) == 0)
    prior = prior_of(place->root, place->target, FileChange::EDIT);
  save_prior_everywhere(root, id, misc::relative_to_root(*place, place->target), prior,
                        relative_filepath);
}

void add_file_to_checkpoint(const env::App& app, const misc::ConfinedPath& place,
                            FileChange change) {
  const fs::path& at = change == FileChange::REMOVE ? place.entry : place.target;
  const std::string rel = misc::relative_to_root(place, at);
  const std::string id = checkpoint_id_of_goal(app);
  if (id.empty()) {
    logging::warning("Cannot create checkpoint for {}: 'checkpoint_id' not found in app.issue.",
                     rel);
    return;
  }
  // The resolver confines the place; the root itself is no file.
  if (place.is_protected || rel.empty() || rel == ".") {
    logging::warning("Skipping checkpoint for '{}': path is not a file of the project.", rel);
    return;
  }
  std::optional<Prior> prior;
  if (misc::spelling_error(place, change == FileChange::WRITE) == 0)
    prior = prior_of(place.root, at, change);
  save_prior_everywhere(app.project_root, id, rel, prior, rel);
}

namespace {

// The restore of one attempt's layer; a null attempt means none is open.
RevertResult revert_attempt(const env::App& app, const std::shared_ptr<detail::Attempt>& attempt) {
  RevertResult result;
  const std::string id = checkpoint_id_of_goal(app);
  const fs::path& root = app.project_root;
  if (id.empty()) {
    logging::warning("Cannot revert to checkpoint: 'checkpoint_id' not found in app.issue.");
    return result;
  }
  const fs::path ck_root = checkpoints_root(root);
  if (!checkpoints_root_is_inside(root, ck_root)) {
    logging::warning(
        "Cannot revert to checkpoint: checkpoints directory '{}' is not inside the project root.",
        ck_root.string());
    return result;
  }
  if (!attempt || !attempt->checkpoint_id) {
    logging::info("No attempt in progress for checkpoint_id '{}'. No reversion performed.", id);
    return result;
  }
  const std::string& attempt_id = *attempt->checkpoint_id;
  const fs::path& layer = attempt->layer;
  if (!is_real_directory(layer)) {
    logging::info(
        "No checkpoint directory found for checkpoint_id '{}' at '{}'. No reversion performed.",
        attempt_id, layer.string());
    return result;
  }
  logging::info("Reverting to checkpoint for checkpoint_id '{}' from '{}'", attempt_id,
                layer.string());
  restore_walk(root, layer, layer, result);
  try {
    undo_records(root, layer, result);
  } catch (const std::exception& e) {
    logging::warning("Could not read the records of '{}': {}", layer.string(), error_text(e));
    result.failed.push_back(records_folder(layer).lexically_relative(layer).string());
  }
  if (!result.failed.empty()) {
    keep_layer(attempt);
    logging::error(
        "Error during reversion to checkpoint for checkpoint_id '{}': {} file(s) could not be "
        "restored; their saved copies stay in '{}'.",
        attempt_id, result.failed.size(), layer.string());
    return result;
  }
  logging::info("Successfully reverted codebase to checkpoint for checkpoint_id '{}'.", attempt_id);
  return result;
}

}  // namespace

RevertResult revert_with_result(const env::App& app) {
  return revert_attempt(app, current_attempt());
}

RevertResult revert_without_attempt(const env::App& app) {
  return revert_attempt(app, nullptr);
}

RevertResult AttemptScope::revert() {
  return revert_attempt(*app_, attempt_);
}

void revert_to_checkpoint(const env::App& app) {
  (void)revert_with_result(app);
}

void mark_goal_ended(const fs::path& project_root,
                     const std::shared_ptr<env::GoalRecord>& record) noexcept {
  if (!record) return;
  try {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(state_mutex);
      auto& open = open_goal_checkpoints;
      for (auto it = open.begin(); it != open.end();) {
        const auto owner = it->first.lock();
        if (owner && owner != record) {
          ++it;
          continue;
        }
        // A goal whose record is gone has ended too.
        ids.push_back(it->second);
        it = open.erase(it);
      }
    }
    if (ids.empty()) return;
    const fs::path ck_root = checkpoints_root(project_root_or_cwd(project_root));
    for (const auto& id : ids) {
      const fs::path folder = ck_root / id;
      if (!is_real_directory(folder)) continue;
      const fs::path dir = records_folder(folder);
      make_below(ck_root, dir);
      const fs::path marker = dir / "ended";
      UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (fd.get() < 0) throw FileError(errno, marker.string());
      logging::info("Checkpoint '{}' belongs to a goal that has ended.", id);
    }
  } catch (const std::exception& e) {
    logging::error("Could not record that the goal's checkpoints ended: {}", error_text(e));
  }
}

// ---- the start-up clean-up ----

namespace {

bool is_checkpoint_id(std::string_view name) {
  static constexpr std::string_view shape = "dddd-dd-dd_dd.dd.dd.dd";
  if (name.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (shape[i] == 'd' ? !digit : name[i] != shape[i]) return false;
  }
  return true;
}

// One checkpoint of an earlier run with its layers.
struct Group {
  fs::path folder;  // <id>/, when it exists
  std::vector<fs::path> layers;
  std::vector<fs::path> rest;  // what goes whatever happens (a half-built <id>.tmp)
};

// What a kept group holds, for the user: the unfinished attempts' files when there are layers,
// else the files the stage saved. The temporaries their writes left beside them go.
void list_kept(const fs::path& root, const Group& group, std::vector<KeptFile>& out) {
  std::vector<fs::path> folders = group.layers;
  if (folders.empty()) folders.push_back(group.folder);
  std::sort(folders.begin(), folders.end());
  std::set<fs::path> cleaned;  // layers mostly hold the same files: one look beside each
  for (const auto& folder : folders) {
    bool ignored = false;
    for (const auto& held : held_in(folder)) {
      // A record the project shipped can name anything; only the project's own files are the
      // goal's, and nothing else is ever restored.
      const auto place = restore_place(root, held.path);
      if (!place) {
        logging::warning(
            "Ignoring the checkpoint record of '{}' in '{}': it is not a file of the "
            "project.",
            held.path, folder.string());
        ignored = true;
        continue;
      }
      // A write of the goal's cut short by a kill leaves the writer's temporary beside the file:
      // half a file that is no one's, which the project must not keep.
      if (const std::size_t removed =
              cleaned.insert(place->target).second ? misc::remove_writer_temps(place->target) : 0)
        logging::info("Removed {} unfinished write(s) of '{}'.", removed, held.path);
      KeptFile kept{held.path, {}, held.link_to, {}};
      if (!held.copy.empty()) kept.saved_at = held.copy.lexically_relative(root).generic_string();
      out.push_back(std::move(kept));
    }
    if (ignored) {
      KeptFile note;
      note.ignored_in = folder.lexically_relative(root).generic_string() + "/";
      out.push_back(std::move(note));
    }
  }
}

// The checkpoints of earlier runs by identifier; `loose` gets every other entry.
std::map<std::string, Group> groups_of(const fs::path& ck_root, const std::set<std::string>& own,
                                       std::vector<fs::path>& loose) {
  std::map<std::string, Group> groups;
  const bool in_use = std::any_of(own.begin(), own.end(), [&](const std::string& id) {
    return lexists(ck_root / id) || lexists(ck_root / (id + ".tmp"));
  });
  for (const auto& entry : entries_of(ck_root).value_or(std::vector<fs::path>{})) {
    const std::string name = entry.filename().string();
    const std::string id = name.substr(0, std::min<std::size_t>(name.size(), 22));
    const std::string suffix = name.substr(id.size());
    if (!is_checkpoint_id(id) || (!suffix.empty() && suffix[0] != '.')) {
      // This run's copies pass through the staging folder.
      if (!(name == ".staging" && in_use)) loose.push_back(entry);
      continue;
    }
    if (own.contains(id)) continue;
    Group& group = groups[id];
    if (suffix.empty() && is_real_directory(entry)) {
      group.folder = entry;
    } else if (suffix.starts_with(".attempt-") && is_real_directory(entry)) {
      group.layers.push_back(entry);
    } else {
      group.rest.push_back(entry);
    }
  }
  return groups;
}

}  // namespace

std::vector<KeptFile> cleanup_checkpoints_on_startup(const fs::path& project_root) noexcept {
  std::vector<KeptFile> kept;
  try {
    const fs::path root = project_root_or_cwd(project_root);
    const fs::path ck_root = checkpoints_root(root);
    if (!checkpoints_root_is_inside(root, ck_root)) {
      logging::warning("Skipping checkpoints cleanup: '{}' is not inside the project root.",
                       ck_root.string());
    } else {
      std::set<std::string> own;
      {
        std::lock_guard lock(state_mutex);
        own = own_ids;
      }
      std::vector<fs::path> loose;
      for (auto& [id, group] : groups_of(ck_root, own, loose)) {
        loose.insert(loose.end(), group.rest.begin(), group.rest.end());
        const bool ended = !group.folder.empty() && lexists(records_folder(group.folder) / "ended");
        std::vector<KeptFile> files;
        // A goal that never ended, or a layer left on disk (a crash mid-attempt, a failed
        // restore): the earlier versions may be all the user has.
        if (!group.layers.empty() || (!group.folder.empty() && !ended))
          list_kept(root, group, files);
        // The notes of ignored records are said whatever becomes of the group.
        std::vector<KeptFile> own_files;
        for (auto& file : files) (file.ignored_in.empty() ? own_files : kept).push_back(file);
        files = std::move(own_files);
        if (files.empty()) {
          if (!group.folder.empty()) loose.push_back(group.folder);
          loose.insert(loose.end(), group.layers.begin(), group.layers.end());
          continue;
        }
        logging::warning(
            "Keeping checkpoint '{}': it holds {} file(s) of a goal that did not "
            "finish or could not be undone.",
            id, files.size());
        kept.insert(kept.end(), files.begin(), files.end());
      }
      for (const auto& entry : loose) remove_tree(entry, false);
      // An empty root goes too; one that a checkpoint of this run has just made stays.
      ::rmdir(ck_root.c_str());
      const fs::path velkor_dir = ck_root.parent_path();
      const std::string prefix = std::string(CHECKPOINTS) + ".old-";
      for (const auto& entry : entries_of(velkor_dir).value_or(std::vector<fs::path>{})) {
        if (entry.filename().string().starts_with(prefix)) remove_tree(entry, false);
      }
    }
    logging::info("Completed checkpoints cleanup");
  } catch (const std::exception& e) {
    logging::exception("Unexpected error during checkpoint cleanup: {}", error_text(e));
  }
  return kept;
}

std::string kept_files_text(const std::vector<KeptFile>& all) {
  constexpr std::size_t SHOWN = 20;
  std::vector<KeptFile> kept;
  std::string text;
  for (const KeptFile& file : all) {
    if (file.ignored_in.empty()) {
      kept.push_back(file);
    } else {
      text +=
          "\nIgnored checkpoint records that name paths outside the project: " + file.ignored_in;
    }
  }
  if (kept.empty()) return text;
  text += "\nEarlier versions kept from a goal that did not finish or could not undo its changes:";
  for (std::size_t i = 0; i < kept.size() && i < SHOWN; ++i) {
    const KeptFile& file = kept[i];
    text += "\n  " + file.path + ": ";
    if (!file.saved_at.empty()) {
      text += file.saved_at;
    } else if (!file.link_to.empty()) {
      text += "was a link to '" + file.link_to + "'";
    } else {
      text += "created by the goal, no earlier version";
    }
  }
  const std::string where =
      (fs::path(std::string(env::VELKOR_DIR)) / std::string(CHECKPOINTS)).generic_string() + "/";
  if (kept.size() > SHOWN)
    text += "\n  ... and " + std::to_string(kept.size() - SHOWN) + " more in " + where;
  text += "\nThey stay in " + where + " until you delete them.";
  return text;
}

// ---- test hooks ----

namespace detail {

void set_clock(Clock clock) {
  std::lock_guard lock(state_mutex);
  clock_hook = std::move(clock);
}
void set_sleep(Sleep sleep) {
  std::lock_guard lock(state_mutex);
  sleep_hook = std::move(sleep);
}
void set_copy_hook(CopyHook hook) {
  std::lock_guard lock(state_mutex);
  copy_hook = std::move(hook);
}

std::string format_checkpoint_id(std::chrono::system_clock::time_point when) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H.%M.%S.", &local);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06ld", fraction);
  std::string id(buf, n);
  id += digits;
  id.resize(id.size() - 4);
  return id;
}

}  // namespace detail

}  // namespace velkor::checkpoints
