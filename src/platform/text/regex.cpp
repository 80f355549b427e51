// PCRE2 behind Python's re interface: search/match/fullmatch, iteration with Python's empty-match
// rules, and sub with Python's replacement templates.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <variant>

#include "platform/text/internal.hpp"
#include "platform/text/text.hpp"

namespace velkor::platform::text {

namespace {

constexpr auto NPOS = std::string::npos;
// Bounds for one match call so a pathological pattern fails fast instead of hanging.
constexpr std::uint32_t MATCH_LIMIT = 2'000'000;
constexpr std::uint32_t DEPTH_LIMIT = 100'000;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? fmt::format("PCRE2 error {}", code) : std::string(reinterpret_cast<char*>(buf));
}

// Python's \Z is the very end of the text, which PCRE2 spells \z.
std::string translate_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      out.push_back(c);
      out.push_back(!in_class && p[i + 1] == 'Z' ? 'z' : p[i + 1]);
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      // A ']' right after '[' or '[^' is a literal member.
      if (i + 1 < p.size() && p[i + 1] == '^') out.push_back(p[++i]);
      if (i + 1 < p.size() && p[i + 1] == ']') out.push_back(p[++i]);
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out.push_back(c);
  }
  return out;
}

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

struct Regex::Impl {
  std::string pattern;
  std::shared_ptr<pcre2_code> code;
  std::shared_ptr<pcre2_match_context> context;
  std::uint32_t captures = 0;

  // Runs one match; false when there is none. Limits become RuntimeError.
  bool run(std::string_view s, std::size_t start, std::uint32_t options, MatchData& data) const {
    int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start,
                         options, data.md, context.get());
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
      rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start,
                       options | PCRE2_NO_JIT, data.md, context.get());
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
      throw runtime::RuntimeError("regular expression is too complex for this text: " +
                                  pcre2_message(rc));
    throw runtime::RuntimeError("regular expression match failed: " + pcre2_message(rc));
  }

  Match make_match(const std::shared_ptr<const std::string>& subject, const MatchData& data) const {
    Match m;
    m.subject_ = subject;
    m.code_ = std::shared_ptr<const void>(code, code.get());
    const PCRE2_SIZE* ov = data.ovector();
    m.spans_.reserve(2 * (captures + 1));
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
    while (pos <= s.size()) {
      bool found;
      if (after_empty) {
        found = run(s, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED, data);
        if (!found) {
          if (pos >= s.size()) break;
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

  std::size_t group_number(std::string_view name) const {
    const std::string key(name);
    const int n =
        pcre2_substring_number_from_name(code.get(), reinterpret_cast<PCRE2_SPTR>(key.c_str()));
    return n < 0 ? NPOS : static_cast<std::size_t>(n);
  }

  std::vector<TemplatePiece> parse_template(std::string_view repl) const;
};

namespace {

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
  const std::u32string t = decode_utf8(repl);
  std::vector<TemplatePiece> pieces;
  std::string literal;
  std::size_t i = 0;
  auto error = [](const std::string& msg, std::size_t pos) {
    return runtime::ValueError(fmt::format("{} at position {}", msg, pos));
  };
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
      for (int k = 0; k < 2 && i < t.size() && is_octal(t[i]); ++k) v = v * 8 + (t[i++] - '0');
      detail::put_utf8(literal, v & 0xFF);
    } else if (is_digit(e)) {
      std::size_t digits_end = i;
      if (i < t.size() && is_digit(t[i])) {
        digits_end = ++i;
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
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags.ignore_case) options |= PCRE2_CASELESS;
  if (flags.multiline) options |= PCRE2_MULTILINE;
  if (flags.dotall) options |= PCRE2_DOTALL;
  const std::string translated = translate_pattern(pattern);
  int err = 0;
  PCRE2_SIZE offset = 0;
  // Python's newline is "\n" alone, whatever PCRE2's build default is.
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> cctx(
      pcre2_compile_context_create(nullptr), pcre2_compile_context_free);
  if (!cctx) throw std::bad_alloc();
  pcre2_set_newline(cctx.get(), PCRE2_NEWLINE_LF);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()),
                                   translated.size(), options, &err, &offset, cctx.get());
  if (!code)
    throw runtime::ValueError(fmt::format("{} at position {}", pcre2_message(err), offset));
  impl_->code = std::shared_ptr<pcre2_code>(code, pcre2_code_free);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  if (!ctx) throw std::bad_alloc();
  impl_->context = std::shared_ptr<pcre2_match_context>(ctx, pcre2_match_context_free);
  pcre2_set_match_limit(ctx, MATCH_LIMIT);
  pcre2_set_depth_limit(ctx, DEPTH_LIMIT);
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl_->captures);
}

Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::pattern() const {
  return impl_->pattern;
}

std::optional<Match> Regex::search(std::string_view s, std::size_t pos) const {
  if (pos > s.size()) return std::nullopt;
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
  if (!impl_->run(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, data)) return std::nullopt;
  return impl_->make_match(std::make_shared<const std::string>(s), data);
}

std::vector<Match> Regex::finditer(std::string_view s) const {
  std::vector<Match> out;
  const auto subject = std::make_shared<const std::string>(s);
  impl_->scan(*subject, [&](const MatchData& data) {
    out.push_back(impl_->make_match(subject, data));
    return true;
  });
  return out;
}

std::vector<std::string> Regex::findall(std::string_view s) const {
  std::vector<std::string> out;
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

std::string Regex::sub(std::string_view repl, std::string_view s, std::size_t count,
                       std::size_t* replaced) const {
  const auto pieces = impl_->parse_template(repl);
  std::string out;
  std::size_t last = 0, n = 0;
  impl_->scan(s, [&](const MatchData& data) {
    const PCRE2_SIZE* ov = data.ovector();
    out.append(s.substr(last, ov[0] - last));
    for (const auto& piece : pieces) {
      if (const auto* text = std::get_if<std::string>(&piece)) {
        out += *text;
      } else {
        const std::size_t g = std::get<std::size_t>(piece);
        if (ov[2 * g] != PCRE2_UNSET) out.append(s.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
      }
    }
    last = ov[1];
    ++n;
    return count == 0 || n < count;
  });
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
    if (SPECIAL.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace velkor::platform::text
