/*
 * Gives tests the backend emulator in two forms: an object inside the test process and a child
 * process running the program. The reset, request and environment functions go through emulator(),
 * so whichever runs first starts it and all share its state. EmulatorProcess learns its port from
 * the first line the child prints and holds the pid until stop() reaps it.
 */
#include "support/emulator/emulator_fixture.hpp"

#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace velkor::testing {

namespace be = tools::backend_emulator;

// Built on the first call; if start() throws, nothing is kept and the next call tries again.
be::Emulator& emulator() {
  static std::unique_ptr<be::Emulator> instance = [] {
    auto e = std::make_unique<be::Emulator>();
    e->start();
    return e;
  }();
  return *instance;
}

void reset_emulator() {
  emulator().reset();
}

EmulatorJson emulator_requests(const std::string& route) {
  return emulator().requests(route);
}

std::string seal_for(const std::string& plaintext, const std::string& public_key_b64) {
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  std::size_t len = 0;
  if (sodium_init() < 0 ||
      sodium_base642bin(pk, sizeof pk, public_key_b64.data(), public_key_b64.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != sizeof pk) {
    throw std::runtime_error("bad public key");
  }
  std::string sealed(plaintext.size() + crypto_box_SEALBYTES, '\0');
  crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()),
                  reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), pk);
  // The encoded length counts the closing NUL, which pop_back() drops: 2 bytes of plaintext seal
  // to 50, which encode to 68 characters in a buffer of 69.
  std::string b64(sodium_base64_encoded_len(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<unsigned char*>(sealed.data()),
                    sealed.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.pop_back();
  return b64;
}

void export_emulator_env() {
  for (const auto& [k, v] : emulator().env()) ::setenv(k.c_str(), v.c_str(), 1);
}

std::string EmulatorProcess::program() {
  // Test binaries and the program share the build tree's bin/ folder.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/')) + "/velkor-backend-emulator";
  }
  const char* dir = std::getenv("VELKOR_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/bin/velkor-backend-emulator";
}

EmulatorProcess::EmulatorProcess(std::vector<std::string> args) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_s = {program(), "--port", "0"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its write end, so a child that cannot exec and exits with 127 gives end
  // of file and an empty line, not an endless wait.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  auto colon = line.rfind(':');
  if (!line.starts_with("velkor-backend-emulator listening on http://127.0.0.1:") ||
      colon == std::string::npos) {
    // The destructor does not run when a constructor throws, so the child is reaped here.
    stop();
    throw std::runtime_error("the emulator did not start: " + line);
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

EmulatorProcess::~EmulatorProcess() {
  stop();
}

int EmulatorProcess::stop(int signal_number) {
  // The first call signals and reaps; later ones return the stored status, such as 143 (128 + 15)
  // after death by SIGTERM.
  if (pid_ > 0) {
    ::kill(pid_, signal_number);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
  }
  return status_;
}

}  // namespace velkor::testing
