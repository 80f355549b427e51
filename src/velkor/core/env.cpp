// The project's folders and the application's registry.

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/misc/misc.hpp"
#include "platform/runtime/async.hpp"
#include "platform/runtime/errors.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/project_dirs.hpp"
#include "velkor/core/settings.hpp"

namespace velkor::env {

namespace {
// Registered and unregistered from any thread; read on the loop.
constinit std::atomic<App*> registered_app{nullptr};
}  // namespace

void make_dirs(std::string_view path) {
  const std::string full(path);
  struct stat st{};
  // The missing parents first, as os.makedirs: a parent that exists (whatever it is) is skipped,
  // so a file in the way fails at the next mkdir, naming that path.
  for (std::size_t slash = full.find('/', 1); slash != std::string::npos;
       slash = full.find('/', slash + 1)) {
    const std::string parent = full.substr(0, slash);
    if (parent.back() == '/' || ::stat(parent.c_str(), &st) == 0) continue;
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) {
      throw platform::runtime::FileError(errno, parent);
    }
  }
  if (::mkdir(full.c_str(), 0777) == 0) return;
  const int err = errno;
  if (err == EEXIST && ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw platform::runtime::FileError(err, full);
}

std::optional<platform::misc::NoLinkFolder> project_folder(bool create, std::string_view action,
                                                           const std::filesystem::path& root) {
  return platform::misc::NoLinkFolder::open(root.empty() ? std::filesystem::current_path() : root,
                                            VELKOR_DIR, create, action);
}

void register_app(App* app) noexcept {
  registered_app.store(app, std::memory_order_release);
}

std::shared_ptr<GoalRecord> require_issue(const App& app) {
  auto record = app.issue();
  require_issue(record);
  return record;
}

GoalRecord& require_issue(const std::shared_ptr<GoalRecord>& record) {
  if (!record) throw platform::runtime::RuntimeError("The application holds no goal record");
  return *record;
}

App& get_app(std::source_location where) {
  platform::runtime::assert_on_loop_thread(where);
  App* app = registered_app.load(std::memory_order_acquire);
  if (app == nullptr) throw platform::runtime::RuntimeError("No application is registered");
  return *app;
}

}  // namespace velkor::env
