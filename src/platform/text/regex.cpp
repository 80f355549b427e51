// PCRE2 behind Python's re interface: search/match/fullmatch, iteration with Python's empty-match
// rules, and sub with Python's replacement templates.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <variant>

#include "platform/text/internal.hpp"
#include "platform/text/text.hpp"

namespace velkor::platform::text {

namespace {

// Marks "not matched" in spans: make_match puts it in place of PCRE2_UNSET, and start() and end()
// hand it out. group_number() returns it for an unknown name.
constexpr auto NPOS = std::string::npos;
// Bounds for one match call so a pathological pattern fails fast instead of hanging.
constexpr std::uint32_t MATCH_LIMIT = 2'000'000;
constexpr std::uint32_t DEPTH_LIMIT = 100'000;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? fmt::format("PCRE2 error {}", code) : std::string(reinterpret_cast<char*>(buf));
}

// What translate_pattern hands to the Regex constructor. origin has one entry more than pattern
// has bytes, so an error offset at the very end can still be mapped back.
struct Translated {
  std::string pattern;
  std::vector<std::size_t> origin;  // byte of the original pattern for each translated byte
  bool ascii = false;               // a leading (?a): classes and case rules of ASCII only
};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Python-only syntax in PCRE2's spelling: \Z is the very end of the text (\z); {,n} is {0,n};
// \uXXXX and \UXXXXXXXX are \x{...}; a leading global-flags group loses the ASCII flag a (which
// turns UCP off instead) and u, and refuses L as Python does.
Translated translate_pattern(std::string_view p) {
  Translated t;
  t.pattern.reserve(p.size() + 8);
  t.origin.reserve(p.size() + 9);
  // Records for each byte written the source position it stands for, so pieces longer or shorter
  // than their source do not disturb error positions.
  auto put = [&](std::string_view piece, std::size_t from) {
    for (char c : piece) {
      t.pattern.push_back(c);
      t.origin.push_back(from);
    }
  };
  std::size_t i = 0;
  if (p.starts_with("(?")) {
    std::size_t j = 2;
    while (j < p.size() && std::string_view("aiLmsux").find(p[j]) != std::string_view::npos) ++j;
    // Takes just a group that closes right after its flags; (?i:...) is left to the main loop.
    // (?ai) becomes (?i), all of it mapped to byte 0, and (?a) vanishes.
    if (j > 2 && j < p.size() && p[j] == ')') {
      std::string kept;
      for (std::size_t k = 2; k < j; ++k) {
        if (p[k] == 'L')
          throw runtime::ValueError(fmt::format(
              "bad inline flags: cannot use 'L' flag with a str pattern at position {}", k + 1));
        if (p[k] == 'a') {
          t.ascii = true;
        } else if (p[k] != 'u') {
          kept.push_back(p[k]);
        }
      }
      if (!kept.empty()) put("(?" + kept + ")", 0);
      i = j + 1;
    }
  }
  bool in_class = false;
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      const std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (digits && i + 2 + digits <= p.size()) {
        bool hex = true;
        for (std::size_t k = 0; k < digits; ++k) hex = hex && is_hex(p[i + 2 + k]);
        if (hex) {
          put("\\x{" + std::string(p.substr(i + 2, digits)) + "}", i);
          i += 1 + digits;
          continue;
        }
      }
      put(std::string{c, !in_class && e == 'Z' ? 'z' : e}, i);
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      put("[", i);
      // A ']' right after '[' or '[^' is a literal member.
      if (i + 1 < p.size() && p[i + 1] == '^') put("^", ++i);
      if (i + 1 < p.size() && p[i + 1] == ']') put("]", ++i);
      continue;
    }
    if (in_class && c == ']') in_class = false;
    if (!in_class && c == '{' && i + 1 < p.size() && p[i + 1] == ',') {
      std::size_t j = i + 2;
      while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
      if (j > i + 2 && j < p.size() && p[j] == '}') {
        // Replaces just the brace; later rounds copy the comma, the number and the closing brace,
        // so a{,3} becomes a{0,3}. {,} has no digits and is copied as it stands.
        put("{0", i);
        continue;
      }
    }
    put(std::string_view(&c, 1), i);
  }
  t.origin.push_back(p.size());
  return t;
}

