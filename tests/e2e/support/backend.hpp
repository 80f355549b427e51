#pragma once
// The emulator program for end-to-end tests, and the variables (K='V' lines of its env file) that
// point the program at it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/support/tmux_harness.hpp"
#include "support/emulator/emulator_fixture.hpp"

namespace velkor::e2e {

// The velkor program under test: $VELKOR_BIN, else the one beside the test binary.
inline std::string velkor_bin() {
  if (const char* p = std::getenv("VELKOR_BIN")) return p;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velkor").string();
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The K='V' lines of an emulator's env file.
inline std::map<std::string, std::string> read_env_file(const std::filesystem::path& p) {
  std::map<std::string, std::string> env;
  std::istringstream lines(slurp(p));
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
    env[line.substr(0, eq)] = value;
  }
  return env;
}

// The scheme, host and port of an address: where an emulator's control interface answers.
inline std::string origin_of(const std::string& url) {
  const auto host = url.find("://");
  return url.substr(0, url.find('/', host == std::string::npos ? 0 : host + 3));
}

// GET <origin>/__emulator/<path> of any running emulator, decoded; throws when it does not answer.
inline nlohmann::json emulator_get(const std::string& origin, const std::string& path) {
  auto r = run_command({"curl", "-sf", origin + "/__emulator/" + path});
  if (r.status != 0) throw std::runtime_error("emulator " + path + " failed: " + r.out);
  return nlohmann::json::parse(r.out);
}

// A logged-in start: HOME's settings file (0600, folders 0700) with the refresh token under
// login.token (none when it is empty), followed by `more` (further YAML sections).
inline void store_login(const std::filesystem::path& home, const std::string& refresh_token,
                        const std::string& more = "") {
  namespace fs = std::filesystem;
  const fs::path dir = home / ".config" / "velkor";
  fs::create_directories(dir);
  fs::permissions(home / ".config", fs::perms::owner_all);
  fs::permissions(dir, fs::perms::owner_all);
  const fs::path file = dir / "settings.yaml";
  std::ofstream out(file);
  out << "login:\n  auto: true\n";
  if (!refresh_token.empty()) out << "  token: " << refresh_token << "\n";
  out << more;
  out.close();
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

struct Backend {
  explicit Backend(const std::filesystem::path& dir)
      : env_file(dir / "emulator.env"),
        process({"--env-file", env_file.string()}),
        env(read_env_file(env_file)) {}
  // GET /__emulator/<path>, decoded.
  nlohmann::json get(const std::string& path) { return emulator_get(process.base_url(), path); }
  // One call of the emulator's control interface (/__emulator/<path>) with a JSON body; its reply,
  // decoded (null when empty, the text when it is not JSON).
  nlohmann::json control(const std::string& method, const std::string& path,
                         const std::string& json) {
    // The status on a last line of its own, so a refusal's reason reaches the message.
    auto r = run_command({"curl", "-s", "-w", "\n%{http_code}", "-X", method, "-H",
                          "Content-Type: application/json", "--data-binary", json,
                          process.base_url() + "/__emulator/" + path});
    const auto cut = r.out.rfind('\n');
    if (r.status != 0 || cut == std::string::npos || r.out.compare(cut + 1, 1, "2") != 0)
      throw std::runtime_error("emulator control " + path + " failed: " + r.out);
    const std::string body = r.out.substr(0, cut);
    if (body.empty()) return nullptr;
    auto reply = nlohmann::json::parse(body, nullptr, false);
    return reply.is_discarded() ? nlohmann::json(body) : reply;
  }
  // The document store's base path of the emulator's project, as script rules match it.
  std::string documents_path() const {
    return "/v1/projects/" + env.at("VELKOR_FIREBASE_PROJECT_ID") +
           "/databases/(default)/documents";
  }
  // The requests recorded for `route` ("functions.*" for a family), oldest first.
  nlohmann::json records(const std::string& route) {
    return get("requests?route=" + route).at("requests");
  }
  // A user whose billing document holds `balance`; the emulator's answer, with "uid" and the
  // "refresh_token" a settings file's login.token takes.
  nlohmann::json add_user(double balance, const std::string& email = "user@example.com") {
    return control("POST", "users",
                   nlohmann::json{{"email", email}, {"billing", {{"balance", balance}}}}.dump());
  }
  // A 120x40 pane in `cwd` whose program gets the variables that point it at this emulator.
  StartOptions pane_in(const std::filesystem::path& cwd) const {
    StartOptions o;
    o.cols = 120;
    o.rows = 40;
    o.env = env;
    o.cwd = cwd.string();
    return o;
  }
  // How many requests the emulator recorded for `route`.
  std::size_t requests(const std::string& route) { return records(route).size(); }
  // A user with `balance` on the emulator, and the settings file under `home` that signs the
  // program in as that user at start.
  void sign_in(const std::filesystem::path& home, double balance = 50.0) {
    control("POST", "users",
            nlohmann::json{{"uid", "e2e-user-0001"},
                           {"email", "e2e@velkor.invalid"},
                           {"refresh_token", "e2e-refresh-token-0001"},
                           {"billing", {{"balance", balance}}}}
                .dump());
    store_login(home, "e2e-refresh-token-0001");
  }
  std::filesystem::path env_file;
  testing::EmulatorProcess process;
  std::map<std::string, std::string> env;
};

}  // namespace velkor::e2e
