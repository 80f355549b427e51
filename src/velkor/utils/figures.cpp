// Figures as the messages show them.
#include <cmath>

#include "platform/text/text.hpp"
#include "velkor/utils.hpp"

namespace velkor::utils {

std::string rate_display(double rate) {
  if (std::isfinite(rate) && std::trunc(rate) == rate) {
    if (rate == 0) return "0";  // also -0.0
    return platform::text::format_fixed(rate, 0);
  }
  return platform::text::format_fixed(rate, 2);
}

}  // namespace velkor::utils