// Owns one PCRE2 match block, sized from the pattern so that each group has its pair in ovector().
// The next match call overwrites those offsets, so a scan callback must take what it needs before
// it returns. Copying is off because two owners would free the block twice.
struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code)
      : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!md) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  const PCRE2_SIZE* ovector() const { return pcre2_get_ovector_pointer(md); }
};

// One piece of a parsed replacement template: literal text or a group number.
using TemplatePiece = std::variant<std::string, std::size_t>;

}  // namespace

// The compiled state behind a Regex. match_code() makes the PCRE2 call, run() turns its result
// into found, not found or an exception, and scan() and scan_bounded() loop over run(). Matching
// writes its results into a MatchData made for the call and leaves Impl unchanged.
struct Regex::Impl {
  std::string pattern;
  std::shared_ptr<pcre2_code> code;
  std::shared_ptr<pcre2_match_context> context;
  std::uint32_t captures = 0;
  std::uint32_t match_options = 0;  // PCRE2_NO_UTF_CHECK for validated subjects

  // One pcre2_match call (again without JIT when its stack runs out): PCRE2's result code.
  int match_code(std::string_view s, std::size_t start, std::uint32_t options, MatchData& data,
                 pcre2_match_context* ctx = nullptr) const {
    if (!ctx) ctx = context.get();
    options |= match_options;
    int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start,
                         options, data.md, ctx);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
      rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start,
                       options | PCRE2_NO_JIT, data.md, ctx);
    return rc;
  }

  // A failed match call as an error: limits become RuntimeError.
  [[noreturn]] static void raise(int rc) {
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
      throw runtime::RuntimeError("regular expression is too complex for this text: " +
                                  pcre2_message(rc));
    throw runtime::RuntimeError("regular expression match failed: " + pcre2_message(rc));
  }

  // Runs one match; false when there is none. Limits become RuntimeError.
  bool run(std::string_view s, std::size_t start, std::uint32_t options, MatchData& data,
           pcre2_match_context* ctx = nullptr) const {
    const int rc = match_code(s, start, options, data, ctx);
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    raise(rc);
  }

  Match make_match(const std::shared_ptr<const std::string>& subject, const MatchData& data) const {
    Match m;
    m.subject_ = subject;
    // Shares ownership of the compiled code through an untyped pointer, so name lookups in a Match
    // still work after the Regex is gone. The subject is shared likewise, and the spans are byte
    // offsets into it.
    m.code_ = std::shared_ptr<const void>(code, code.get());
    const PCRE2_SIZE* ov = data.ovector();
    m.spans_.reserve(2 * (captures + 1));
    // Groups that did not match keep their two entries: (a)|(b) on b gives 0, 1, NPOS, NPOS, 0, 1.
    for (std::size_t k = 0; k < 2 * (captures + 1); ++k)
      m.spans_.push_back(ov[k] == PCRE2_UNSET ? NPOS : static_cast<std::size_t>(ov[k]));
    return m;
  }

  // Every match as Python's finditer finds them: after an empty match, the next one may start at
  // the same place only if it is not empty. fn(ovector) returns false to stop.
  template <class Fn>
  void scan(std::string_view s, Fn&& fn) const {
    MatchData data(code.get());
    std::size_t pos = 0;
    bool after_empty = false;
    // a* on baac gives (0,0), (1,3), (3,3) and (4,4): the retry at 0 finds no a, so pos moves to 1
    // and an ordinary search starts there. The bound includes s.size(), where an empty match is
    // still possible.
    while (pos <= s.size()) {
      bool found;
      if (after_empty) {
        found = run(s, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED, data);
        if (!found) {
          if (pos >= s.size()) break;
          // Moves by a whole character, because a start inside a multi-byte sequence would split
          // it.
          detail::next_code_point(s, pos);
          after_empty = false;
          continue;
        }
      } else {
        found = run(s, pos, 0, data);
        if (!found) break;
      }
      const PCRE2_SIZE* ov = data.ovector();
      if (!fn(data)) break;
      pos = ov[1];
      after_empty = ov[0] == ov[1];
    }
  }

  // scan() for long subjects: start positions are tried in windows of `bounds.window` code
  // points (an offset limit per call), and the deadline is checked between calls.
  template <class Fn>
  void scan_bounded(std::string_view s, const SubBounds& bounds, Fn&& fn) const {
    // The limits go on a copy, since the original context is shared by other calls on this Impl.
    std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> ctx(
        pcre2_match_context_copy(context.get()), pcre2_match_context_free);
    if (!ctx) throw std::bad_alloc();
    pcre2_set_match_limit(ctx.get(), bounds.match_limit);
    std::uint32_t depth = bounds.depth_limit.value_or(0);
    // Without a given depth limit, the default that PCRE2 was built with replaces the one copied
    // from the shared context.
    if (!bounds.depth_limit) pcre2_config(PCRE2_CONFIG_DEPTHLIMIT, &depth);
    pcre2_set_depth_limit(ctx.get(), depth);
    pcre2_set_heap_limit(ctx.get(), bounds.heap_limit_kib);
    std::unique_ptr<pcre2_jit_stack, decltype(&pcre2_jit_stack_free)> stack(
        pcre2_jit_stack_create(32 * 1024, bounds.jit_stack_max, nullptr), pcre2_jit_stack_free);
    // The stack must live as long as ctx is used for matching. If it could not be created,
    // matching goes on with JIT's default stack.
    if (stack) pcre2_jit_stack_assign(ctx.get(), nullptr, stack.get());
    const std::size_t window = bounds.window == 0 ? 1 : bounds.window;
    MatchData data(code.get());
    std::size_t pos = 0;
    bool after_empty = false;
    while (pos <= s.size()) {
      // The clock is read between calls; a single call is held back by the match, depth and heap
      // limits instead.
      if (std::chrono::steady_clock::now() >= bounds.deadline)
        throw runtime::TimeoutError("the deadline of the substitution passed");
      bool found;
      if (after_empty) {
        // Lifts the window's limit: the last match may have ended past it, and PCRE2 finds nothing
        // when the start lies beyond the offset limit.
        pcre2_set_offset_limit(ctx.get(), PCRE2_UNSET);
        found = run(s, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED, data, ctx.get());
        if (!found) {
          if (pos >= s.size()) break;
          detail::next_code_point(s, pos);
          after_empty = false;
          continue;
        }
      } else {
        // The limit bounds where a match may start, not where it ends, and includes the limit
        // itself. With a window of 100 on ASCII text, a call at 0 tries starts 0 to 100, and after
        // a failure the next call begins at 101.
        std::size_t limit = pos;
        for (std::size_t k = 0; k < window && limit < s.size(); ++k)
          detail::next_code_point(s, limit);
        pcre2_set_offset_limit(ctx.get(), limit);
        found = run(s, pos, 0, data, ctx.get());
        if (!found) {
          if (limit >= s.size()) break;
          pos = limit;
          detail::next_code_point(s, pos);
          continue;
        }
      }
      const PCRE2_SIZE* ov = data.ovector();
      if (!fn(data)) break;
      pos = ov[1];
      after_empty = ov[0] == ov[1];
    }
  }

  std::size_t group_number(std::string_view name) const {
    // PCRE2 reads the name up to a NUL, which a string_view need not have, hence the copy.
    const std::string key(name);
    const int n =
        pcre2_substring_number_from_name(code.get(), reinterpret_cast<PCRE2_SPTR>(key.c_str()));
    return n < 0 ? NPOS : static_cast<std::size_t>(n);
  }

  std::vector<TemplatePiece> parse_template(std::string_view repl) const;
};

