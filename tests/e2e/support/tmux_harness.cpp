/*
 * Drives a program in a private tmux server and reads back what its screen shows. Calls to tmux
 * are child processes started through run_command, and after start they go through tmux(), which
 * adds the session's socket and turns a failure into an exception. The constructor makes the
 * directory and socket path, start must come before keys, captures or formats, and the destructor
 * kills the server before it deletes the directory. Waiting is polling: wait_for repeats a
 * predicate, usually over capture or exit_status, until it holds or time runs out.
 */
#include "tmux_harness.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velkor::e2e {

// The child gets the pipe as standard output and /dev/null as standard input, while standard error
// stays the caller's and is not in the result. A program that cannot be executed shows up as
// status 127, not as an exception.
CommandResult run_command(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec drops both pipe ends in the new program; the copy dup2 makes on descriptor 1
  // lacks the flag and survives.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(fds[1], 1);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Without this close the parent would itself hold a write end, and the read loop would never see
  // end of file.
  close(fds[1]);
  CommandResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int st = 0;
  // Waiting comes after reading to the end, since a child with more output than the pipe holds
  // would block in its write and never exit.
  waitpid(pid, &st, 0);
  // Exit code 3 gives 3; death by signal 9 gives 128 + 9 = 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

TmuxSession::TmuxSession() {
  if (run_command({"tmux", "-V"}).status != 0)
    throw std::runtime_error(
        "tmux is not installed: the end-to-end tests need tmux (deps/debian-packages.txt)");
  // mkdtemp replaces the six X characters in this string in place, so the string then names the
  // new directory.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velkor-e2e-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  socket_ = (dir_ / "sock").string();
}

TmuxSession::~TmuxSession() {
  if (started_) run_command({"tmux", "-S", socket_, "kill-server"});
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TmuxSession::tmux(std::vector<std::string> args) {
  args.insert(args.begin(), {"tmux", "-S", socket_});
  auto r = run_command(args);
  if (r.status != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += a + " ";
    throw std::runtime_error("tmux failed (" + std::to_string(r.status) + "): " + cmd);
  }
  return r.out;
}

void TmuxSession::start(const std::vector<std::string>& argv, const StartOptions& o) {
  // Options first, in the same invocation, so they hold before the program runs.
  std::vector<std::string> args = {"tmux",
                                   "-S",
                                   socket_,
                                   "-f",
                                   "/dev/null",
                                   "-u",
                                   "start-server",
                                   ";",
                                   "set-option",
                                   "-g",
                                   "remain-on-exit",
                                   "on",
                                   ";",
                                   "set-option",
                                   "-s",
                                   "extended-keys",
                                   "on",
                                   ";",
                                   "new-session",
                                   "-d",
                                   "-x",
                                   std::to_string(o.cols),
                                   "-y",
                                   std::to_string(o.rows),
                                   "-c",
                                   o.cwd.empty() ? dir_.string() : o.cwd};
  std::map<std::string, std::string> env = {
      {"HOME", dir_.string()}, {"LANG", "C.UTF-8"}, {"COLORTERM", "truecolor"}};
  // The caller's values go in last, so a test can replace HOME, LANG or COLORTERM.
  for (const auto& [k, v] : o.env) env[k] = v;
  for (const auto& [k, v] : env) {
    args.push_back("-e");
    args.push_back(k + "=" + v);
  }
  args.push_back("--");
  for (const auto& a : argv) args.push_back(a);
  auto r = run_command(args);
  if (r.status != 0) throw std::runtime_error("tmux new-session failed");
  started_ = true;
}

void TmuxSession::send_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys"};
  args.insert(args.end(), keys.begin(), keys.end());
  tmux(args);
}

void TmuxSession::send_text(const std::string& text) {
  // With -l the text is typed as characters: "Enter" becomes five letters, not the key.
  tmux({"send-keys", "-l", text});
}

void TmuxSession::send_bytes(const std::string& bytes) {
  std::vector<std::string> args = {"send-keys", "-H"};
  static constexpr char HEX[] = "0123456789abcdef";
  // Each byte becomes two hex digits, 0x1b giving "1b"; unsigned char keeps bytes from 0x80 up
  // from indexing below the table.
  for (unsigned char c : bytes) args.push_back(std::string{HEX[c >> 4], HEX[c & 15]});
  tmux(args);
}

void TmuxSession::paste(const std::string& text) {
  tmux({"set-buffer", "--", text});
  // -p adds bracketed-paste marks if the program asked for them, and -d deletes the buffer
  // afterwards.
  tmux({"paste-buffer", "-p", "-d"});
}

void TmuxSession::resize(int cols, int rows) {
  tmux({"resize-window", "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

std::string TmuxSession::capture(bool with_escapes) {
  if (with_escapes) return tmux({"capture-pane", "-p", "-e"});
  return tmux({"capture-pane", "-p"});
}

std::string TmuxSession::format(const std::string& fmt) {
  std::string s = tmux({"display-message", "-p", fmt});
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void TmuxSession::wait_for(const std::function<bool()>& predicate,
                           std::chrono::milliseconds timeout, const std::string& what) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The predicate runs before the clock is checked, so even a zero timeout tests it once, and a
    // deadline passed during the sleep still allows a last look.
    if (predicate()) return;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  throw std::runtime_error("timed out waiting for " + what + "; last screen:\n" + capture());
}

void TmuxSession::wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
  // Only the visible screen is searched, so text already there matches at once and text broken
  // across two rows does not match.
  wait_for([&] { return capture().find(text) != std::string::npos; }, timeout, "\"" + text + "\"");
}

void TmuxSession::wait_dead(std::chrono::milliseconds timeout) {
  // The pane reads as dead at end of file, a moment before tmux has reaped the status.
  wait_for([&] { return !exit_status().empty(); }, timeout, "the program to end");
}

std::string TmuxSession::exit_status() {
  // Empty means still running or status not yet known, which is why wait_dead keeps polling on it.
  if (format("#{pane_dead}") != "1") return {};
  std::string sig = format("#{pane_dead_signal}");
  if (!sig.empty() && sig != "0") return "signal " + sig;
  std::string st = format("#{pane_dead_status}");
  if (!st.empty()) return st;
  // tmux sometimes leaves a dead pane's process unreaped for a long time; the zombie's wait status
  // is in /proc/<pid>/stat (field 52, exit_code).
  std::ifstream in("/proc/" + format("#{pane_pid}") + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  // The command name in parentheses may itself hold spaces or a ")", so counting starts after the
  // last one, at field 3.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 52 && fields >> field; ++i) {
    if (i != 52) continue;
    // This is a raw wait status: 768 decodes to exit code 3, and 15 to "signal 15".
    int ws = std::stoi(field);
    if (WIFSIGNALED(ws)) return "signal " + std::to_string(WTERMSIG(ws));
    if (WIFEXITED(ws)) return std::to_string(WEXITSTATUS(ws));
  }
  return {};
}

int TmuxSession::pane_pid() {
  return std::stoi(format("#{pane_pid}"));
}

}  // namespace velkor::e2e
