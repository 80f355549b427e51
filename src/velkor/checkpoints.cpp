#include "velkor/checkpoints.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "velkor/env.hpp"

namespace velkor::checkpoints {

namespace fs = std::filesystem;
namespace logging = platform::runtime::logging;
namespace misc = platform::misc;
using platform::runtime::error_text;
using platform::runtime::FileError;
using platform::runtime::RuntimeError;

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
std::string checkpoint_id_of_goal() {
  try {
    auto record = env::get_app().issue();
    if (record) return record->checkpoint_id().value_or("");
  } catch (const std::exception& e) {
    logging::debug("No goal record: {}", e.what());
  }
  return "";
}

fs::path project_root_or_cwd() {
  const fs::path& root = env::get_app().project_root;
  return root.empty() ? fs::current_path() : root;
}

fs::path checkpoints_root(const fs::path& root) {
  return root / std::string(env::VELKOR_DIR) / std::string(CHECKPOINTS);
}

bool lexists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_real_directory(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The place `rel` leads to inside the project (links followed), or nullopt when the shared
// resolver refuses it.
std::optional<misc::ConfinedPath> confined(const fs::path& root, const fs::path& rel,
                                           std::vector<std::string> protected_names = {}) {
  try {
    return misc::resolve_confined(root, rel.string(), std::move(protected_names));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A project's own `.velkor` link must not make us write or delete elsewhere.
bool checkpoints_root_is_inside(const fs::path& root, const fs::path& ck_root) {
  if (lexists(ck_root) && !is_real_directory(ck_root)) return false;
  return confined(root, ck_root.lexically_relative(root)).has_value();
}

// ---- file copies ----

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw FileError(errno, source.string());
  struct stat st {};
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
  env::make_dirs(staging.string());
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
  struct stat st {};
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

// Removes every entry of `dir` except those named in `keep`, going on past errors.
void remove_all_but(const fs::path& dir, const std::set<fs::path>& keep) {
  for (const auto& child : entries_of(dir).value_or(std::vector<fs::path>{})) {
    if (!keep.contains(child)) remove_tree(child, false);
  }
}

// ---- saving ----

enum class SaveOutcome { COPIED, EXISTED };

SaveOutcome save_copy(const fs::path& source, const fs::path& dest, const fs::path& staging) {
  if (lexists(dest)) return SaveOutcome::EXISTED;
  env::make_dirs(dest.parent_path().string());
  return copy_into_checkpoint(source, dest, staging) ? SaveOutcome::COPIED : SaveOutcome::EXISTED;
}

// ---- restoring ----

// The place a restore may write `rel` to: links inside the project are followed, and the place
// must be inside the real project root and outside .git/ and .velkor/.
std::optional<fs::path> restore_target(const fs::path& root, const fs::path& rel) {
  const auto place = confined(root, rel, {".git", std::string(env::VELKOR_DIR)});
  if (!place || place->is_protected || place->target == fs::canonical(root)) return std::nullopt;
  return place->target;
}

// Restores one saved file; a failure is logged and recorded, never raised.
void restore_entry(const fs::path& root, const fs::path& saved, const fs::path& rel,
                   RevertResult& result) {
  try {
    const auto target = restore_target(root, rel);
    if (!target) {
      logging::warning(
          "Skipping restore of '{}': its target is outside the project or under .git/ or .velkor/.",
          rel.string());
      result.failed.push_back(rel.string());
      return;
    }
    env::make_dirs(target->parent_path().string());
    restore_file(saved, *target);
    logging::info("Restored '{}' from checkpoint.", rel.string());
    result.restored.push_back(rel.string());
  } catch (const std::exception& e) {
    logging::warning("Could not restore '{}' from checkpoint: {}", rel.string(), error_text(e));
    result.failed.push_back(rel.string());
  }
}

// Restores every regular file below `dir` (links and other entries skipped), in directory order.
// A folder of the layer that cannot be read counts as failed, with everything in it.
void restore_walk(const fs::path& root, const fs::path& layer, const fs::path& dir,
                  RevertResult& result) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) {
      restore_walk(root, layer, it->path(), result);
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

// Marks the attempt's layer as the only place some originals are left.
void keep_layer(const std::shared_ptr<detail::Attempt>& attempt) {
  std::lock_guard lock(state_mutex);
  kept_layers.insert(attempt->layer);
}

}  // namespace

// ---- attempts ----

AttemptScope::AttemptScope(std::shared_ptr<detail::Attempt> attempt) noexcept
    : attempt_(std::move(attempt)) {}
AttemptScope::AttemptScope(AttemptScope&& other) noexcept : attempt_(std::move(other.attempt_)) {}
AttemptScope& AttemptScope::operator=(AttemptScope&& other) noexcept {
  if (this != &other) {
    end();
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

AttemptScope begin_attempt() {
  auto attempt = std::make_shared<detail::Attempt>();
  const std::string id = checkpoint_id_of_goal();
  fs::path ck_root;
  if (!id.empty()) ck_root = checkpoints_root(env::get_app().project_root);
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
  return AttemptScope(std::move(attempt));
}

// ---- creating a checkpoint, step by step ----

namespace {

struct CheckpointPlace {
  fs::path root;     // the project, or the working folder when there is none
  fs::path ck_root;  // the checkpoints folder inside it, made if missing
};

CheckpointPlace checkpoint_place() {
  CheckpointPlace place;
  try {
    place.root = project_root_or_cwd();
  } catch (const std::exception&) {
    place.root = fs::current_path();
  }
  place.ck_root = checkpoints_root(place.root);
  if (!checkpoints_root_is_inside(place.root, place.ck_root)) {
    throw RuntimeError("Checkpoints directory '" + place.ck_root.string() +
                       "' is not inside the project root.");
  }
  env::make_dirs(place.ck_root.string());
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
      env::make_dirs(dest.parent_path().string());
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

std::string create_new_checkpoint(const std::optional<std::vector<std::string>>& files_to_save) {
  // The record is taken once, before any folder exists: a record replaced meanwhile (the next goal)
  // is never written, and a missing one fails before anything is made.
  const auto record = env::require_issue(env::get_app());
  const std::vector<std::string> paths = files_to_save.value_or(std::vector<std::string>{});
  const CheckpointPlace place = checkpoint_place();
  const std::string id = unused_checkpoint_id(place.ck_root);

  const fs::path temp_dir = place.ck_root / (id + ".tmp");
  const fs::path final_dir = place.ck_root / id;
  make_empty_folder(temp_dir);
  copy_files_into(temp_dir, place.root, paths, place.ck_root / ".staging", id);
  publish_checkpoint(temp_dir, final_dir);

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

void add_file_to_checkpoint(std::string_view relative_filepath) {
  auto& app = env::get_app();
  const std::string id = checkpoint_id_of_goal();
  if (id.empty()) {
    logging::warning("Cannot create checkpoint for {}: 'checkpoint_id' not found in app.issue.",
                     relative_filepath);
    return;
  }
  const fs::path& root = app.project_root;
  const fs::path rel(relative_filepath);
  const fs::path source = root / rel;
  if (!is_regular(source)) {
    logging::info("Skipping checkpoint for '{}': File does not exist.", relative_filepath);
    return;
  }
  const fs::path normal = rel.lexically_normal();
  bool outside = rel.is_absolute() || normal.empty() || *normal.begin() == "..";
  if (!outside) outside = !confined(root, rel).has_value();
  if (outside) {
    logging::warning("Skipping checkpoint for '{}': path is outside the project root.",
                     relative_filepath);
    return;
  }
  const fs::path ck_root = checkpoints_root(root);
  if (!checkpoints_root_is_inside(root, ck_root)) {
    logging::warning(
        "Cannot create checkpoint for {}: checkpoints directory '{}' is not inside the project "
        "root.",
        relative_filepath, ck_root.string());
    return;
  }
  const fs::path staging = ck_root / ".staging";

  const fs::path copy = ck_root / id / normal;
  try {
    if (save_copy(source, copy, staging) == SaveOutcome::COPIED) {
      logging::info("Created checkpoint for '{}' at '{}' (checkpoint_id: {}).", relative_filepath,
                    copy.string(), id);
    } else {
      logging::info("Checkpoint for '{}' already exists at '{}'. Skipping (checkpoint_id: {}).",
                    relative_filepath, copy.string(), id);
    }
  } catch (const std::exception& e) {
    logging::error("Error creating checkpoint for '{}' (checkpoint_id: {}): {}", relative_filepath,
                   id, error_text(e));
  }

  const auto attempt = current_attempt();
  if (!attempt || !attempt->checkpoint_id) return;
  const fs::path layer_copy = attempt->layer / normal;
  try {
    if (save_copy(source, layer_copy, staging) == SaveOutcome::COPIED) {
      logging::info("Saved attempt copy of '{}' at '{}' (attempt {}, checkpoint_id: {}).",
                    relative_filepath, layer_copy.string(), attempt->serial,
                    *attempt->checkpoint_id);
    }
  } catch (const std::exception& e) {
    logging::error("Error creating checkpoint for '{}' (checkpoint_id: {}): {}", relative_filepath,
                   *attempt->checkpoint_id, error_text(e));
  }
}

namespace {

// The restore of one attempt's layer; a null attempt means none is open.
RevertResult revert_attempt(const std::shared_ptr<detail::Attempt>& attempt) {
  RevertResult result;
  auto& app = env::get_app();
  const std::string id = checkpoint_id_of_goal();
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

RevertResult revert_with_result() {
  return revert_attempt(current_attempt());
}

RevertResult revert_without_attempt() {
  return revert_attempt(nullptr);
}

RevertResult AttemptScope::revert() {
  return revert_attempt(attempt_);
}

void revert_to_checkpoint() {
  (void)revert_with_result();
}

void cleanup_checkpoints_on_startup() noexcept {
  try {
    fs::path root;
    try {
      root = project_root_or_cwd();
    } catch (const RuntimeError&) {
      root = fs::current_path();
    }
    const fs::path ck_root = checkpoints_root(root);
    if (!checkpoints_root_is_inside(root, ck_root)) {
      logging::warning("Skipping checkpoints cleanup: '{}' is not inside the project root.",
                       ck_root.string());
    } else {
      // Renamed first, so a new checkpoint can be made at once while the old tree goes.
      const fs::path velkor_dir = ck_root.parent_path();
      const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      const fs::path old = velkor_dir / (std::string(CHECKPOINTS) + ".old-" +
                                         std::to_string(::getpid()) + "-" + std::to_string(stamp));
      std::set<fs::path> keep;
      {
        std::lock_guard lock(state_mutex);
        keep = kept_layers;
      }
      if (!keep.empty()) {
        remove_all_but(ck_root, keep);
      } else if (::rename(ck_root.c_str(), old.c_str()) != 0) {
        remove_tree(ck_root, false);
      }
      const std::string prefix = std::string(CHECKPOINTS) + ".old-";
      for (const auto& entry : entries_of(velkor_dir).value_or(std::vector<fs::path>{})) {
        if (entry.filename().string().starts_with(prefix)) remove_tree(entry, false);
      }
    }
    logging::info("Completed checkpoints cleanup");
  } catch (const std::exception& e) {
    logging::exception("Unexpected error during checkpoint cleanup: {}", error_text(e));
  }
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
