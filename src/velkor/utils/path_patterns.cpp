// Path patterns of the project configuration and of #file(...): anchored at the project root,
// matching a whole path or a leading run of its components, with *, ?, [...], \ and a "**"
// component. Compiled once per call site.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/text.hpp"
#include "velkor/utils/path_patterns.hpp"

namespace velkor::utils {
namespace {

namespace text = platform::text;

void split_components(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
}

// A character class's code points: single ones and ranges, at its place in `ranges`.
bool class_matches(const PathPatterns::Token& t, const std::vector<PathPatterns::Range>& ranges,
                   char32_t c) {
  bool hit = false;
  for (std::size_t i = t.value; i < std::size_t{t.value} + t.count; ++i)
    if (ranges[i].first <= c && c <= ranges[i].second) {
      hit = true;
      break;
    }
  return hit != t.negated;
}

bool glob_matches(const std::vector<PathPatterns::Token>& tokens,
                  const std::vector<PathPatterns::Range>& ranges, std::u32string_view s) {
  using Kind = PathPatterns::Token::Kind;
  std::size_t ti = 0, si = 0;
  std::size_t star_t = std::string::npos, star_s = 0;
  while (si < s.size()) {
    if (ti < tokens.size()) {
      const auto& t = tokens[ti];
      if (t.kind == Kind::STAR) {
        star_t = ti++;
        star_s = si;
        continue;
      }
      bool ok = t.kind == Kind::ANY || (t.kind == Kind::LITERAL && t.value == s[si]) ||
                (t.kind == Kind::CLASS && class_matches(t, ranges, s[si]));
      if (ok) {
        ++ti;
        ++si;
        continue;
      }
    }
    if (star_t == std::string::npos) return false;
    ti = star_t + 1;
    si = ++star_s;
  }
  while (ti < tokens.size() && tokens[ti].kind == Kind::STAR) ++ti;
  return ti == tokens.size();
}

}  // namespace

PathPatterns::Component PathPatterns::compile_component(std::string_view part) {
  Component c;
  if (part == "**") {
    c.kind = Component::Kind::ANY_DEPTH;
    return c;
  }
  if (part.find_first_of("*?[\\") == std::string_view::npos) {
    c.kind = Component::Kind::LITERAL;
    c.literal = std::string(part);
    return c;
  }
  c.kind = Component::Kind::GLOB;
  const std::u32string cps = text::decode_utf8(part);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    Token t;
    char32_t ch = cps[i];
    if (ch == U'*') {
      // Runs of stars are one star.
      if (!c.tokens.empty() && c.tokens.back().kind == Token::Kind::STAR) continue;
      t.kind = Token::Kind::STAR;
    } else if (ch == U'?') {
      t.kind = Token::Kind::ANY;
    } else if (ch == U'\\' && i + 1 < cps.size()) {
      t.kind = Token::Kind::LITERAL;
      t.value = cps[++i];
    } else if (ch == U'[') {
      // A class runs to the first "]" after its first member; an unclosed "[" is literal.
      std::size_t j = i + 1;
      bool negated = j < cps.size() && (cps[j] == U'!' || cps[j] == U'^');
      if (negated) ++j;
      std::size_t first = j;
      std::vector<std::pair<char32_t, char32_t>> ranges;
      bool closed = false;
      while (j < cps.size()) {
        if (cps[j] == U']' && j > first) {
          closed = true;
          break;
        }
        char32_t lo = cps[j];
        if (lo == U'\\' && j + 1 < cps.size()) lo = cps[++j];
        if (j + 2 < cps.size() && cps[j + 1] == U'-' && cps[j + 2] != U']') {
          char32_t hi = cps[j + 2];
          j += 2;
          if (hi == U'\\' && j + 1 < cps.size()) hi = cps[++j];
          ranges.emplace_back(lo, hi);
        } else {
          ranges.emplace_back(lo, lo);
        }
        ++j;
      }
      // A class of more ranges than a token counts is refused, as a pattern it cannot hold.
      if (closed && ranges.size() <= UINT16_MAX && c.ranges.size() <= UINT32_MAX - ranges.size()) {
        t.kind = Token::Kind::CLASS;
        t.negated = negated;
        t.value = static_cast<char32_t>(c.ranges.size());
        t.count = static_cast<std::uint16_t>(ranges.size());
        c.ranges.insert(c.ranges.end(), ranges.begin(), ranges.end());
        i = j;
      } else if (closed) {
        throw platform::runtime::ValueError(
            "A path pattern's character class holds more than 65,535 ranges.");
      } else {
        t.kind = Token::Kind::LITERAL;
        t.value = ch;
      }
    } else {
      t.kind = Token::Kind::LITERAL;
      t.value = ch;
    }
    c.tokens.push_back(t);
  }
  c.tokens.shrink_to_fit();
  c.ranges.shrink_to_fit();
  return c;
}

