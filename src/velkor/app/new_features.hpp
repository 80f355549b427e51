#pragma once
// What is new in this release, listed under the welcome text (nothing to list: no rows).

#include <array>
#include <string_view>

namespace velkor::new_features {

inline constexpr std::array<std::string_view, 0> NEW_FEATURES = {};

}  // namespace velkor::new_features
