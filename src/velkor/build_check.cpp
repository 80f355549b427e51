// A placeholder until the verification step is built.

#include "velkor/build_check.hpp"

#include "platform/runtime/errors.hpp"

namespace velkor::build_check {

Async<void> build_check(env::App& /*app*/) {
  throw platform::runtime::RuntimeError("build_check is not available in this build yet.");
  co_return;
}

}  // namespace velkor::build_check
