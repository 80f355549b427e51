/*
 * Answers questions about an installed package from plain fields, so a test controls them without
 * touching the machine's real packages. The overrides read the fields at the time of the call, and
 * a test may change them between calls. Three of the fields make their call throw a RuntimeError
 * instead, which gives a test the failure paths. Only which() does real work, by searching the
 * folders in path_list.
 */
#pragma once
// A package host whose facts the test sets; its search path is the folder list it is given.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/misc/misc.hpp"
#include "platform/runtime/runtime.hpp"

namespace velkor::testing {

struct FakeHost : platform::misc::PackageHost {
  std::optional<std::string> version = "1.0";
  bool version_fails = false;
  std::optional<Distribution> dist;
  std::vector<std::string> sites;
  bool sites_fail = false;
  std::string user;
  std::string interpreter = "/usr/bin/fakepy";
  std::string manager = "fakemgr";
  std::string path_list;
  bool which_fails = false;
  bool is_windows = false;

  // The package name is ignored here and in distribution(), so every package gets the same answer.
  // The failure flag is tested first and wins over version.
  std::optional<std::string> installed_version(std::string_view) override {
    if (version_fails) throw platform::runtime::RuntimeError("package records unreadable");
    return version;
  }
  std::optional<Distribution> distribution(std::string_view) override { return dist; }
  std::vector<std::string> site_packages() override {
    if (sites_fail) throw platform::runtime::RuntimeError("no site listing");
    return sites;
  }
  std::string user_site() override { return user; }
  std::string interpreter_path() override { return interpreter; }
  std::string interpreter_name() override { return "fakepy"; }
  std::string installer_args(std::string_view package) override {
    return "-m fakeinstall install --upgrade " + std::string(package);
  }
  std::string user_scope_option() override { return "--user"; }
  std::string manager_name() override { return manager; }
  // Built from manager, like the list command: by default, package x gives "fakemgr upgrade x".
  std::string manager_upgrade_command(std::string_view package) override {
    return manager + " upgrade " + std::string(package);
  }
  std::string manager_list_command() override { return manager + " list"; }
  std::string generic_upgrade_command(std::string_view package) override {
    return "fakepy -m fakeinstall install --upgrade " + std::string(package);
  }
  std::optional<std::string> which(std::string_view command) override {
    if (which_fails) throw platform::runtime::RuntimeError("search path unreadable");
    return platform::misc::find_on_path(command, path_list);
  }
  bool windows() override { return is_windows; }
};

}  // namespace velkor::testing
