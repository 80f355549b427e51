/*
 * Compares the installed version with the package index's and either stops with a log line, shows
 * a notice, or runs a shell command that upgrades the install. Control runs from update_check,
 * which builds the real host and options, through update_check_with, which turns errors into log
 * lines, to check, which applies the tests in order. The probes of the install then choose the
 * command: the isolated manager's own, or the interpreter's installer with or without user scope.
 * Nothing is kept between runs; the host and options live in the coroutine frames that await the
 * work.
 */
#include "velkor/app/update_check.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/net/http.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/shell_command.hpp"

namespace velkor::update_check {
namespace fs = std::filesystem;
namespace text = platform::text;
namespace logging = platform::runtime::logging;
using platform::misc::Version;
using platform::runtime::Async;

namespace detail {
namespace {

constexpr std::string_view PACKAGE = "velkor";

// Works on text alone, so Windows paths can be handled on another platform too.
// "C:/Apps/./Lib/../Site/" is lower-cased to "c:\apps\.\lib\..\site\", the drive "c:" is set
// aside, the parts left are "apps" and "site", and the result is "c:\apps\site".
std::string windows_normalise(std::string_view raw) {
  std::string p = text::replace(text::lower(raw), "/", "\\");
  // Split the drive, then resolve "." and ".." among backslash-separated parts.
  std::string drive;
  if (p.size() >= 2 && p[1] == ':') {
    drive = p.substr(0, 2);
    p = p.substr(2);
  }
  std::vector<std::string> parts;
  for (const auto& part : text::split(p, "\\")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped, so the path cannot climb above
      // its drive.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return drive + "\\" + text::join(parts, "\\");
}

std::vector<std::string> components(const std::string& p, bool windows) {
  return text::split(p, windows ? "\\" : "/");
}

}  // namespace

std::string normalise_path(std::string_view p, bool windows) {
  if (windows) return windows_normalise(p);
  fs::path path{std::string(p)};
  if (!path.is_absolute()) path = fs::current_path() / path;
  // The normalising is lexical, so symbolic links are not followed. It keeps a trailing slash,
  // which must go: split into components it would add an empty last one and spoil the prefix test
  // in installed_for_user. The root "/" itself stays.
  std::string s = path.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Makes the interpreter path one word of the command line. On Windows double quotes are added just
// when the path holds a space; elsewhere the shell quoting of the text library decides.
std::string _quote_path_for_shell(std::string_view p, bool windows) {
  if (windows) {
    if (p.find(' ') != std::string_view::npos) return "\"" + std::string(p) + "\"";
    return std::string(p);
  }
  return text::shell_quote(p);
}

// True when the package's location lies at or below the per-user directory. An empty path or a
// failed lookup gives false, so the installer command then goes without the user-scope option.
bool installed_for_user(PackageHost& host, const PackageHost::Distribution& dist_obj) {
  try {
    std::string user = host.user_site();
    std::string location = dist_obj.locate_file("");
    if (user.empty() || location.empty()) return false;
    bool windows = host.windows();
    std::string u = normalise_path(user, windows), l = normalise_path(location, windows);
    if (windows) {
      auto drive = [](const std::string& s) {
        return s.size() >= 2 && s[1] == ':' ? s.substr(0, 2) : "";
      };
      // Paths on different drives have no common sub-path: a plain text test instead.
      if (drive(u) != drive(l)) return l.find(u) != std::string::npos;
    }
    // Whole components are compared, not text: with the user directory "/home/u/lib", the location
    // "/home/u/lib64/x" shares the text prefix but fails at "lib64" against "lib".
    auto uc = components(u, windows), lc = components(l, windows);
    // std::equal reads as many components of the location as the user path has, so a shorter
    // location must be turned away first or it would read past the end.
    if (uc.size() > lc.size()) return false;
    return std::equal(uc.begin(), uc.end(), lc.begin());
  } catch (const std::exception&) {
    return false;
  }
}

bool _is_editable(PackageHost& host, const PackageHost::Distribution& dist_obj) {
  try {
    std::vector<std::string> dirs;
    try {
      dirs = host.site_packages();
    } catch (const std::exception&) {
      dirs.clear();
    }
    try {
      std::string user = host.user_site();
      if (!user.empty()) dirs.push_back(user);
    } catch (const std::exception&) {
      // No per-user directory to probe.
    }
    for (const auto& d : dirs) {
      std::error_code ec;
      // An empty directory name is skipped because the joined path would then be relative and
      // probe the working directory. The error_code form makes an unreadable directory count as
      // not found instead of throwing.
      if (!d.empty() && fs::exists(fs::path(d) / "velkor.egg-link", ec)) return true;
    }
  } catch (const std::exception&) {
    // The development-link probe counts as not found.
  }
  try {
    std::error_code ec;
    if (fs::exists(dist_obj.locate_file("direct_url.json"), ec)) return true;
  } catch (const std::exception&) {
    // The direct-reference probe counts as not found.
  }
  return false;
}

// Tries the cheap evidence first, the package's own path, and runs the manager's listing command
// just when the path does not settle it. Without the manager on the machine the answer is false at
// once.
Async<bool> _isolated_manager_manages_package(PackageHost& host,
                                              const PackageHost::Distribution& dist_obj,
                                              double list_timeout) {
  std::string manager = host.manager_name();
  if (manager.empty() || !host.which(manager)) co_return false;
  try {
    std::string location = dist_obj.locate_file("");
    if (location.find(manager) != std::string::npos &&
        location.find("venvs") != std::string::npos && location.find(PACKAGE) != std::string::npos)
      co_return true;
  } catch (const std::exception&) {
    // Go on with the listing.
  }
  try {
    auto result = co_await utils::run_shell_command(host.manager_list_command(), list_timeout);
    // The return code is optional: a listing that ended without one compares unequal to 0 and is
    // not believed.
    if (result.returncode == 0 &&
        text::lower(result.stdout_text).find(PACKAGE) != std::string::npos)
      co_return true;
  } catch (const std::exception&) {
    // A listing that fails says nothing.
  }
  co_return false;
}

namespace {

// Runs the command and tells the user how it went. A non-zero or absent exit status and a thrown
// error both set the flag, so they end in the same notice with the command to run by hand.
Async<void> run_upgrade(env::App& app, const std::string& command, const std::string& latest,
                        double timeout) {
  bool failed = false;
  try {
    auto result = co_await utils::run_shell_command(command, timeout);
    logging::debug("Automatic upgrade: cmd={} rc={} stdout={} stderr={}", command,
                   result.returncode ? std::to_string(*result.returncode) : std::string("None"),
                   result.stdout_text, result.stderr_text);
    if (result.returncode == 0) {
      app.print("\nvelkor has been upgraded to " + latest + ". Please restart velkor.", "green");
    } else {
      failed = true;
    }
  } catch (const std::exception& e) {
    logging::exception("Error while attempting automatic upgrade: {}", e.what());
    failed = true;
  }
  if (failed) {
    app.print("\nAutomatic upgrade failed.", "yellow");
    app.print("To upgrade manually run: " + command, "default");
  }
}

// The latest version the package index names ("" when its answer holds none).
Async<std::string> latest_version_text(const Options& o) {
  platform::net::Request request;
  request.url = o.index_url + "/pypi/velkor/json";
  request.timeout = o.http_timeout;
  auto response = co_await platform::net::request(std::move(request));
  auto data = response.json();
  auto info =
      data.is_object() && data.contains("info") ? data["info"] : nlohmann::ordered_json::object();
  // A missing or null version falls through to the empty text, which check treats as no answer. A
  // version that is not a string is written out as JSON, so the number 2 becomes "2".
  if (info.is_object() && info.contains("version") && !info["version"].is_null()) {
    co_return info["version"].is_string() ? info["version"].get<std::string>()
                                          : info["version"].dump();
  }
  co_return std::string();
}

bool any_terminal(const Options& o) {
  // One terminal among the three is enough, so redirecting standard output alone does not turn the
  // upgrade off.
  for (int fd : {0, 1, 2}) {
    if (o.is_terminal(fd)) return true;
  }
  return false;
}

// The command that upgrades this install: the isolated manager's when it manages the package,
// else the interpreter's installer (with the user scope for a user install).
Async<std::string> upgrade_command(PackageHost& host, const PackageHost::Distribution& dist,
                                   const Options& o) {
  bool managed = co_await _isolated_manager_manages_package(host, dist, o.list_timeout);
  if (managed && host.which(host.manager_name())) co_return host.manager_upgrade_command(PACKAGE);
  std::string interpreter = host.interpreter_path();
  // With no known path the bare name is used, and the shell has to find the interpreter.
  if (interpreter.empty()) interpreter = host.interpreter_name();
  std::string command =
      _quote_path_for_shell(interpreter, host.windows()) + " " + host.installer_args(PACKAGE);
  if (installed_for_user(host, dist)) command += " " + host.user_scope_option();
  co_return command;
}

// The tests run from cheap to costly and each one that fails ends the check. No command is run
// before the version, terminal and development-install tests have passed.
Async<void> check(env::App& app, Options& o) {
  PackageHost& host = *o.host;
  std::optional<std::string> current_text = host.installed_version(PACKAGE);
  if (!current_text) {
    logging::debug("Could not determine current velkor version. Skipping automatic upgrade.");
    co_return;
  }
  Version current = Version::parse(*current_text);
  logging::debug("Current velkor version: {}", *current_text);

  const std::string latest_text = co_await latest_version_text(o);
  if (latest_text.empty()) {
    logging::warning("Package index response holds no version information.");
    co_return;
  }
  Version latest = Version::parse(latest_text);
  logging::debug("Latest velkor version on the package index: {}", latest_text);
  // Parsed versions are compared, since as text "1.10.0" would sort before "1.9.0". An installed
  // version newer than the index's also stops here, so nothing is downgraded.
  if (latest <= current) {
    logging::debug("velkor is up to date.");
    co_return;
  }
  if (!any_terminal(o)) {
    logging::debug("New version available but no TTY detected; skipping automatic upgrade.");
    co_return;
  }
  auto dist = host.distribution(PACKAGE);
  if (!dist) {
    logging::debug("velkor distribution metadata not available; skipping automatic upgrade.");
    co_return;
  }
  // This has to come before the command is chosen: an upgrade would put the released package in
  // place of the developer's own copy.
  if (_is_editable(host, *dist)) {
    logging::debug("Detected editable/development install; skipping automatic upgrade.");
    app.print("\nA new version of velkor is available: " + latest_text +
                  "\nAutomatic upgrade skipped for editable/development installs.\nTo upgrade "
                  "manually run: " +
                  host.generic_upgrade_command(PACKAGE),
              "yellow");
    co_return;
  }
  const std::string command = co_await upgrade_command(host, *dist, o);
  co_await run_upgrade(app, command, latest_text, o.upgrade_timeout);
}

}  // namespace

// The options are taken by value so that they live in this coroutine's frame; check holds a
// reference to them across its awaits.
Async<void> update_check_with(env::App& app, Options options) {
  try {
    co_await check(app, options);
  } catch (const platform::runtime::RequestError& e) {
    logging::warning("Network error checking for updates: {}", e.what());
  } catch (const platform::runtime::HttpStatusError& e) {
    logging::warning("HTTP error checking for updates: {}", e.status());
  } catch (const std::exception& e) {
    logging::exception("An unexpected error occurred while checking for updates: {}", e.what());
  }
}

}  // namespace detail

Async<void> update_check(env::App& app) {
  // This frame owns the host and the options merely point to it, so the check must be awaited here
  // and not started as a separate task that could outlive it.
  auto host = platform::misc::make_real_package_host();
  detail::Options options;
  options.host = host.get();
  options.index_url = env::PACKAGE_INDEX_URL();
  options.is_terminal = [](int fd) { return ::isatty(fd) == 1; };
  co_await detail::update_check_with(app, std::move(options));
}

}  // namespace velkor::update_check
