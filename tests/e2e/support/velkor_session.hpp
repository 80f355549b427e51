#pragma once
// The real velkor program in tmux against the emulator program. HOME and the project are folders
// of one temporary folder that outlives each run, so a test can restart the program on the same
// files.
//
//   VelkorSession s;                       // the emulator is up; s.home and s.project exist
//   s.sign_in();                           // optional: a signed-in user with credit
//   s.start();                             // velkor, until its welcome text shows
//   s.enter("/init");                      // text + Enter
//   s.submit("a goal");                    // text + Ctrl+S
//   s.start();                             // a new run on the same HOME and project

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/support/backend.hpp"
#include "e2e/support/tmux_harness.hpp"

namespace velkor::e2e {

using Json = nlohmann::json;

// The colour names the screen reader gives for the styles the program's lines use.
inline constexpr const char* GREEN = "green";
inline constexpr const char* RED = "red";
inline constexpr const char* YELLOW = "yellow";

inline std::filesystem::path source_dir() {
  return std::getenv("VELKOR_SOURCE_DIR");
}

// A loopback port that was free a moment ago.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Writes `text` to `path`, making its folders.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A project as /init leaves it (its config and an empty summaries store) with one file,
// hello.txt, holding `hello`.
inline void write_initialised_project(const std::filesystem::path& project,
                                      const std::string& hello) {
  write_file(project / ".velkor/config.json",
             R"({"ignore": ["**/.git", ".velkor"], "dev_rate": 80})");
  write_file(project / ".velkor/codebase_summaries.db", "");
  write_file(project / "hello.txt", hello);
}

// The base colour name ("green", "yellow", ...) that the text at `at` of a capture with escapes is
// drawn in, or "" for the default colour: the foreground left by the escapes before it on its
// line.
inline std::string color_at(const std::string& screen, std::size_t at) {
  static const char* const names[] = {"black", "red",     "green", "yellow",
                                      "blue",  "magenta", "cyan",  "white"};
  const std::size_t line = screen.rfind('\n', at);
  std::string color;
  for (std::size_t i = line == std::string::npos ? 0 : line; i < at; ++i) {
    if (screen.compare(i, 2, "\x1b[") != 0) continue;
    const std::size_t end = screen.find('m', i);
    if (end == std::string::npos || end > at) break;
    std::vector<int> params;
    std::stringstream list(screen.substr(i + 2, end - i - 2));
    for (std::string p; std::getline(list, p, ';');) params.push_back(p.empty() ? 0 : std::stoi(p));
    for (std::size_t k = 0; k < params.size(); ++k) {
      const int n = params[k];
      if (n == 38 || n == 48) {  // an extended colour has no base name
        if (n == 38) color = "(extended)";
        k += k + 1 < params.size() && params[k + 1] == 5 ? 2 : 4;
        continue;
      }
      if (n == 0 || n == 39) color.clear();
      if (n >= 30 && n <= 37) color = names[n - 30];
      if (n >= 90 && n <= 97) color = names[n - 90];
    }
    i = end;
  }
  return color;
}

struct VelkorSession {
  // The emulator up and the folders made; every run's pane is cols x rows.
  explicit VelkorSession(int cols = 120, int rows = 40)
      : backend(files.dir()),
        home(files.dir() / "home"),
        project(files.dir() / "project"),
        cols_(cols),
        rows_(rows) {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(project);
  }

  // A new run of argv (velkor by default) in the project with the emulator's variables and
  // `extra_env`; the one before ends first. Waits for nothing.
  TmuxSession& launch(std::vector<std::string> argv = {},
                      const std::map<std::string, std::string>& extra_env = {}) {
    session.reset();
    mark.clear();
    session = std::make_unique<TmuxSession>();
    StartOptions o = backend.pane_in(project);
    o.cols = cols_;
    o.rows = rows_;
    o.env["HOME"] = home.string();
    for (const auto& [k, v] : extra_env) o.env[k] = v;
    if (argv.empty()) argv = {velkor_bin()};
    session->start(argv, o);
    return *session;
  }
  // The same up to the welcome text, and to the sign-in when sign_in() came first.
  TmuxSession& start(const std::map<std::string, std::string>& extra_env = {},
                     std::vector<std::string> argv = {}) {
    launch(std::move(argv), extra_env);
    wait_for("Enter /help for instructions.");
    if (signed_in_) wait_for("You've been successfully logged in as ");
    return *session;
  }
  TmuxSession& tmux() { return *session; }

