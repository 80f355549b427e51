#pragma once
// /init: runs the codebase initialisation as the application's current init task.

#include <functional>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/scoped_seam.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::command_handlers::cmd_init {

platform::runtime::Async<void> cmd_init(env::App& app);

namespace detail {
using InitEntry = std::function<platform::runtime::Async<void>(env::App&)>;
// The workflow /init runs: prepare_codebase unless a test has put a stand-in here.
InitEntry& init_entry();
// Puts `entry` in place for its scope (tests).
using ScopedInitEntry = platform::runtime::ScopedSeam<InitEntry, &init_entry>;
}  // namespace detail

}  // namespace velkor::command_handlers::cmd_init
