#pragma once
// The emulator program for end-to-end tests, and the variables (K='V' lines of its env file) that
// point the program at it.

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
  // One call of the emulator's control interface (/__emulator/<path>) with a JSON body.
  void control(const std::string& method, const std::string& path, const std::string& json) {
    // The status on a last line of its own, so a refusal's reason reaches the message.
    auto r = run_command({"curl", "-s", "-w", "\n%{http_code}", "-X", method, "-H",
                          "Content-Type: application/json", "--data-binary", json,
                          process.base_url() + "/__emulator/" + path});
    if (r.status != 0 || !r.out.ends_with("\n200"))
      throw std::runtime_error("emulator control " + path + " failed: " + r.out);
  }
  // The requests the emulator recorded for `route` ("functions.*" for a family), oldest first.
  nlohmann::json records(const std::string& route) {
    auto r =
        run_command({"curl", "-sf", process.base_url() + "/__emulator/requests?route=" + route});
    if (r.status != 0) throw std::runtime_error("emulator requests failed: " + r.out);
    return nlohmann::json::parse(r.out).at("requests");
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
    const std::filesystem::path dir = home / ".config/velkor";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(home / ".config", std::filesystem::perms::owner_all);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    std::ofstream(dir / "settings.yaml")
        << "login:\n  auto: true\n  token: e2e-refresh-token-0001\n";
    std::filesystem::permissions(dir / "settings.yaml", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
  }
  std::filesystem::path env_file;
  testing::EmulatorProcess process;
  std::map<std::string, std::string> env;
};

}  // namespace velkor::e2e
