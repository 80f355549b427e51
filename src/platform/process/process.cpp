#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/unique_fd.hpp"
#include "platform/text/text.hpp"

extern char** environ;

namespace velkor::platform::process {

namespace asio = boost::asio;
namespace rt = runtime;
using runtime::UniqueFd;

namespace {

std::string os_message(int errnum) {
  return "[Errno " + std::to_string(errnum) + "] " + rt::errno_text(errnum);
}

// When our own 0, 1 or 2 is closed a new descriptor can land there, and the child's dup2 onto
// 0-2 would then overwrite one stream with another; keep every descriptor we pass at 3 or above.
UniqueFd checked_fd(int fd) {
  if (fd < 0) throw rt::RuntimeError(os_message(errno));
  UniqueFd owned(fd);
  if (fd >= 3) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw rt::RuntimeError(os_message(errno));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read, write;
};

Pipe make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw rt::RuntimeError(os_message(errno));
  UniqueFd r(p[0]), w(p[1]);
  Pipe out;
  out.read = checked_fd(r.release());
  out.write = checked_fd(w.release());
  return out;
}

void check_no_nul(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) throw rt::ValueError("embedded null byte");
}

// Everything the child needs, prepared before it is started.
struct ExecPlan {
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;  // empty: inherit environ as it is
  std::vector<std::string> candidates;
  std::optional<std::string> cwd;
};

bool env_key_is(const std::string& entry, std::string_view key) {
  return entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 &&
         entry[key.size()] == '=';
}

void check_env_entry(const std::string& key, const std::string& value) {
  check_no_nul(key);
  check_no_nul(value);
  if (key.empty() || key.find('=') != std::string::npos) {
    throw rt::ValueError("illegal environment variable name");
  }
}

