#pragma once
// The real velkor program in tmux against the emulator program, for the slash-command cases: HOME
// and the project in one temporary folder that outlives each run, so a case can restart the
// program on the same files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/support/backend.hpp"
#include "e2e/support/tmux_harness.hpp"

namespace velkor::e2e {

using Json = nlohmann::json;

// The SGR parameters of the styles the commands' lines use, as tmux's capture shows them.
inline constexpr const char* GREEN = "32";
inline constexpr const char* RED = "31";
inline constexpr const char* YELLOW = "33";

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
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

struct Program {
  Program() : backend(files.dir()), home(files.dir() / "home"), project(files.dir() / "project") {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(project);
  }

  // A new run of velkor (or of argv) on the same HOME and project, up to the welcome text.
  TmuxSession& start(const std::map<std::string, std::string>& extra_env = {},
                     std::vector<std::string> argv = {}, int cols = 160, int rows = 100) {
    session.reset();
    mark.clear();
    session = std::make_unique<TmuxSession>();
    StartOptions o;
    o.cols = cols;
    o.rows = rows;
    o.env = backend.env;
    o.env["HOME"] = home.string();
    for (const auto& [k, v] : extra_env) o.env[k] = v;
    o.cwd = project.string();
    if (argv.empty()) argv = {velkor_bin()};
    session->start(argv, o);
    session->wait_for_text("Enter /help for instructions.", std::chrono::seconds(30));
    return *session;
  }
  TmuxSession& tmux() { return *session; }

  // One line typed into the box and entered.
  void enter(const std::string& line) { session->enter(line); }
  void wait(const std::string& text) { session->wait_for_text(text, std::chrono::seconds(30)); }

  // The box is enabled and in command mode: a /help look-up of a fresh word dispatches. Its line
  // is the mark that later waits look after.
  void expect_command_mode() {
    const std::string word = "probe" + std::to_string(++probes);
    enter("/help " + word);
    mark = "Command '/" + word + "' not recognized.";
    wait(mark);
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
  // The SGR parameters in force where `text` first appears after the mark ("" when none).
  std::string style_of(const std::string& text) {
    const std::string esc = since_mark(true);
    const auto at = esc.find(text);
    if (at == std::string::npos) return "<missing>";
    const auto sgr = esc.rfind("\x1b[", at);
    const auto line = esc.rfind('\n', at);
    if (sgr == std::string::npos || (line != std::string::npos && sgr < line)) return "";
    return esc.substr(sgr + 2, esc.find('m', sgr) - sgr - 2);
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

  // A seeded account signed in at start through its stored refresh token.
  Json logged_in_account(double balance = 50.0, const std::string& more_settings = "") {
    Json user = backend.control(
        "POST", "users",
        Json{{"email", "e2e@velkor.invalid"}, {"billing", {{"balance", balance}}}}.dump());
    store_login(home, user.at("refresh_token"), more_settings);
    return user;
  }
  void wait_logged_in(const Json& user) {
    wait("You've been successfully logged in as " + user.at("email").get<std::string>() + ".");
  }
  // A seeded account, and a run signed in as it.
  Json start_logged_in(const std::map<std::string, std::string>& extra_env = {},
                       double balance = 50.0, const std::string& more_settings = "", int cols = 160,
                       int rows = 100) {
    Json user = logged_in_account(balance, more_settings);
    start(extra_env, {}, cols, rows);
    wait_logged_in(user);
    return user;
  }
  // Waits until the developer log (VELKOR_DEV_ENV=true) holds `line`.
  void wait_log(const std::string& line) {
    session->wait_for([&] { return log().find(line) != std::string::npos; },
                      std::chrono::seconds(30), "the log line '" + line + "'");
  }

  std::filesystem::path settings() const { return home / ".config" / "velkor" / "settings.yaml"; }
  std::string log() const { return slurp(project / ".velkor" / "log.txt"); }

  TmuxSession files;  // never started: owns the folder of HOME and the project
  Backend backend;
  std::filesystem::path home, project;
  std::unique_ptr<TmuxSession> session;
  int probes = 0;
  std::string mark;
};

}  // namespace velkor::e2e
