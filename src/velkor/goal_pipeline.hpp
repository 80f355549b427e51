#pragma once
// One goal from its text to the commit: the gates, the preparation, the stages in their fixed
// order, and the outcome in app.goal_status.

#include <string>

#include "platform/runtime/runtime.hpp"
#include "velkor/env.hpp"

namespace velkor::goal_pipeline {

template <typename T = void>
using Async = platform::runtime::Async<T>;

// Runs one goal. A failed goal ends normally with goal_status "failure"; a cancelled one sets
// "cancelled", cleans up and passes the cancellation on. `user_input` is taken by value so the
// coroutine owns it.
Async<void> goal_pipeline(env::App& app, std::string user_input);

}  // namespace velkor::goal_pipeline
