#pragma once
// The /init flow: login and balance checks, the default project configuration, the .gitignore
// entry, the file counts until the user proceeds, and the summaries of the whole project.

#include "platform/runtime/runtime.hpp"
#include "velkor/env.hpp"

namespace velkor::prepare_codebase {

// Runs the whole flow; reports through the output pane, the application's fields and the
// analytics events. Raises nothing but cancellation (after re-enabling the input box).
platform::runtime::Async<void> prepare_codebase(env::App& app);

}  // namespace velkor::prepare_codebase
