#pragma once
// Path patterns of the project configuration.

#include <cstdint>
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

  // One step of a glob, 8 bytes: a pattern from a cloned project may hold a million of them.
  struct Token {
    enum class Kind : std::uint8_t { LITERAL, ANY, STAR, CLASS };
    // The literal's code point; for a class, its first range in its component's `ranges`.
    char32_t value = 0;
    std::uint16_t count = 0;  // a class's ranges
    Kind kind = Kind::LITERAL;
    bool negated = false;
  };
  static_assert(sizeof(Token) == 8);
  using Range = std::pair<char32_t, char32_t>;

 private:
  struct Component {
    enum class Kind { LITERAL, GLOB, ANY_DEPTH };
    Kind kind = Kind::LITERAL;
    std::string literal;
    std::vector<Token> tokens;
    std::vector<Range> ranges;  // the classes' code points: single ones and ranges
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
