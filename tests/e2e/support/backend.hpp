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
    (void)control_reply(method, path, json);
  }
  // The same, with the reply's JSON (POST users gives the uid and the tokens).
  nlohmann::json control_reply(const std::string& method, const std::string& path,
                               const std::string& json) {
    auto r = run_command({"curl", "-sf", "-X", method, "-H", "Content-Type: application/json",
                          "--data-binary", json, process.base_url() + "/__emulator/" + path});
    if (r.status != 0) throw std::runtime_error("emulator control " + path + " failed: " + r.out);
    return r.out.empty() ? nlohmann::json() : nlohmann::json::parse(r.out);
  }
  // How many requests the emulator recorded for `route`.
  std::size_t requests(const std::string& route) {
    auto r =
        run_command({"curl", "-sf", process.base_url() + "/__emulator/requests?route=" + route});
    if (r.status != 0) throw std::runtime_error("emulator requests failed: " + r.out);
    return nlohmann::json::parse(r.out).at("requests").size();
  }
  std::filesystem::path env_file;
  testing::EmulatorProcess process;
  std::map<std::string, std::string> env;
};

}  // namespace velkor::e2e
