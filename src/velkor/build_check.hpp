#pragma once
// Builds the project and has the models repair a failing build.

#include "platform/runtime/runtime.hpp"
#include "velkor/env.hpp"

namespace velkor::build_check {

template <typename T = void>
using Async = platform::runtime::Async<T>;

Async<void> build_check(env::App& app);

}  // namespace velkor::build_check
