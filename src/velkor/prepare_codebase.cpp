#include "velkor/prepare_codebase.hpp"

namespace velkor::prepare_codebase {

// Placeholder until the codebase initialisation lands: it keeps the entry's contract (the box is
// enabled again) so that /init can be exercised.
platform::runtime::Async<void> prepare_codebase(env::App& app) {
  app.print("\nThe codebase initialisation is not available in this build yet.", "yellow");
  app.enable_input();
  co_return;
}

}  // namespace velkor::prepare_codebase
