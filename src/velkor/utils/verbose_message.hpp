#pragma once
// The verbose progress lines of a goal.

#include <string_view>

namespace velkor::utils {

// Prints `text` through the application on the loop when the current goal record has verbose
// set; otherwise nothing. Any thread; never throws.
void verbose_message(std::string_view text) noexcept;

}  // namespace velkor::utils
