// The developer rate as the savings line and the usage report show it.

#include <cmath>

#include "platform/text/text.hpp"
#include "velkor/utils/rates.hpp"

namespace velkor::utils {

std::string rate_display(double rate) {
  // Python's float.is_integer(): whole rates show no decimals, the others exactly two.
  if (std::isfinite(rate) && rate == std::floor(rate)) {
    if (rate == 0) return "0";  // also -0.0
    return platform::text::format_fixed(rate, 0);
  }
  return platform::text::format_fixed(rate, 2);
}

}  // namespace velkor::utils
