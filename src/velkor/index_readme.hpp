#pragma once
// The README's command reference, read into the application's command_ref.

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"

namespace velkor::index_readme {

// Placeholder until the codebase-knowledge subsystem lands: returns {} and leaves command_ref.
platform::runtime::Async<nlohmann::ordered_json> index_readme();

}  // namespace velkor::index_readme
