// A placeholder until the verification step is built.

#include "velkor/repair_tests.hpp"

#include "platform/runtime/errors.hpp"

namespace velkor::repair_tests {

Async<void> repair_tests() {
  throw platform::runtime::RuntimeError("repair_tests is not available in this build yet.");
  co_return;
}

}  // namespace velkor::repair_tests