  // A user with credit, whom the program signs in at start (start() waits for that).
  void sign_in(double balance = 50.0) {
    backend.sign_in(home, balance);
    signed_in_ = true;
  }
  // A seeded account signed in at start through its stored refresh token.
  Json logged_in_account(double balance = 50.0, const std::string& more_settings = "") {
    Json user = backend.add_user(balance, "e2e@velkor.invalid");
    store_login(home, user.at("refresh_token"), more_settings);
    return user;
  }
  void wait_logged_in(const Json& user) {
    wait_for("You've been successfully logged in as " + user.at("email").get<std::string>() + ".");
  }
  // A seeded account, and a run signed in as it.
  Json start_logged_in(const std::map<std::string, std::string>& extra_env = {},
                       double balance = 50.0, const std::string& more_settings = "") {
    Json user = logged_in_account(balance, more_settings);
    start(extra_env);
    wait_logged_in(user);
    return user;
  }

  // One line typed into the box and entered; a submission (Ctrl+S).
  void enter(const std::string& text) { session->enter(text); }
  void submit(const std::string& text) { session->submit(text); }
  // Waits for `text` on the screen; the program runs full-screen, so the screen is all there is.
  void wait_for(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    session->wait_for_text(text, timeout);
  }

  // The box is enabled and in command mode: a /help look-up of a fresh word dispatches. Its line
  // is the mark that later waits look after. A box still locked (a goal ends some time after its
  // last line) drops what is typed, so the look-up is typed again, a fresh word each time, until
  // one dispatches or 60 s have passed.
  void expect_command_mode() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string word = "probe" + std::to_string(++probes);
      enter("/help " + word);
      mark = "Command '/" + word + "' not recognized.";
      const auto attempt_end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (std::chrono::steady_clock::now() < attempt_end) {
        if (session->capture().find(mark) != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      if (std::chrono::steady_clock::now() >= deadline) wait_for(mark, std::chrono::seconds(0));
    }
  }
  // The screen after the last mark (all of it without one); with_escapes for the styles.
  std::string since_mark(bool with_escapes = false) {
    const std::string screen = session->capture(with_escapes);
    if (mark.empty()) return screen;
    const auto at = screen.rfind(mark);
    return at == std::string::npos ? std::string() : screen.substr(at + mark.size());
  }
  void wait_new(const std::string& text) {
    session->wait_for([&] { return since_mark().find(text) != std::string::npos; },
                      std::chrono::seconds(30), "'" + text + "' after the mark");
  }

  // The colour of the screen's last `text`.
  std::string color_of(const std::string& text) {
    const std::string screen = session->capture(true);
    const std::size_t at = screen.rfind(text);
    return at == std::string::npos ? "(not on the screen)" : color_at(screen, at);
  }
  // The colour of the first `text` after the mark.
  std::string style_of(const std::string& text) {
    const std::string screen = since_mark(true);
    const std::size_t at = screen.find(text);
    return at == std::string::npos ? "(not on the screen)" : color_at(screen, at);
  }

  // The analytics events the emulator received, in order: each {"name", "params", "user_id"?}.
  std::vector<Json> events() {
    std::vector<Json> out;
    for (const Json& r : backend.records("functions.analytics")) {
      Json e = r.at("payload").at("events").at(0);
      if (r.at("payload").contains("user_id")) e["user_id"] = r.at("payload").at("user_id");
      out.push_back(e);
    }
    return out;
  }
  // Waits for an event of that name and gives the last one.
  Json wait_event(const std::string& name) {
    Json found;
    session->wait_for(
        [&] {
          for (const Json& e : events()) {
            if (e.at("name") == name) found = e;
          }
          return !found.is_null();
        },
        std::chrono::seconds(30), "event " + name);
    return found;
  }
  // Waits until the developer log (VELKOR_DEV_ENV=true) holds `line`.
  void wait_log(const std::string& line) {
    session->wait_for([&] { return log().find(line) != std::string::npos; },
                      std::chrono::seconds(30), "the log line '" + line + "'");
  }

  std::filesystem::path settings() const { return home / ".config" / "velkor" / "settings.yaml"; }
  std::string log() const { return slurp(project / ".velkor" / "log.txt"); }

  TmuxSession files;  // never started: owns the folder of HOME, the project and a test's files
  Backend backend;
  std::filesystem::path home, project;
  std::unique_ptr<TmuxSession> session;
  int probes = 0;
  std::string mark;

 private:
  int cols_, rows_;
  bool signed_in_ = false;
};

}  // namespace velkor::e2e
