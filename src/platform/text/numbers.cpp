// Python's int()/float() parsing, float repr, fixed formats and str/list reprs.

#include <fmt/format.h>
#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/text/internal.hpp"
#include "platform/text/text.hpp"

namespace velkor::platform::text {

using detail::next_code_point;
using detail::put_utf8;

namespace {

bool ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}

// Value of a Unicode decimal digit: Nd characters come in aligned runs of ten.
int unicode_digit_value(char32_t cp) {
  // Counts the decimal digits directly before cp. U+0665 has five, U+0660 to U+0664, so its value
  // is 5; the remainder handles runs that touch, where the count goes past nine.
  int steps = 0;
  while (cp > 0 &&
         utf8proc_category(static_cast<utf8proc_int32_t>(cp - 1)) == UTF8PROC_CATEGORY_ND) {
    --cp;
    ++steps;
  }
  return steps % 10;
}

// As Python does before parsing a number: non-ASCII white space becomes ' ', non-ASCII decimal
// digits become ASCII digits, any other non-ASCII character becomes '?' (never valid).
std::string to_ascii_number_text(std::string_view s) {
  // Each code point yields one ASCII byte, so the later steps can work on bytes. A '?' fits
  // neither number grammar and leads to the usual error.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_code_point(s, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (isspace(c)) {
      out.push_back(' ');
    } else if (utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND) {
      out.push_back(static_cast<char>('0' + unicode_digit_value(c)));
    } else {
      out.push_back('?');
    }
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Drops underscores that sit between two digits; nullopt when any other underscore is present.
std::optional<std::string> remove_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      out.push_back(s[i]);
      continue;
    }
    // The neighbours are looked up in s, not in out, so 1_000 passes while 1__0, _1, 1_ and 1_.5
    // are refused.
    if (i == 0 || i + 1 >= s.size() || !digit(s[i - 1]) || !digit(s[i + 1])) return std::nullopt;
  }
  return out;
}

// repr truncated to n code points, as Python's "%.200R".
std::string truncated_repr(std::string_view s, std::size_t n) {
  std::string r = repr(s);
  if (length(r) <= n) return r;
  return slice(r, 0, static_cast<std::int64_t>(n));
}

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    // Folds a alone, so b must be given in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

void append_hex(std::string& out, const char* prefix, std::uint32_t v, int width) {
  out += prefix;
  static constexpr char HEX[] = "0123456789abcdef";
  // Starts at the highest of width digits: 0x85 with width 2 is shifted by 4 and then by 0, which
  // writes 85.
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out.push_back(HEX[(v >> shift) & 0xF]);
}

}  // namespace

namespace detail {

// Checks the whole text against the grammar first, because from_chars would also take inf, nan or
// just a valid prefix. The digit counts and the exponent gathered on the way are used again when
// from_chars reports a value out of range.
std::optional<double> parse_decimal_double(std::string_view text) {
  // Grammar: [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits]
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t mantissa = i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < text.size() && digit(text[i])) ++i, ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    if (i >= text.size() || !digit(text[i])) return std::nullopt;
    while (i < text.size() && digit(text[i])) {
      // The exponent stops growing once it reaches 1,000,000,000, so a long run of digits cannot
      // overflow it; the remaining digits are still consumed.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0;
  // from_chars takes a minus sign but no plus sign, so a plus is stepped over. text[0] exists
  // because a digit was found above.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), value);
  if (ec == std::errc() && ptr == text.data() + text.size()) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: overflow becomes inf and underflow 0.0, as strtod does for Python.
  long long magnitude = exponent;
  // Finds the power of ten for a value written as 0.d with d its first nonzero digit. 1e400 gives
  // 400 + 1 = 401 and so infinity; 0.001e-400 loses one for each of the two zeros after the point,
  // giving -402 and so zero.
  std::size_t k = mantissa;
  for (; k < mantissa_end && (text[k] == '0' || text[k] == '.'); ++k) {
    if (k >= mantissa + int_digits && text[k] == '0') --magnitude;
  }
  if (k == mantissa_end) return negative ? -0.0 : 0.0;
  if (k < mantissa + int_digits) magnitude += static_cast<long long>(mantissa + int_digits - k);
  const double result = magnitude > 0 ? HUGE_VAL : 0.0;
  return negative ? -result : result;
}

// Writes the text and a closing NUL, and returns the length without the NUL. buf needs at least 25
// bytes, for a text such as -1.2345678901234567e-308. Without a precision, to_chars gives the
// shortest digits that read back as the same double.
std::size_t write_float_repr(double x, char* buf) {
  if (std::isnan(x)) return std::strlen(std::strcpy(buf, "nan"));
  if (std::isinf(x)) return std::strlen(std::strcpy(buf, x < 0 ? "-inf" : "inf"));
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  // sci is "[-]d[.ddd]e(+|-)XX": collect the digits and the exponent, then lay out as repr does.
  const char* p = sci;
  char* out = buf;
  // The sign is taken from the text and not from a comparison with zero, so -0.0 keeps it.
  if (*p == '-') *out++ = *p++;
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  ++p;
  const bool exp_negative = *p == '-';
  ++p;
  int exp = 0;
  for (; p < res.ptr; ++p) exp = exp * 10 + (*p - '0');
  if (exp_negative) exp = -exp;
  // Exponents -4 to 15 are written out, as in 0.0001 and 1000000000000000.0; 1e-05 and 1e+16 keep
  // the exponent form.
  if (exp < -4 || exp >= 16) {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, static_cast<std::size_t>(n - 1));
      out += n - 1;
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a >= 100) *out++ = static_cast<char>('0' + a / 100);
    *out++ = static_cast<char>('0' + a / 10 % 10);
    *out++ = static_cast<char>('0' + a % 10);
  } else if (exp >= 0) {
    // Places without a digit are filled with zeros: 1500.0 has digits 15 and exp 3, which gives
    // 1500 and then .0. 12.75 has exp 1, which gives 12 and leaves 75 for after the point.
    for (int k = 0; k <= exp; ++k) *out++ = k < n ? digits[k] : '0';
    *out++ = '.';
    if (n > exp + 1) {
      std::memcpy(out, digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
      out += n - exp - 1;
    } else {
      *out++ = '0';
    }
  } else {
    *out++ = '0';
    *out++ = '.';
    // 0.00123 has digits 123 and exp -3, so two zeros go between the point and the digits.
    for (int k = 0; k < -exp - 1; ++k) *out++ = '0';
    std::memcpy(out, digits, static_cast<std::size_t>(n));
    out += n;
  }
  *out = '\0';
  return static_cast<std::size_t>(out - buf);
}

