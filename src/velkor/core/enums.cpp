/*
 * Holds the run-time parts of the enumerations: the throw for an unknown name and the lookup of a
 * model family in any letter case.
 */
#include "velkor/core/enums.hpp"

#include <string>

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"

namespace velkor::enums {

namespace text = platform::text;
namespace runtime = platform::runtime;

void detail::throw_unknown_name(std::string_view name) {
  throw runtime::KeyError(text::repr(name));
}

LlmFamily LlmFamily::from_name(std::string_view llm_family_name) {
  const std::string upper = text::upper(llm_family_name);
  // The table's names are upper case, so "Qwen" is found as "QWEN"; the error below quotes the
  // caller's own spelling.
  if (auto family = try_by_name(upper)) return *family;
  throw runtime::ValueError("Unknown LLM family: " + std::string(llm_family_name));
}

}  // namespace velkor::enums