namespace {

// Decides whether the text in \g<...> is looked up as a name or read as a number. Code points from
// 0x80 up pass as letters.
bool is_identifier(const std::u32string& s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool is_octal(char32_t c) {
  return c >= '0' && c <= '7';
}
bool is_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Python's re template parser (re._parser.parse_template): positions in errors count code points.
std::vector<TemplatePiece> Regex::Impl::parse_template(std::string_view repl) const {
  // Decoding first lets an index into t serve directly as an error position in code points.
  const std::u32string t = decode_utf8(repl);
  std::vector<TemplatePiece> pieces;
  std::string literal;
  std::size_t i = 0;
  auto error = [](const std::string& msg, std::size_t pos) {
    return runtime::ValueError(fmt::format("{} at position {}", msg, pos));
  };
  // Stores the literal text gathered so far before the group, which keeps the pieces in order;
  // clear() puts the moved-from string back into a known state. Group 0, the whole match, passes
  // the check.
  auto add_group = [&](std::size_t index, std::size_t pos) {
    if (index > captures) throw error(fmt::format("invalid group reference {}", index), pos);
    if (!literal.empty()) pieces.emplace_back(std::move(literal));
    literal.clear();
    pieces.emplace_back(index);
  };
  while (i < t.size()) {
    const char32_t c = t[i];
    if (c != '\\') {
      detail::put_utf8(literal, c);
      ++i;
      continue;
    }
    if (i + 1 >= t.size()) throw error("bad escape (end of pattern)", i);
    const std::size_t esc = i;
    const char32_t e = t[i + 1];
    i += 2;
    if (e == 'g') {
      if (i >= t.size() || t[i] != '<') throw error("missing <", i);
      ++i;
      const std::size_t name_start = i;
      while (i < t.size() && t[i] != '>') ++i;
      const std::u32string name = t.substr(name_start, i - name_start);
      if (i >= t.size()) {
        if (name.empty()) throw error("missing group name", i);
        throw error("missing >, unterminated name", name_start);
      }
      if (name.empty()) throw error("missing group name", i);
      ++i;
      const std::string name8 = encode_utf8(name);
      // An identifier cannot start with a digit, so \g<1> goes on to parse_int below. Text that is
      // no number and a negative number end in the same error.
      if (is_identifier(name)) {
        const std::size_t index = group_number(name8);
        if (index == NPOS) throw runtime::ValueError("unknown group name " + repr(name8));
        add_group(index, name_start);
        continue;
      }
      std::int64_t index = -1;
      try {
        index = parse_int(name8);
      } catch (const runtime::ValueError&) {
        index = -1;  // reported below with Python's wording
      }
      if (index < 0) throw error("bad character in group name " + repr(name8), name_start);
      add_group(static_cast<std::size_t>(index), name_start);
    } else if (e == '0') {
      // \0, \0o, \0oo: an octal character.
      std::uint32_t v = 0;
      // Takes at most two more octal digits: \012 gives 10, a line feed, and \0123 gives the same
      // followed by a literal 3.
      for (int k = 0; k < 2 && i < t.size() && is_octal(t[i]); ++k) v = v * 8 + (t[i++] - '0');
      detail::put_utf8(literal, v & 0xFF);
    } else if (is_digit(e)) {
      std::size_t digits_end = i;
      if (i < t.size() && is_digit(t[i])) {
        digits_end = ++i;
        // Three octal digits make a character; otherwise one or two digits make a group number.
        // \101 is 64 + 0 + 1 = 65, the letter A, and \400 is 256 and refused. \189 is group 18
        // followed by a literal 9, since 8 is not octal.
        if (is_octal(e) && is_octal(t[i - 1]) && i < t.size() && is_octal(t[i])) {
          ++i;
          const std::uint32_t v = (e - '0') * 64 + (t[i - 2] - '0') * 8 + (t[i - 1] - '0');
          if (v > 0377)
            throw error(
                "octal escape value " + encode_utf8(t.substr(esc, 4)) + " outside of range 0-0o377",
                esc);
          detail::put_utf8(literal, v);
          continue;
        }
      }
      std::size_t index = 0;
      for (std::size_t k = esc + 1; k < digits_end; ++k) index = index * 10 + (t[k] - '0');
      add_group(index, esc + 1);
    } else {
      if (const char target = detail::escape_target(e, "abfnrtv\\", "\a\b\f\n\r\t\v\\")) {
        literal.push_back(target);
      } else if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z')) {
        throw error("bad escape \\" + std::string(1, static_cast<char>(e)), esc);
      } else {
        // Any other escaped character stays as written, backslash included.
        literal.push_back('\\');
        detail::put_utf8(literal, e);
      }
    }
  }
  if (!literal.empty()) pieces.emplace_back(std::move(literal));
  return pieces;
}

// ---- Match ----

std::size_t Match::index(std::size_t n) const {
  // The bound check behind group(), start() and end(). 0 is the whole match and group_count() the
  // last group, so both are accepted.
  if (n > group_count()) throw runtime::ValueError("no such group");
  return n;
}

std::size_t Match::name_index(std::string_view name) const {
  const std::string key(name);
  const int n = pcre2_substring_number_from_name(static_cast<const pcre2_code*>(code_.get()),
                                                 reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (n < 0) throw runtime::ValueError("no such group");
  return static_cast<std::size_t>(n);
}

std::optional<std::string> Match::group(std::size_t n) const {
  const std::size_t k = index(n);
  const std::size_t b = spans_[2 * k], e = spans_[2 * k + 1];
  // A group that took no part in the match gives nullopt, while one that matched empty text gives
  // an empty string.
  if (b == NPOS) return std::nullopt;
  return subject_->substr(b, e - b);
}

std::optional<std::string> Match::group(std::string_view name) const {
  return group(name_index(name));
}
std::size_t Match::start(std::size_t n) const {
  return spans_[2 * index(n)];
}
std::size_t Match::end(std::size_t n) const {
  return spans_[2 * index(n) + 1];
}
std::size_t Match::group_count() const {
  return spans_.size() / 2 - 1;
}

// ---- Regex ----

Regex::Regex(std::string_view pattern, RegexFlags flags) : impl_(std::make_shared<Impl>()) {
  impl_->pattern = std::string(pattern);
  const Translated translated = translate_pattern(pattern);
  // ALT_CIRCUMFLEX: Python's (?m)^ also matches after a final line feed.
  std::uint32_t options = PCRE2_UTF | PCRE2_ALT_CIRCUMFLEX | PCRE2_USE_OFFSET_LIMIT;
  // Validated subjects: PCRE2 skips its UTF check at every call, which keeps long scans linear.
  if (flags.validated_utf)
    impl_->match_options = PCRE2_NO_UTF_CHECK;
  else
    options |= PCRE2_MATCH_INVALID_UTF;
  if (!translated.ascii) options |= PCRE2_UCP;
  if (flags.ignore_case) options |= PCRE2_CASELESS;
  if (flags.multiline) options |= PCRE2_MULTILINE;
  if (flags.dotall) options |= PCRE2_DOTALL;
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> cctx(
      pcre2_compile_context_create(nullptr), pcre2_compile_context_free);
  if (!cctx) throw std::bad_alloc();
  // Makes the line feed the one line ending for ., ^ and $, whatever default PCRE2 was built with.
  pcre2_set_newline(cctx.get(), PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.pattern.data()),
                                   translated.pattern.size(), options, &err, &offset, cctx.get());
  if (!code) {
    // The position in code points of the pattern as given.
    const std::size_t byte = translated.origin[std::min(offset, translated.origin.size() - 1)];
    throw runtime::ValueError(
        fmt::format("{} at position {}", pcre2_message(err), length(pattern.substr(0, byte))));
  }
  impl_->code = std::shared_ptr<pcre2_code>(code, pcre2_code_free);
  // (?a) patterns run in the interpreter: PCRE2 10.42's JIT, in invalid-UTF mode without UCP,
  // lets \S, \W and \D (and other negated classes) miss multi-byte characters, which Python's
  // ASCII classes match.
  if (!translated.ascii) {
    // Falls back to the interpreter when JIT is unavailable.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE | (flags.partial ? PCRE2_JIT_PARTIAL_HARD : 0));
  }
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  if (!ctx) throw std::bad_alloc();
  impl_->context = std::shared_ptr<pcre2_match_context>(ctx, pcre2_match_context_free);
  pcre2_set_match_limit(ctx, MATCH_LIMIT);
  pcre2_set_depth_limit(ctx, DEPTH_LIMIT);
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl_->captures);
}