ExecPlan make_plan(std::vector<std::string> argv, const RunOptions& o) {
  if (argv.empty()) throw rt::ValueError("args must not be empty");
  for (const auto& a : argv) check_no_nul(a);
  if (o.cwd) check_no_nul(*o.cwd);
  if (o.timeout && !(std::isfinite(*o.timeout) && *o.timeout > 0)) {
    throw rt::ValueError("timeout must be a positive number of seconds");
  }
  ExecPlan p;
  p.argv_storage = std::move(argv);
  for (auto& a : p.argv_storage) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  p.cwd = o.cwd;

  bool custom_env = o.env.has_value() || !o.env_extra.empty();
  if (o.env) {
    for (const auto& [k, v] : *o.env) {
      check_env_entry(k, v);
      p.env_storage.push_back(k + "=" + v);
    }
  } else if (custom_env) {
    for (char** e = environ; e && *e; ++e) p.env_storage.emplace_back(*e);
  }
  for (const auto& [k, v] : o.env_extra) {
    check_env_entry(k, v);
    auto it = std::find_if(p.env_storage.begin(), p.env_storage.end(),
                           [&](const std::string& e) { return env_key_is(e, k); });
    if (it != p.env_storage.end()) {
      *it = k + "=" + v;
    } else {
      p.env_storage.push_back(k + "=" + v);
    }
  }
  if (custom_env) {
    for (auto& e : p.env_storage) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
  }

  // The program is searched in the PATH the child will see, like execvp; "/bin:/usr/bin" when
  // it has none.
  const std::string& name = p.argv_storage.front();
  if (name.find('/') != std::string::npos) {
    p.candidates.push_back(name);
  } else if (!name.empty()) {
    std::string path = "/bin:/usr/bin";
    if (custom_env) {
      for (const auto& e : p.env_storage) {
        if (env_key_is(e, "PATH")) path = e.substr(5);
      }
    } else if (const char* env_path = ::getenv("PATH")) {
      path = env_path;
    }
    std::size_t start = 0;
    while (true) {
      std::size_t colon = path.find(':', start);
      std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
      p.candidates.push_back(dir.empty() ? name : dir + "/" + name);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return p;
}

// The start-up settings of posix_spawn, released on every path.
struct SpawnSettings {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSettings() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

// posix_spawn reports a failed chdir and a failed exec alike; checking the directory first lets
// the error name the path that is wrong.
void check_directory(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) throw rt::FileError(errno, dir);
  if (!S_ISDIR(st.st_mode)) throw rt::FileError(ENOTDIR, dir);
  if (::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0) throw rt::FileError(errno, dir);
}

// posix_spawn (a vfork-style clone) rather than fork: copying our address space for a child that
// execs at once would cost more than running it. It returns once the child has exec'd, with the
// exec's error if it failed.
pid_t spawn_process(const ExecPlan& p, int in_fd, int out_fd, int err_fd) {
  if (p.cwd) check_directory(*p.cwd);
  SpawnSettings s;
  sigset_t none, defaults;
  ::sigemptyset(&none);
  // Ignored signals stay ignored across exec; the child gets the defaults a shell would give it.
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigaddset(&defaults, SIGXFSZ);
  ::posix_spawnattr_setsigmask(&s.attr, &none);
  ::posix_spawnattr_setsigdefault(&s.attr, &defaults);
  // A session of its own makes it the leader of a new process group that we can kill as a whole.
  ::posix_spawnattr_setflags(&s.attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawn_file_actions_adddup2(&s.actions, in_fd, 0);
  ::posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1);
  ::posix_spawn_file_actions_adddup2(&s.actions, err_fd, 2);
  if (p.cwd) ::posix_spawn_file_actions_addchdir_np(&s.actions, p.cwd->c_str());
  // Descriptors some library opened without O_CLOEXEC must not reach the program either.
  ::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  char** envp = p.envp.empty() ? environ : const_cast<char**>(p.envp.data());
  // Like execvp: a missing entry tries the next one; the first other error is what we report.
  int errnum = ENOENT;
  bool kept = false;
  for (const auto& c : p.candidates) {
    struct stat st{};
    int rc = 0;
    if (::stat(c.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      rc = errno;
    } else {
      pid_t pid = -1;
      rc = ::posix_spawn(&pid, c.c_str(), &s.actions, &s.attr, p.argv.data(), envp);
      if (rc == 0) return pid;
    }
    if (!kept) errnum = rc;
    if (rc != ENOENT && rc != ENOTDIR) kept = true;
  }
  throw rt::FileError(errnum, p.argv_storage.front());
}

// The live groups: one slot per started child, cleared just before it is reaped, so a group id
// found here still belongs to our child. Lock-free, because exit hooks and signal handlers read it
// at any moment; chunks are added as needed and kept for the program's life.
static_assert(std::atomic<pid_t>::is_always_lock_free);
struct GroupChunk {
  std::array<std::atomic<pid_t>, 64> slots{};
  std::atomic<GroupChunk*> next{nullptr};
};
GroupChunk g_groups;

constexpr int TERMINATING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_previous[NSIG];

void on_fatal_signal(int sig, siginfo_t* info, void* ctx) {
  const int saved_errno = errno;
  kill_all_running();
  errno = saved_errno;
  runtime::chain_signal(sig, info, ctx, g_previous[sig]);
}

void install_exit_hooks() {
  std::atexit([] { kill_all_running(); });
  auto install = [](int sig) {
    struct sigaction sa{};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &g_previous[sig]);
  };
  // A terminating signal that someone handles is theirs to turn into a quit (which calls
  // kill_all_running); one that is ignored does not end the program.
  for (int sig : TERMINATING_SIGNALS) {
    struct sigaction current{};
    if (::sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_DFL) {
      install(sig);
    }
  }
  for (int sig : FAULT_SIGNALS) {
    struct sigaction current{};
    if (::sigaction(sig, nullptr, &current) == 0 &&
        ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_IGN)) {
      install(sig);
    }
  }
}

std::atomic<pid_t>* register_group(pid_t pid) {
  static std::once_flag hooks;
  std::call_once(hooks, install_exit_hooks);
  GroupChunk* chunk = &g_groups;
  while (true) {
    for (auto& slot : chunk->slots) {
      pid_t expected = 0;
      if (slot.compare_exchange_strong(expected, pid)) return &slot;
    }
    GroupChunk* next = chunk->next.load();
    if (next == nullptr) {
      auto fresh = std::make_unique<GroupChunk>();
      if (chunk->next.compare_exchange_strong(next, fresh.get())) next = fresh.release();
    }
    chunk = next;
  }
}

using Descriptor = asio::posix::stream_descriptor;

struct Stream {
  std::optional<Descriptor> sd;
  std::string data;
  bool truncated = false;
  std::array<char, 64 * 1024> buf;
};

// One running child and the I/O around it. All members are touched on the loop thread only.
class Child : public std::enable_shared_from_this<Child> {
 public:
  Child(asio::any_io_executor ex, std::size_t max_output)
      : ex_(std::move(ex)), timer_(ex_), grace_timer_(ex_), max_output_(max_output) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    // Only when the run was abandoned without finishing (its loop destroyed): still leave no
    // process and no zombie behind.
    if (pid_ > 0 && !reaped_) {
      signal_group(SIGKILL);
      forget_group();
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  void spawn(const ExecPlan& plan, RunOptions& o) {
    Pipe in;
    UniqueFd in_read;
    if (o.input) {
      in = make_pipe();
      in_read = std::move(in.read);
    } else {
      in_read = checked_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    Pipe out = make_pipe();
    Pipe err;
    if (!o.merge_stderr) err = make_pipe();
    int err_target = o.merge_stderr ? out.write.get() : err.write.get();

    pid_ = spawn_process(plan, in_read.get(), out.write.get(), err_target);
    slot_ = register_group(pid_);
    // Our copies of the child's ends go now, or end of file would never come.
    in_read.reset();
    out.write.reset();
    err.write.reset();

    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (pidfd.get() < 0) throw rt::RuntimeError("cannot watch the child: " + os_message(errno));
    pidfd_.emplace(ex_, pidfd.release());
    out_.sd.emplace(ex_, out.read.release());
    if (!o.merge_stderr) err_.sd.emplace(ex_, err.read.release());
    if (o.input) {
      input_ = std::move(*o.input);
      stdin_.emplace(ex_, in.write.release());
    }
  }

  void start(std::optional<double> timeout, std::shared_ptr<rt::detail::Waiter> waiter) {
    waiter_ = std::move(waiter);
    auto self = shared_from_this();
    if (stdin_) {
      if (input_.empty()) {
        stdin_.reset();
      } else {
        asio::async_write(
            *stdin_, asio::buffer(input_), [self](boost::system::error_code ec, std::size_t) {
              // A child that stops reading (or is gone) gets no more; that is no
              // error of the run.
              if (ec && ec != asio::error::broken_pipe && ec != asio::error::operation_aborted) {
                self->note_error(ec);
              }
              self->stdin_.reset();
              self->check_done();
            });
      }
    }
    read_more(out_);
    if (err_.sd) read_more(err_);
    wait_exit();
    if (timeout) {
      timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::min(*timeout, 9.0e9))));
      timer_.async_wait([self](boost::system::error_code ec) {
        if (ec || self->finished_) return;
        self->timed_out_ = true;
        self->stop();
      });
    }
  }

  // Stops the whole group: SIGTERM, and SIGKILL when the grace is over or the child has ended
  // (whichever comes first). The run ends once the child is gone.
  void stop() {
    if (finished_ || stop_sent_) return;
    stop_sent_ = true;
    signal_group(SIGTERM);
    auto self = shared_from_this();
    grace_timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(STOP_GRACE_SECONDS)));
    grace_timer_.async_wait([self](boost::system::error_code ec) {
      if (ec || self->finished_) return;
      self->kill_now();
    });
  }

  bool finished() const noexcept { return finished_; }
  void set_waiter(std::shared_ptr<rt::detail::Waiter> w) { waiter_ = std::move(w); }

  RunResult result(std::vector<std::string> argv) {
    if (io_error_) throw rt::RuntimeError("reading from the child failed: " + io_error_.message());
    RunResult r;
    r.argv = std::move(argv);
    r.stdout_text = take_text(out_.data);
    r.stderr_text = take_text(err_.data);
    r.stdout_truncated = out_.truncated;
    r.stderr_truncated = err_.truncated;
    r.timed_out = timed_out_;
    if (!timed_out_) r.returncode = returncode_;
    return r;
  }

 private:
  void kill_now() {
    if (finished_ || killed_) return;
    killed_ = true;
    signal_group(SIGKILL);
    if (exited_) stop_streams();
    check_done();
  }

  void signal_group(int sig) {
    // The child has not been reaped yet, so its pid (and with it the group id) cannot have been
    // reused by another process.
    if (pid_ > 0) ::kill(-pid_, sig);
  }

  // Before the reap: from then on the group id may belong to someone else.
  void forget_group() {
    if (slot_ != nullptr) slot_->store(0);
    slot_ = nullptr;
  }

  // Moved out when already valid: a capture can be many megabytes, and a copy doubles the peak.
  static std::string take_text(std::string& bytes) {
    if (text::is_valid_utf8(bytes)) return std::move(bytes);
    return text::repair_utf8(bytes);
  }

  void note_error(boost::system::error_code ec) {
    if (!io_error_) io_error_ = ec;
  }

  void keep(Stream& s, std::size_t n) {
    std::size_t room = max_output_ > s.data.size() ? max_output_ - s.data.size() : 0;
    if (n > room) {
      s.truncated = true;
      n = room;
    }
    if (s.data.size() + n > s.data.capacity()) {
      // Doubling, but never past the cap plus room for a caller's short suffix (a truncation
      // marker): a full capture then costs one buffer, not a doubled one.
      constexpr std::size_t suffix_room = 256;
      std::size_t want = std::max(2 * s.data.capacity(), s.data.size() + n);
      if (want >= max_output_) want = std::max(max_output_ + suffix_room, s.data.size() + n);
      s.data.reserve(want);
    }
    s.data.append(s.buf.data(), n);
  }

  void read_more(Stream& s) {
    auto self = shared_from_this();
    s.sd->async_read_some(
        asio::buffer(s.buf), [self, &s](boost::system::error_code ec, std::size_t n) {
          self->keep(s, n);
          if (!ec && !self->stopping_) {
            self->read_more(s);
            return;
          }
          if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted)
            self->note_error(ec);
          if (self->stopping_ && ec != asio::error::eof) self->drain(s);
          s.sd.reset();
          self->check_done();
        });
  }

  // After a kill, what is already in the pipe is kept; a process that left the group may hold
  // the pipe open, so we do not wait for end of file, and read at most what a full pipe holds.
  void drain(Stream& s) {
    boost::system::error_code ec;
    s.sd->non_blocking(true, ec);
    for (int i = 0; i < 16 && !ec; ++i) {
      std::size_t n = s.sd->read_some(asio::buffer(s.buf), ec);
      keep(s, n);
    }
  }

  void stop_streams() {
    if (stopping_) return;
    stopping_ = true;
    // Pending operations complete with operation_aborted (or their result) and then close.
    if (out_.sd) out_.sd->cancel();
    if (err_.sd) err_.sd->cancel();
    if (stdin_) stdin_->cancel();
  }

  void wait_exit() {
    auto self = shared_from_this();
    pidfd_->async_wait(Descriptor::wait_read, [self](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      siginfo_t info{};
      // WNOWAIT leaves the zombie in place so the group id stays ours until the run ends.
      int rc = ::waitid(P_PID, static_cast<id_t>(self->pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      if (rc == 0 && info.si_pid == 0) {
        self->wait_exit();
        return;
      }
      self->exited_ = true;
      if (rc == 0) {
        self->returncode_ = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
      }
      self->pidfd_.reset();
      if (self->killed_) self->stop_streams();
      self->check_done();
    });
  }

  void check_done() {
    if (finished_ || !exited_ || out_.sd || err_.sd || stdin_) return;
    // A stopped child that ended within its grace may leave members that closed their output.
    if (stop_sent_ && !killed_) {
      killed_ = true;
      signal_group(SIGKILL);
    }
    forget_group();
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    finished_ = true;
    timer_.cancel();
    grace_timer_.cancel();
    if (waiter_) waiter_->wake();
  }

  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  asio::steady_timer grace_timer_;
  std::size_t max_output_;
  pid_t pid_ = -1;
  std::atomic<pid_t>* slot_ = nullptr;
  std::optional<Descriptor> pidfd_, stdin_;
  Stream out_, err_;
  std::string input_;
  bool exited_ = false;
  bool reaped_ = false;
  bool stop_sent_ = false;
  bool killed_ = false;
  bool timed_out_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  std::optional<int> returncode_;
  boost::system::error_code io_error_;
  std::shared_ptr<rt::detail::Waiter> waiter_;
};

rt::Async<RunResult> run_plan(std::vector<std::string> argv, RunOptions options) {
  ExecPlan plan = make_plan(argv, options);
  co_await rt::detail::check_cancelled();
  ignore_sigpipe();
  auto child = std::make_shared<Child>(co_await asio::this_coro::executor, options.max_output);
  child->spawn(plan, options);

  std::weak_ptr<Child> weak = child;
  auto waiter = std::make_shared<rt::detail::Waiter>();
  waiter->on_cancel = [weak] {
    if (auto c = weak.lock()) c->stop();
  };
  child->start(options.timeout, waiter);
  bool cancelled = false;
  try {
    co_await rt::detail::wait_on(waiter);
  } catch (const rt::Cancelled&) {
    cancelled = true;
  }
  if (cancelled) {
    // The group is being stopped; the caller sees Cancelled only once the child is reaped. A second
    // cancellation meanwhile changes nothing.
    while (!child->finished()) {
      auto again = std::make_shared<rt::detail::Waiter>();
      child->set_waiter(again);
      try {
        co_await rt::detail::wait_on(again);
      } catch (const rt::Cancelled&) {
      }
    }
    throw rt::Cancelled{};
  }
  co_return child->result(std::move(argv));
}

}  // namespace

