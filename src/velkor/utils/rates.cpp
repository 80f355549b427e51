// The developer rate, the hours it prices, and the rate as the savings line and the usage report
// show it.

#include "velkor/utils/rates.hpp"

#include <cmath>
#include <exception>

#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/json.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::utils {
namespace text = platform::text;
namespace runtime = platform::runtime;

namespace {
std::optional<double> valid_rate(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double rate = value.get<double>();
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  return rate;
}
}  // namespace

double get_dev_rate(env::App& app) {
  Json config;
  try {
    config = load_project_config();
  } catch (const std::exception&) {
    // An unreadable file: the configuration loaded at start (or at the last scan) still counts.
    if (app.project_config) config = *app.project_config;
  }
  if (!config.is_object() || !config.contains("dev_rate")) return env::DEFAULT_DEV_RATE;
  const Json& stored = config["dev_rate"];
  if (auto rate = valid_rate(stored)) return *rate;
  runtime::logging::warning("Ignoring invalid dev_rate in the project configuration: {}",
                            text::py_str(stored));
  return env::DEFAULT_DEV_RATE;
}

std::string format_hours_to_h_m(double hours) {
  if (!std::isfinite(hours) || hours < 0) return "0h 0m";
  const double minutes = std::round(hours * 60.0);
  // Beyond 2^53 minutes a double holds no exact minute; such a value shows its whole hours.
  constexpr double EXACT_LIMIT = 9007199254740992.0;
  if (minutes >= EXACT_LIMIT) return text::format_fixed(std::floor(hours), 0) + "h 0m";
  const auto whole = static_cast<std::int64_t>(minutes);
  return std::to_string(whole / 60) + "h " + std::to_string(whole % 60) + "m";
}

std::string rate_display(double rate) {
  // Python's float.is_integer(): whole rates show no decimals, the others exactly two.
  if (std::isfinite(rate) && rate == std::floor(rate)) {
    if (rate == 0) return "0";  // also -0.0
    return platform::text::format_fixed(rate, 0);
  }
  return platform::text::format_fixed(rate, 2);
}

}  // namespace velkor::utils
