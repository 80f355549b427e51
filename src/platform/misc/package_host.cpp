// The real package host: a program built from source, whose install record lies beside it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/misc/misc.hpp"
#include "platform/text/text.hpp"

#ifndef VELKOR_VERSION
// Used only when the build defines no version of its own; installed_version() returns this text.
#define VELKOR_VERSION "0.0.0"
#endif

namespace velkor::platform::misc {
namespace fs = std::filesystem;

// The empty name is handled apart because joining an empty path would add a trailing slash to the
// location.
std::string PackageHost::Distribution::locate_file(std::string_view name) const {
  if (name.empty()) return location;
  return (fs::path(location) / fs::path(std::string(name))).string();
}

std::optional<std::string> find_on_path(std::string_view command, std::string_view path_list) {
  if (command.empty()) return std::nullopt;
  // A command with a slash is a path already, so path_list is not searched: "./tool" is checked as
  // it stands, relative to the current directory.
  if (command.find('/') != std::string_view::npos) {
    std::string c(command);
    if (::access(c.c_str(), X_OK) == 0 && fs::is_regular_file(c)) return c;
    return std::nullopt;
  }
  for (const auto& dir : text::split(path_list, ":")) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / std::string(command);
    // With an error code, a directory that is missing or cannot be read counts as no match and the
    // search goes on, where the throwing overload would end it. The regular-file test is needed
    // because directories can pass X_OK too.
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
  }
  return std::nullopt;
}

namespace {

// Asks the kernel for the running program's path, so the result depends on neither argv[0] nor the
// current directory.
fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw runtime::FileError(ec.value(), "/proc/self/exe");
  return exe.parent_path();
}

// The source directory recorded by the build in direct_url.json ("url": "file:///...").
std::string recorded_source_dir() {
  std::ifstream in(executable_dir() / "direct_url.json");
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    auto j = text::loads(ss.str());
    std::string url = j.value("url", std::string());
    if (text::startswith(url, "file://")) return url.substr(7);
  } catch (const std::exception&) {
    // An unreadable record gives the generic command without a directory.
  }
  return {};
}

// There is one package here, the program itself, so the package arguments are ignored. Facts about
// an interpreter, installer or manager are answered with empty strings.
class RealHost : public PackageHost {
 public:
  std::optional<std::string> installed_version(std::string_view) override { return VELKOR_VERSION; }
  std::optional<Distribution> distribution(std::string_view) override {
    fs::path dir = executable_dir();
    std::error_code ec;
    // Only the record's presence counts here; its contents are read in recorded_source_dir().
    if (!fs::exists(dir / "direct_url.json", ec)) return std::nullopt;
    return Distribution{dir.string()};
  }
  std::vector<std::string> site_packages() override { return {executable_dir().string()}; }
  std::string user_site() override { return {}; }
  std::string interpreter_path() override { return {}; }
  std::string interpreter_name() override { return {}; }
  std::string installer_args(std::string_view) override { return {}; }
  std::string user_scope_option() override { return {}; }
  std::string manager_name() override { return {}; }
  std::string manager_upgrade_command(std::string_view) override { return {}; }
  std::string manager_list_command() override { return {}; }
  std::string generic_upgrade_command(std::string_view) override {
    std::string dir = recorded_source_dir();
    // The directory goes into a shell command line, so it is quoted; an unknown one becomes ".",
    // giving "cd . && git pull && make build".
    std::string quoted = dir.empty() ? std::string(".") : text::shell_quote(dir);
    return "cd " + quoted + " && git pull && make build";
  }
  std::optional<std::string> which(std::string_view command) override {
    const char* path = std::getenv("PATH");
    // getenv gives null when PATH is unset, and a string_view must not be built from null.
    return find_on_path(command, path ? path : "");
  }
  bool windows() override { return false; }
};

}  // namespace

std::unique_ptr<PackageHost> make_real_package_host() {
  return std::make_unique<RealHost>();
}

}  // namespace velkor::platform::misc
