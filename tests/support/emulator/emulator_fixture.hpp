#pragma once
// The backend emulator for tests: one in-process instance per test binary on a free port, and a
// launcher of the emulator program for end-to-end tests.

#include <sys/types.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "tools/backend-emulator/emulator.hpp"

namespace velkor::testing {

using EmulatorJson = tools::backend_emulator::Json;

// The binary's emulator, started on first use on 127.0.0.1 with port 0, stopped at exit.
tools::backend_emulator::Emulator& emulator();
// Clears the emulator's state between tests (keeps its port and key pair).
void reset_emulator();
// The records of a route ("" for all, "functions.*" for a group), oldest first.
EmulatorJson emulator_requests(const std::string& route = "");
// The sealed, Base64 body of a backend function call, as the client makes it.
std::string seal_for(const std::string& plaintext, const std::string& public_key_b64);
// Sets the emulator's published variables in this process's environment.
void export_emulator_env();

// The program velkor-backend-emulator, started with --port 0 and the given arguments.
class EmulatorProcess {
 public:
  explicit EmulatorProcess(std::vector<std::string> args = {});
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;
  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The signal (SIGTERM unless given), then the exit status (or 128 + signal).
  int stop(int signal_number = SIGTERM);
  // The path of the program in the build tree.
  static std::string program();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velkor::testing
