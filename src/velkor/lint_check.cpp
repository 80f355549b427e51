// A placeholder until the verification step is built.

#include "velkor/lint_check.hpp"

#include "platform/runtime/errors.hpp"

namespace velkor::lint_check {

Async<void> lint_check(env::App& /*app*/) {
  throw platform::runtime::RuntimeError("lint_check is not available in this build yet.");
  co_return;
}

}  // namespace velkor::lint_check
