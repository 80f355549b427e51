/*
 * Finishes at once with an empty JSON object as its result.
 */
#include "velkor/index_readme.hpp"

namespace velkor::index_readme {

platform::runtime::Async<nlohmann::ordered_json> index_readme() {
  co_return nlohmann::ordered_json::object();
}

}  // namespace velkor::index_readme