Regex::~Regex() = default;
// Copies share one Impl through its shared_ptr, so copying a Regex does not compile the pattern
// again.
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::pattern() const {
  return impl_->pattern;
}

void Regex::scan_spans_impl(std::string_view s, void (*cb)(void*, std::size_t, std::size_t),
                            void* ctx) const {
  impl_->scan(s, [&](const MatchData& data) {
    const PCRE2_SIZE* ov = data.ovector();
    cb(ctx, static_cast<std::size_t>(ov[0]), static_cast<std::size_t>(ov[1]));
    return true;
  });
}

// Scans text that may continue later and reports matches that more text cannot change; the result
// is the offset from which to scan again. a+ on aabaa reports (0,2); the run at 3 touches the end,
// so 2 is returned, where that search began.
std::size_t Regex::scan_settled_spans_impl(std::string_view s,
                                           void (*cb)(void*, std::size_t, std::size_t),
                                           void* ctx) const {
  MatchData data(impl_->code.get());
  std::size_t pos = 0;
  bool after_empty = false;
  while (pos <= s.size()) {
    const std::uint32_t options =
        PCRE2_PARTIAL_HARD | (after_empty ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0);
    const int rc = impl_->match_code(s, pos, options, data);
    if (rc == PCRE2_ERROR_PARTIAL) return pos;
    if (rc == PCRE2_ERROR_NOMATCH) {
      // Neither a match nor a partial one was found, so nothing up to the end can begin a match
      // and the whole text is settled.
      if (!after_empty) return s.size();
      if (pos >= s.size()) return s.size();
      detail::next_code_point(s, pos);
      after_empty = false;
      continue;
    }
    if (rc < 0) Impl::raise(rc);
    const PCRE2_SIZE* ov = data.ovector();
    // An empty match at the end could still grow.
    if (ov[0] == ov[1] && ov[1] == s.size()) return static_cast<std::size_t>(ov[0]);
    cb(ctx, static_cast<std::size_t>(ov[0]), static_cast<std::size_t>(ov[1]));
    pos = ov[1];
    after_empty = ov[0] == ov[1];
  }
  return s.size();
}

