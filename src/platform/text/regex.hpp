#pragma once
// Regular expressions through PCRE2 (UTF, UCP, JIT where available) with Python's replacement
// template syntax. A pattern that cannot compile is a ValueError; a match that exceeds the match
// limit is a RuntimeError instead of a hang.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velkor::platform::text {

struct RegexFlags {
  bool ignore_case = false;
  bool multiline = false;
  bool dotall = false;
  // Subjects are valid UTF-8, checked by the caller: PCRE2 skips its own check at every call,
  // which keeps long scans linear. Invalid UTF-8 in this mode is undefined behaviour in PCRE2.
  bool validated_utf = false;
  // Also compiled for PCRE2's hard partial matching (scan_settled_spans) where JIT is available.
  bool partial = false;
};

// The bounds of one substitution over a long text (Regex::sub_bounded).
struct SubBounds {
  std::uint32_t match_limit = 10'000'000;
  std::optional<std::uint32_t> depth_limit = std::nullopt;  // PCRE2's own default
  std::uint32_t heap_limit_kib = 256 * 1024;
  std::size_t jit_stack_max = 8 << 20;  // bytes
  std::size_t window = 64;              // start positions per match call, in code points
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

class Match {
 public:
  // Group n (0 = whole match) or nullopt when it did not take part. A group number or name the
  // pattern does not have is a ValueError ("no such group").
  std::optional<std::string> group(std::size_t n = 0) const;
  std::optional<std::string> group(std::string_view name) const;
  // Byte offsets into the subject; std::string::npos for a group that did not take part.
  std::size_t start(std::size_t n = 0) const;
  std::size_t end(std::size_t n = 0) const;
  std::size_t group_count() const;  // number of capture groups (not counting 0)

 private:
  friend class Regex;
  std::shared_ptr<const std::string> subject_;  // shared by all matches of one scan
  std::vector<std::size_t> spans_;              // pairs start,end; npos when unset
  std::shared_ptr<const void> code_;            // the compiled pattern, for group names
  std::size_t index(std::size_t n) const;
  std::size_t name_index(std::string_view name) const;
};

class Regex {
 public:
  explicit Regex(std::string_view pattern, RegexFlags flags = {});
  ~Regex();
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // re.search / re.match / re.fullmatch
  std::optional<Match> search(std::string_view s, std::size_t pos = 0) const;
  std::optional<Match> match(std::string_view s) const;
  std::optional<Match> fullmatch(std::string_view s) const;
  std::vector<Match> finditer(std::string_view s) const;
  // re.findall: whole matches when there is no group, group 1 when there is one,
  // (more groups: group 1; callers that need all use finditer).
  std::vector<std::string> findall(std::string_view s) const;
  // re.sub(pattern, repl, s, count): repl is a Python template (\1, \g<1>, \g<name>, \n, \\);
  // a bad escape or an unknown group is a ValueError with Python's text ("bad escape \q at
  // position 0", "invalid group reference 2 at position 1"). count 0 = all. Empty matches next to
  // a previous match are replaced too (Python 3.7+). A group that did not take part inserts "".
  std::string sub(std::string_view repl, std::string_view s, std::size_t count = 0,
                  std::size_t* replaced = nullptr) const;
  // sub(repl, s, 0, replaced) under `bounds`, so no pattern runs unbounded: a limit that is hit
  // is the RuntimeError of every match, and a deadline that passes (checked between match calls)
  // is a TimeoutError.
  std::string sub_bounded(std::string_view repl, std::string_view s, const SubBounds& bounds,
                          std::size_t* replaced = nullptr) const;
  // re.split: the texts between matches, each followed by the match's groups ("" for a group that
  // did not take part).
  std::vector<std::string> split(std::string_view s) const;
  const std::string& pattern() const;

  // scan_spans over a text that goes on after `s`: fn(start, end) for each match, in order, that
  // no continuation of the text could change (PCRE2's hard partial matching says when one
  // could); returns where the first match that more text could still change may begin, or
  // s.size() when there is none. Without RegexFlags::partial it works, only slower.
  template <class Fn>
  std::size_t scan_settled_spans(std::string_view s, Fn&& fn) const {
    using F = std::remove_reference_t<Fn>;
    return scan_settled_spans_impl(
        s, [](void* f, std::size_t b, std::size_t e) { (*static_cast<F*>(f))(b, e); },
        const_cast<void*>(static_cast<const void*>(&fn)));
  }

  // finditer's matches as byte offsets, fn(start, end) for each, with no copy of the subject and
  // no Match objects.
  template <class Fn>
  void scan_spans(std::string_view s, Fn&& fn) const {
    using F = std::remove_reference_t<Fn>;
    scan_spans_impl(
        s, [](void* f, std::size_t b, std::size_t e) { (*static_cast<F*>(f))(b, e); },
        const_cast<void*>(static_cast<const void*>(&fn)));
  }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  void scan_spans_impl(std::string_view s, void (*cb)(void*, std::size_t, std::size_t),
                       void* ctx) const;
  std::size_t scan_settled_spans_impl(std::string_view s,
                                      void (*cb)(void*, std::size_t, std::size_t), void* ctx) const;
};

// re.escape(s)
std::string regex_escape(std::string_view s);

}  // namespace velkor::platform::text
