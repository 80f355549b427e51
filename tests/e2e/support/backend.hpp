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

struct Backend {
  explicit Backend(const std::filesystem::path& dir)
      : env_file(dir / "emulator.env"), process({"--env-file", env_file.string()}) {
    std::istringstream lines(slurp(env_file));
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
      env[line.substr(0, eq)] = value;
    }
  }
  // One call of the emulator's control interface (/__emulator/<path>) with a JSON body; its
  // answer (null when it has none).
  nlohmann::json control(const std::string& method, const std::string& path,
                         const std::string& json) {
    auto r = run_command({"curl", "-sf", "-X", method, "-H", "Content-Type: application/json",
                          "--data-binary", json, process.base_url() + "/__emulator/" + path});
    if (r.status != 0) throw std::runtime_error("emulator control " + path + " failed: " + r.out);
    return r.out.empty() ? nlohmann::json() : nlohmann::json::parse(r.out);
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
  std::size_t requests(const std::string& route) {
    auto r =
        run_command({"curl", "-sf", process.base_url() + "/__emulator/requests?route=" + route});
    if (r.status != 0) throw std::runtime_error("emulator requests failed: " + r.out);
    return nlohmann::json::parse(r.out).size();
  }
  std::filesystem::path env_file;
  testing::EmulatorProcess process;
  std::map<std::string, std::string> env;
};

}  // namespace velkor::e2e
