#pragma once
// Once per start: asks the package index for the newest release and, in a terminal, upgrades the
// installation with the command that fits how it was installed. This program is built from
// source, so its own copies always count as development installs and get only a notice.

#include <functional>
#include <string>
#include <string_view>

#include "platform/misc/misc.hpp"
#include "platform/runtime/runtime.hpp"

namespace velkor::env {
class App;
}

namespace velkor::update_check {

// Never ends with an ordinary error; only its task's cancellation passes out. `app` shows the
// notices and must outlive the check.
platform::runtime::Async<void> update_check(env::App& app);

namespace detail {

using platform::misc::PackageHost;

struct Options {
  PackageHost* host = nullptr;
  std::string index_url;  // base of <index>/pypi/velkor/json
  double http_timeout = 5.0;
  double list_timeout = 20.0;
  double upgrade_timeout = 300.0;
  // Whether descriptor 0, 1 or 2 is a terminal; may throw.
  std::function<bool(int)> is_terminal;
};
platform::runtime::Async<void> update_check_with(env::App& app, Options options);

bool _is_editable(PackageHost& host, const PackageHost::Distribution& dist_obj);
platform::runtime::Async<bool> _isolated_manager_manages_package(
    PackageHost& host, const PackageHost::Distribution& dist_obj, double list_timeout = 20.0);
std::string _quote_path_for_shell(std::string_view p, bool windows);
// Whether the installer command gets the user-scope option.
bool installed_for_user(PackageHost& host, const PackageHost::Distribution& dist_obj);
// Absolute and normalised; on Windows lower-cased with backslashes.
std::string normalise_path(std::string_view p, bool windows);

}  // namespace detail
}  // namespace velkor::update_check