void ignore_sigpipe() {
  static const bool done = [] {
    struct sigaction old{};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ign{};
      ign.sa_handler = SIG_IGN;
      ::sigemptyset(&ign.sa_mask);
      ::sigaction(SIGPIPE, &ign, nullptr);
    }
    return true;
  }();
  (void)done;
}

void kill_all_running() noexcept {
  for (GroupChunk* chunk = &g_groups; chunk != nullptr; chunk = chunk->next.load()) {
    for (auto& slot : chunk->slots) {
      const pid_t pid = slot.load();
      if (pid > 0) ::kill(-pid, SIGKILL);
    }
  }
}

int run_detached(std::vector<std::string> argv) {
  const ExecPlan plan = make_plan(std::move(argv), {});
  UniqueFd in = checked_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd out = checked_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const pid_t pid = spawn_process(plan, in.get(), out.get(), out.get());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw rt::RuntimeError(os_message(errno));
  }
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

rt::Async<RunResult> run(std::vector<std::string> argv, RunOptions options) {
  return run_plan(std::move(argv), std::move(options));
}

rt::Async<RunResult> run_shell(std::string command_line, RunOptions options) {
  std::vector<std::string> argv{"/bin/sh", "-c", std::move(command_line)};
  return run_plan(std::move(argv), std::move(options));
}

