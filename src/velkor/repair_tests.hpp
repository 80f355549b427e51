#pragma once
// Finds the failing tests of the project's test command and has the models repair them.

#include "platform/runtime/runtime.hpp"

namespace velkor::repair_tests {

template <typename T = void>
using Async = platform::runtime::Async<T>;

Async<void> repair_tests();

}  // namespace velkor::repair_tests
