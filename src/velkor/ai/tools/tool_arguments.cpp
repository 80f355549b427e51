// Kind checks of the arguments a model passes to a tool.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/tool_arguments.hpp"
#include "velkor/utils/json.hpp"

namespace velkor::ai::tools::tool_arguments {

namespace {

using Json = nlohmann::ordered_json;

// Being noreturn, it lets arg_int and arg_optional_int end on this call without a return value.
[[noreturn]] void kind_error(std::string_view name, std::string_view expected, const Json& value) {
  throw platform::runtime::ValueError("argument '" + std::string(name) + "' must be " +
                                      std::string(expected) + ", not " +
                                      platform::text::python_type_name(value));
}

std::optional<std::int64_t> as_int(const Json& value) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  // nlohmann's is_number_integer is also true for unsigned values, so the second test leaves those
  // to the range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // A cast alone would turn 9223372036854775808 into a negative number; here it becomes MAX.
    return u > static_cast<std::uint64_t>(MAX) ? MAX : static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double x = value.get<double>();
    // 3.0 passes and becomes 3, while 3.5 is no integer. Infinity equals its own floor, so it
    // needs the isfinite test.
    if (!std::isfinite(x) || std::floor(x) != x) return std::nullopt;
    // The bound is 2^63, because MAX itself has no exact double. Casting a double outside the
    // target's range is undefined, so both bounds are tested before the cast; -2^63 fits exactly,
    // hence the strict comparison on the next line.
    if (x >= 9223372036854775808.0) return MAX;
    if (x < -9223372036854775808.0) return MIN;
    return static_cast<std::int64_t>(x);
  }
  return std::nullopt;
}

}  // namespace

const std::string& arg_text(const Json& value, std::string_view name) {
  if (!value.is_string()) kind_error(name, "a string", value);
  // The reference points into `value`, so it lasts only as long as that JSON value stays alive and
  // unchanged.
  return value.get_ref<const std::string&>();
}

std::int64_t arg_int(const Json& value, std::string_view name) {
  if (auto n = as_int(value)) return *n;
  kind_error(name, "an integer", value);
}

std::optional<std::int64_t> arg_optional_int(const Json& value, std::string_view name) {
  // Null must be taken out first: as_int gives nullopt for it too, which below means a wrong kind.
  if (value.is_null()) return std::nullopt;
  if (auto n = as_int(value)) return n;
  kind_error(name, "an integer or null", value);
}

std::vector<std::string> arg_text_list(const Json& value, std::string_view name) {
  if (!value.is_array()) kind_error(name, "a list of strings", value);
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) {
      throw platform::runtime::ValueError("argument '" + std::string(name) +
                                          "' must be a list of strings, not a list holding " +
                                          platform::text::python_type_name(item));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace velkor::ai::tools::tool_arguments
