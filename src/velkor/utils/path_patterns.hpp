#pragma once
// Path patterns of the project configuration.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkor/utils/json.hpp"

namespace velkor::utils {

// The syntax (README, "Path patterns"): "/" separates components; a leading "./" or "/" and a
// trailing "/" are dropped; an empty pattern matches nothing. A pattern matches a path when it
// matches the whole path or a leading run of its components, anchored at the project root.
// Within a component: * (any run), ? (one character), [...] with ! or ^ and ranges, \ quotes.
// A component that is exactly ** matches zero or more components. Case-sensitive.
class PathPatterns {
 public:
  PathPatterns() = default;
  explicit PathPatterns(const std::vector<std::string>& patterns);
  bool matches(std::string_view path) const;
  bool empty() const { return patterns_.empty(); }

  struct Token {
    enum class Kind { LITERAL, ANY, STAR, CLASS };
    Kind kind = Kind::LITERAL;
    char32_t literal = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };

 private:
  struct Component {
    enum class Kind { LITERAL, GLOB, ANY_DEPTH };
    Kind kind = Kind::LITERAL;
    std::string literal;
    std::vector<Token> tokens;
  };
  static Component compile_component(std::string_view part);
  std::vector<std::vector<Component>> patterns_;
};
bool should_ignore(std::string_view path, const PathPatterns& patterns);
bool should_include(std::string_view path, const PathPatterns& patterns);
bool should_ignore(std::string_view path, const std::vector<std::string>& patterns);
bool should_include(std::string_view path, const std::vector<std::string>& patterns);
// A list setting of the project configuration: empty when missing; ValueError "The '<key>'
// setting of .velkor/config.json must be a list of texts." for any other shape.
std::vector<std::string> pattern_list_setting(const Json& config, std::string_view key);

}  // namespace velkor::utils
