#pragma once
// The JSON form every helper reads and writes: keys keep their order.

#include <nlohmann/json.hpp>

namespace velkor::utils {

using Json = nlohmann::ordered_json;

}  // namespace velkor::utils