std::optional<Match> Regex::search(std::string_view s, std::size_t pos) const {
  if (pos > s.size()) return std::nullopt;
  // All of s is passed along with a start offset, so lookbehind and \b at pos still see the text
  // before it. The subject is copied just when a match is found.
  MatchData data(impl_->code.get());
  if (!impl_->run(s, pos, 0, data)) return std::nullopt;
  return impl_->make_match(std::make_shared<const std::string>(s), data);
}

std::optional<Match> Regex::match(std::string_view s) const {
  MatchData data(impl_->code.get());
  if (!impl_->run(s, 0, PCRE2_ANCHORED, data)) return std::nullopt;
  return impl_->make_match(std::make_shared<const std::string>(s), data);
}

std::optional<Match> Regex::fullmatch(std::string_view s) const {
  MatchData data(impl_->code.get());
  // The end anchor makes PCRE2 try other ways until a match reaches the end, so a|ab on ab gives
  // ab instead of failing after a.
  if (!impl_->run(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, data)) return std::nullopt;
  return impl_->make_match(std::make_shared<const std::string>(s), data);
}

std::vector<Match> Regex::finditer(std::string_view s) const {
  std::vector<Match> out;
  // One copy of the subject is shared by all the matches, which therefore do not depend on the
  // caller's text.
  const auto subject = std::make_shared<const std::string>(s);
  impl_->scan(*subject, [&](const MatchData& data) {
    out.push_back(impl_->make_match(subject, data));
    return true;
  });
  return out;
}

