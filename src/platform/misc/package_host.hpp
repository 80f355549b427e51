#pragma once
// The host's package facts that the update check and the welcome text read: installed version,
// the installed-package record, package directories, interpreter and installer commands, the
// isolated-application manager, the search path and the platform.
//
// This program is built from source, not installed by a package installer: the real host knows
// its compiled-in version, and its install record (direct_url.json beside the executable) marks
// every copy as a development install. Tests implement the interface with fakes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::platform::misc {

class PackageHost {
 public:
  // The installed-package record: its file lookup resolves names under the install location.
  struct Distribution {
    std::string location;
    // location/name; the location itself for the empty name.
    std::string locate_file(std::string_view name) const;
  };

  virtual ~PackageHost() = default;
  // The installed version text; nullopt when the package is not installed; other failures throw.
  virtual std::optional<std::string> installed_version(std::string_view package) = 0;
  virtual std::optional<Distribution> distribution(std::string_view package) = 0;
  // System-wide package directories (may throw) and the per-user one (empty: none; may throw).
  virtual std::vector<std::string> site_packages() = 0;
  virtual std::string user_site() = 0;
  // The running interpreter's full path (empty: unknown) and plain command name.
  virtual std::string interpreter_path() = 0;
  virtual std::string interpreter_name() = 0;
  // Arguments after the interpreter that run an upgrading install of `package`.
  virtual std::string installer_args(std::string_view package) = 0;
  virtual std::string user_scope_option() = 0;
  // The isolated-application manager: its command name (empty: none), upgrade and listing commands.
  virtual std::string manager_name() = 0;
  virtual std::string manager_upgrade_command(std::string_view package) = 0;
  virtual std::string manager_list_command() = 0;
  // The upgrade command shown to a development install.
  virtual std::string generic_upgrade_command(std::string_view package) = 0;
  // The full path of `command` on the search path; may throw.
  virtual std::optional<std::string> which(std::string_view command) = 0;
  virtual bool windows() = 0;
};

// The host of this program (see above). `version` is the compiled-in version.
std::unique_ptr<PackageHost> make_real_package_host();
// Where `command` is found on `path_list` (PATH syntax): the first executable regular file.
std::optional<std::string> find_on_path(std::string_view command, std::string_view path_list);

}  // namespace velkor::platform::misc