bool is_printable(char32_t cp) {
  // The plain space is the one separator that counts as printable; the ZS case below would refuse
  // it.
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

void append_repr(std::string& out, std::string_view s) {
  const bool has_single = s.find('\'') != s.npos;
  const bool has_double = s.find('"') != s.npos;
  // Double quotes are used just when the text has a single quote and no double one. With both
  // kinds present the single quote is chosen, and those inside are escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  out.push_back(quote);
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_code_point(s, i);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex(out, "\\x", c, 2);
    } else if (c < 0x7F || is_printable(c)) {
      put_utf8(out, c);
    } else if (c <= 0xFF) {
      append_hex(out, "\\x", c, 2);
    } else if (c <= 0xFFFF) {
      append_hex(out, "\\u", c, 4);
    } else {
      append_hex(out, "\\U", c, 8);
    }
  }
  out.push_back(quote);
}

}  // namespace detail

std::int64_t parse_int(std::string_view s) {
  const std::string ascii = to_ascii_number_text(s);
  std::string_view t = trim_ascii(ascii);
  auto invalid = [&] {
    return runtime::ValueError("invalid literal for int() with base 10: " + truncated_repr(s, 200));
  };
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // At most one sign was removed, so +-5 stops here, as do an empty text and a leading underscore.
  if (t.empty() || !digit(t[0])) throw invalid();
  const auto cleaned = remove_underscores(t);
  if (!cleaned) throw invalid();
  for (char c : *cleaned)
    if (!digit(c)) throw invalid();
  // Accumulate as a negative number so INT64_MIN parses.
  std::int64_t v = 0;
  for (char c : *cleaned) {
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, which gives the exact bound: at v = -922337203685477580 the digit 8 passes and reaches
    // INT64_MIN, while 9 makes the bound -922337203685477579 and throws.
    if (v < (INT64_MIN + d) / 10) throw runtime::ValueError("int too large to convert to C long");
    v = v * 10 - d;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused here and not negated.
    if (v == INT64_MIN) throw runtime::ValueError("int too large to convert to C long");
    v = -v;
  }
  return v;
}

double parse_float(std::string_view s) {
  const std::string ascii = to_ascii_number_text(s);
  std::string_view t = trim_ascii(ascii);
  auto invalid = [&] {
    return runtime::ValueError("could not convert string to float: " + repr(s));
  };
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The words are tested before the decimal parser runs, because its grammar does not include
  // them.
  if (equals_nocase(body, "inf") || equals_nocase(body, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (equals_nocase(body, "nan")) return negative ? -std::nan("") : std::nan("");
  const auto cleaned = remove_underscores(t);
  if (!cleaned) throw invalid();
  const auto v = detail::parse_decimal_double(*cleaned);
  if (!v) throw invalid();
  return *v;
}

std::optional<double> parse_finite_float(std::string_view s) {
  // The grammar of parse_decimal_double is exactly the one allowed here; only the stripping and
  // the refusal of an overflow are added.
  const std::string t = strip(s);
  const auto v = detail::parse_decimal_double(t);
  // 1e400 arrives as infinity and is refused, while 1e-400 arrives as 0.0 and is accepted.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::string float_repr(double x) {
  char buf[40];
  return std::string(buf, detail::write_float_repr(x, buf));
}

std::string seconds_text(double seconds) {
  std::string s = float_repr(seconds);
  if (endswith(s, ".0")) s.resize(s.size() - 2);
  return s;
}

std::string format_fixed(double x, int decimals, bool thousands) {
  if (std::isnan(x)) return "nan";  // Python drops the sign of a NaN
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // The largest double has 309 digits before the point, so 400 extra bytes cover them with the
  // sign and the point. decimals must not be negative, since it is cast to an unsigned size.
  std::string buf(static_cast<std::size_t>(decimals) + 400, '\0');
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
  buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
  if (!thousands) return buf;
  const std::size_t sign = buf[0] == '-' ? 1 : 0;
  std::size_t int_end = buf.find('.');
  if (int_end == std::string::npos) int_end = buf.size();
  std::string out = buf.substr(0, sign);
  const std::size_t int_len = int_end - sign;
  for (std::size_t k = 0; k < int_len; ++k) {
    // A comma goes in where the number of digits left is a multiple of three: for 1234567 that is
    // at k 1 and 4, giving 1,234,567. Leaving out k 0 keeps 123456 from starting with a comma.
    if (k && (int_len - k) % 3 == 0) out.push_back(',');
    out.push_back(buf[sign + k]);
  }
  out += buf.substr(int_end);
  return out;
}

std::string py_bool(bool b) {
  return b ? "True" : "False";
}

std::string repr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  detail::append_repr(out, s);
  return out;
}

std::string repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    detail::append_repr(out, items[i]);
  }
  out += "]";
  return out;
}

}  // namespace velkor::platform::text