std::size_t shell_line_limit(const RunOptions& options) {
  const ExecPlan plan = make_plan({"/bin/sh", "-c", ""}, options);
  // Each text with its NUL and a pointer to it, the program's path copied beside them, and the
  // NULL that ends each list.
  std::size_t used = plan.argv_storage.front().size() + 1;
  std::size_t texts = plan.argv_storage.size();
  for (const std::string& a : plan.argv_storage) used += a.size() + 1;
  if (plan.envp.empty()) {
    for (char** e = environ; e && *e; ++e, ++texts) used += std::strlen(*e) + 1;
  } else {
    for (const std::string& e : plan.env_storage) used += e.size() + 1;
    texts += plan.env_storage.size();
  }
  used += (texts + 2) * sizeof(char*);
#if defined(__linux__)
  // The kernel's own bounds (fs/exec.c): MAX_ARG_STRLEN for one text, and for all of them a
  // quarter of the stack's soft limit, no less than ARG_MAX and no more than three quarters of
  // the default 8 MiB stack.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t one_argument = 32 * page - 1;
  std::size_t all = (std::size_t{8} << 20) / 4 * 3;
  struct rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
    all = std::min(all, static_cast<std::size_t>(stack.rlim_cur) / 4);
  all = std::max<std::size_t>(all, 131072);
#else
  const std::size_t one_argument = static_cast<std::size_t>(-1);
  const long arg_max = ::sysconf(_SC_ARG_MAX);
  const std::size_t all = arg_max > 0 ? static_cast<std::size_t>(arg_max) : 131072;
#endif
  if (used >= all) return 0;
  return std::min(one_argument, all - used);
}

}  // namespace velkor::platform::process
