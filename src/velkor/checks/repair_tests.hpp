#pragma once
// Repairs the goal's failing tests: one model session per failing test, one after the other, each
// shown as one status line.

#include <string>

#include "platform/runtime/async.hpp"
#include "platform/runtime/runtime.hpp"
#include "velkor/core/goal_record.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::repair_tests {

// Finds the failing tests (filtered to the goal) and repairs each with the editing tools; once a
// session has answered, the tests run again and that run decides as the first one would (failed
// with "The tests still fail after the repairs: <ids>." when it names failing tests, and with a
// last line saying so when a repair had answered PASSED or DELETED). An error of a search passes
// to the caller (of the first one, before anything is printed); a failed repair is logged and the
// next test goes on; cancellation ends it at once. Failed, naming the tests that still fail, also
// when the tests could not be run or a failed run named no test.
platform::runtime::Async<env::CheckResult> repair_tests(env::App& app);

// The repair prompt for one test, with the test command, the goal and its change records.
std::string build_prompt(const env::App& app, const std::string& failing_test_id);

}  // namespace velkor::repair_tests
