#pragma once
// Lints the files the goal changed and has the models repair what the linter reports.

#include "platform/runtime/runtime.hpp"
#include "velkor/env.hpp"

namespace velkor::lint_check {

template <typename T = void>
using Async = platform::runtime::Async<T>;

Async<void> lint_check(env::App& app);

}  // namespace velkor::lint_check