PathPatterns::PathPatterns(const std::vector<std::string>& patterns) {
  for (const auto& raw : patterns) {
    std::string_view p = raw;
    while (true) {
      if (p.starts_with("./"))
        p.remove_prefix(2);
      else if (p.starts_with("/"))
        p.remove_prefix(1);
      else
        break;
    }
    while (p.ends_with("/")) p.remove_suffix(1);
    if (p.empty()) continue;  // an empty pattern matches nothing
    std::vector<Component> compiled;
    std::vector<std::string_view> parts;
    split_components(p, parts);
    for (std::string_view part : parts) compiled.push_back(compile_component(part));
    patterns_.push_back(std::move(compiled));
  }
  patterns_.shrink_to_fit();
}

bool PathPatterns::matches(std::string_view path) const {
  if (patterns_.empty()) return false;
  // Scratch kept per thread: a listing tests every path against every pattern, and fresh
  // buffers for each test cost more than the matching.
  thread_local std::vector<std::string_view> parts;
  thread_local std::vector<std::u32string> decoded;
  thread_local std::vector<char> decoded_done, reach, next;
  split_components(path, parts);
  const std::size_t n = parts.size();
  if (decoded.size() < n) decoded.resize(n);
  decoded_done.assign(n, 0);
  auto component_matches = [&](const Component& c, std::size_t index) {
    if (c.kind == Component::Kind::LITERAL) return c.literal == parts[index];
    if (!decoded_done[index]) {
      decoded[index] = text::decode_utf8(parts[index]);
      decoded_done[index] = 1;
    }
    return glob_matches(c.tokens, c.ranges, decoded[index]);
  };
  for (const auto& pattern : patterns_) {
    // A pattern of plain names (a target path, a folder) matches exactly when its names lead the
    // path's: no search needed.
    const bool plain = std::all_of(pattern.begin(), pattern.end(), [](const Component& c) {
      return c.kind == Component::Kind::LITERAL;
    });
    if (plain) {
      if (pattern.size() <= n &&
          std::equal(pattern.begin(), pattern.end(), parts.begin(),
                     [](const Component& c, std::string_view part) { return c.literal == part; }))
        return true;
      continue;
    }
    // reach[k]: the pattern's components so far can end just before path component k.
    reach.assign(n + 1, 0);
    reach[0] = 1;
    bool alive = true;
    for (const auto& comp : pattern) {
      next.assign(n + 1, 0);
      if (comp.kind == Component::Kind::ANY_DEPTH) {
        bool any = false;
        for (std::size_t k = 0; k <= n; ++k) {
          any = any || reach[k];
          next[k] = any;
        }
      } else {
        for (std::size_t k = 0; k < n; ++k)
          if (reach[k] && component_matches(comp, k)) next[k + 1] = 1;
      }
      reach.swap(next);
      alive = std::any_of(reach.begin(), reach.end(), [](char v) { return v != 0; });
      if (!alive) break;
    }
    // The whole pattern matched a leading run (or all) of the path's components.
    if (alive) return true;
  }
  return false;
}

bool should_ignore(std::string_view path, const PathPatterns& patterns) {
  return patterns.matches(path);
}
bool should_include(std::string_view path, const PathPatterns& patterns) {
  return patterns.matches(path);
}
bool should_ignore(std::string_view path, const std::vector<std::string>& patterns) {
  return PathPatterns(patterns).matches(path);
}
bool should_include(std::string_view path, const std::vector<std::string>& patterns) {
  return PathPatterns(patterns).matches(path);
}

std::vector<std::string> pattern_list_setting(const Json& config, std::string_view key) {
  std::vector<std::string> out;
  if (!config.is_object()) return out;
  auto it = config.find(std::string(key));
  if (it == config.end()) return out;
  auto fail = [&] {
    throw platform::runtime::ValueError(
        "The '" + std::string(key) + "' setting of .velkor/config.json must be a list of texts.");
  };
  if (!it->is_array()) fail();
  for (const auto& v : *it) {
    if (!v.is_string()) fail();
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace velkor::utils