std::vector<std::string> Regex::findall(std::string_view s) const {
  std::vector<std::string> out;
  // With capture groups each result is the text of group 1, otherwise the whole match. A group 1
  // that did not match gives an empty string.
  const std::size_t g = impl_->captures == 0 ? 0 : 1;
  impl_->scan(s, [&](const MatchData& data) {
    const PCRE2_SIZE* ov = data.ovector();
    if (ov[2 * g] == PCRE2_UNSET)
      out.emplace_back();
    else
      out.emplace_back(s.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    return true;
  });
  return out;
}

namespace {

// Appends the template's expansion for one match.
void expand(std::string& out, const std::vector<TemplatePiece>& pieces, std::string_view s,
            const PCRE2_SIZE* ov) {
  for (const auto& piece : pieces) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      out += *text;
    } else {
      const std::size_t g = std::get<std::size_t>(piece);
      if (ov[2 * g] != PCRE2_UNSET) out.append(s.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
  }
}

}  // namespace

std::string Regex::sub(std::string_view repl, std::string_view s, std::size_t count,
                       std::size_t* replaced) const {
  // Parsed before the scan, so a bad template throws even when nothing matches.
  const auto pieces = impl_->parse_template(repl);
  std::string out;
  std::size_t last = 0, n = 0;
  impl_->scan(s, [&](const MatchData& data) {
    const PCRE2_SIZE* ov = data.ovector();
    // Copies the text since the previous match. Replacing x* by - in ax meets (0,0), (1,2) and
    // (2,2) and gives -a--.
    out.append(s.substr(last, ov[0] - last));
    expand(out, pieces, s, ov);
    last = ov[1];
    ++n;
    // A count of 0 means no limit; otherwise the scan stops after that many matches and the rest
    // of s is appended unchanged.
    return count == 0 || n < count;
  });
  out.append(s.substr(last));
  if (replaced) *replaced = n;
  return out;
}

// Replaces every match as sub() does, but through scan_bounded(). If the deadline or a limit
// throws, no partial text comes back and *replaced is left as it was.
std::string Regex::sub_bounded(std::string_view repl, std::string_view s, const SubBounds& bounds,
                               std::size_t* replaced) const {
  const auto pieces = impl_->parse_template(repl);
  std::string out;
  std::size_t last = 0, n = 0;
  impl_->scan_bounded(s, bounds, [&](const MatchData& data) {
    const PCRE2_SIZE* ov = data.ovector();
    if (out.empty()) out.reserve(s.size() + s.size() / 8);
    out.append(s.substr(last, ov[0] - last));
    expand(out, pieces, s, ov);
    last = ov[1];
    ++n;
    return true;
  });
  if (n == 0) {
    if (replaced) *replaced = 0;
    return std::string(s);
  }
  out.append(s.substr(last));
  if (replaced) *replaced = n;
  return out;
}

std::vector<std::string> Regex::split(std::string_view s) const {
  std::vector<std::string> out;
  std::size_t last = 0;
  impl_->scan(s, [&](const MatchData& data) {
    const PCRE2_SIZE* ov = data.ovector();
    out.emplace_back(s.substr(last, ov[0] - last));
    // The groups follow the text before their match: (,) on a,b gives a, then the comma, then b.
    // With n matches the result has n * (captures + 1) + 1 entries, and a group that did not match
    // adds an empty string.
    for (std::size_t g = 1; g <= impl_->captures; ++g) {
      if (ov[2 * g] == PCRE2_UNSET)
        out.emplace_back();
      else
        out.emplace_back(s.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
    last = ov[1];
    return true;
  });
  out.emplace_back(s.substr(last));
  return out;
}

std::string regex_escape(std::string_view s) {
  static constexpr std::string_view SPECIAL = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Works on bytes: those of a multi-byte character are 0x80 or higher and so not in the list,
    // which keeps the character whole. White space and # are escaped so that they stay literal in
    // extended mode.
    if (SPECIAL.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace velkor::platform::text
