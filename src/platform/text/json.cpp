// JSON text in Python's json module forms: dumps with its separators, indent layout, ASCII
// escaping and float repr; loads with its error wording and positions.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/text/internal.hpp"
#include "platform/text/text.hpp"

namespace velkor::platform::text {

using detail::next_code_point;
using detail::put_utf8;

namespace {

constexpr char HEX[] = "0123456789abcdef";

// 0: copy as is; 1: short escape or \u00XX; 2: non-ASCII (validate, maybe escape).
struct EscapeTable {
  unsigned char kind[256];
  char short_form[32 + 1];
  constexpr EscapeTable() : kind{}, short_form{} {
    for (int c = 0; c < 0x20; ++c) kind[c] = 1;
    kind[static_cast<unsigned char>('"')] = 1;
    kind[static_cast<unsigned char>('\\')] = 1;
    for (int c = 0x80; c < 0x100; ++c) kind[c] = 2;
    short_form['\b'] = 'b';
    short_form['\f'] = 'f';
    short_form['\n'] = 'n';
    short_form['\r'] = 'r';
    short_form['\t'] = 't';
  }
};
constexpr EscapeTable ESCAPES;

void append_u_escape(std::string& out, unsigned v) {
  char e[6] = {'\\',        'u', HEX[(v >> 12) & 0xF], HEX[(v >> 8) & 0xF], HEX[(v >> 4) & 0xF],
               HEX[v & 0xF]};
  out.append(e, 6);
}

// Copies unescaped stretches in one append: run marks the start of the text not yet written, and
// an escape first flushes the bytes from run to i, then moves run past itself.
void write_string(std::string& out, std::string_view s, bool ascii) {
  out.push_back('"');
  const char* data = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0;
  for (std::size_t i = 0; i < n;) {
    const auto b = static_cast<unsigned char>(data[i]);
    const unsigned char kind = ESCAPES.kind[b];
    if (kind == 0 && !(ascii && b == 0x7F)) {
      ++i;
      continue;
    }
    out.append(data + run, i - run);
    if (kind == 1) {
      if (b == '"' || b == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (ESCAPES.short_form[b]) {
        out.push_back('\\');
        out.push_back(ESCAPES.short_form[b]);
      } else {
        append_u_escape(out, b);
      }
      ++i;
    } else if (b == 0x7F) {
      append_u_escape(out, b);
      ++i;
    } else {
      const std::size_t start = i;
      char32_t cp = next_code_point(s, i);
      // U+FFFD may stand in the text itself or be the decoder's answer to malformed bytes.
      // Comparing the source bytes tells the two apart, so that malformed ones are replaced below
      // and not copied.
      const bool genuine =
          cp != detail::REPLACEMENT || s.substr(start, i - start) == "\xEF\xBF\xBD";
      if (!ascii) {
        if (genuine) {
          out.append(data + start, i - start);
        } else {
          out.append("\xEF\xBF\xBD");
        }
      } else if (cp >= 0x10000) {
        cp -= 0x10000;
        append_u_escape(out, 0xD800 + (cp >> 10));
        append_u_escape(out, 0xDC00 + (cp & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
    }
    run = i;
  }
  out.append(data + run, n - run);
  out.push_back('"');
}

// Walks a value recursively and appends its text to the caller's string. It keeps references to
// that string and to the options, so both must outlive it. array() and object() call back into
// value() with level + 1, which newline() turns into indentation.
class Dumper {
 public:
  // With indent 0 or more a line break follows each comma, so the separator drops its trailing
  // space; the colon keeps its space unless compact is set.
  Dumper(std::string& out, const DumpOptions& opt)
      : out_(out),
        opt_(opt),
        item_sep_(opt.compact || opt.indent >= 0 ? "," : ", "),
        key_sep_(opt.compact ? ":" : ": ") {}

  void value(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        break;
      case Json::value_t::boolean:
        out_ += v.get_ref<const Json::boolean_t&>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        integer(v.get_ref<const Json::number_integer_t&>());
        break;
      case Json::value_t::number_unsigned:
        integer(v.get_ref<const Json::number_unsigned_t&>());
        break;
      case Json::value_t::number_float:
        floating(v.get_ref<const Json::number_float_t&>());
        break;
      case Json::value_t::string:
        write_string(out_, v.get_ref<const Json::string_t&>(), opt_.ensure_ascii);
        break;
      case Json::value_t::array:
        array(v, level);
        break;
      case Json::value_t::object:
        object(v, level);
        break;
      case Json::value_t::binary:
        throw runtime::ValueError("Object of type bytes is not JSON serializable");
      case Json::value_t::discarded:
        throw runtime::ValueError("Object of type discarded is not JSON serializable");
    }
  }

 private:
  template <class T>
  void integer(T n) {
    // The longest 64-bit results, -9223372036854775808 and 18446744073709551615, have 20
    // characters, so to_chars has room and its error code is not needed.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }

  void floating(double x) {
    // These spellings are the ones Parser::value accepts, so such values survive dumps and loads.
    // They must be caught before write_float_repr, which spells them nan and inf.
    if (std::isnan(x)) {
      out_ += "NaN";
    } else if (std::isinf(x)) {
      out_ += x < 0 ? "-Infinity" : "Infinity";
    } else {
      char buf[40];
      out_.append(buf, detail::write_float_repr(x, buf));
    }
  }

  void newline(int level) {
    // A negative indent keeps everything on one line. Indent 0 still breaks lines but adds no
    // spaces; indent 2 at level 3 adds six.
    if (opt_.indent < 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(opt_.indent), ' ');
  }

  void array(const Json& v, int level) {
    // Without this case, indent mode would put line breaks between the brackets of an empty array.
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out_ += item_sep_;
      first = false;
      newline(level + 1);
      value(item, level + 1);
    }
    newline(level);
    out_.push_back(']');
  }

  // The caller passes the same first flag for all members of one object, so the separator precedes
  // each member but the first.
  void member(const std::string& key, const Json& item, int level, bool& first) {
    if (!first) out_ += item_sep_;
    first = false;
    newline(level + 1);
    write_string(out_, key, opt_.ensure_ascii);
    out_ += key_sep_;
    value(item, level + 1);
  }

  void object(const Json& v, int level) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    bool first = true;
    if (opt_.sort_keys) {
      // Sorts pointers, since the pairs have const keys and v must stay as it is. std::string
      // compares unsigned bytes, which for valid UTF-8 is code point order, as Python sorts its
      // str keys.
      std::vector<const std::pair<const std::string, Json>*> items;
      items.reserve(v.size());
      for (const auto& kv : v.get_ref<const Json::object_t&>()) items.push_back(&kv);
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (auto* kv : items) member(kv->first, kv->second, level, first);
    } else {
      for (const auto& kv : v.get_ref<const Json::object_t&>())
        member(kv.first, kv.second, level, first);
    }
    newline(level);
    out_.push_back('}');
  }

  std::string& out_;
  const DumpOptions& opt_;
  const char* item_sep_;
  const char* key_sep_;
};

// ---- loads ----

constexpr int MAX_DEPTH = 1000;

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Signals "no value here" (Python's StopIteration inside the scanner) with the byte position.
struct NoValue {
  // Thrown by value() and number() at any depth and turned into "Expecting value" by document().
  // For [1,] the position is 3, the closing bracket.
  std::size_t pos;
};

// Recursive descent over a view of the text, which must stay alive while parsing. value(),
// number(), array() and object() take the position by reference and leave it just past what they
// read; white space around a value is skipped by their callers.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Json document() {
    if (s_.starts_with("\xEF\xBB\xBF")) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    std::size_t i = skip(0);
    Json v;
    try {
      v = value(i, 0);
    } catch (const NoValue& nv) {
      fail("Expecting value", nv.pos);
    }
    i = skip(i);
    // number() stops after a leading zero, so 01 parses as 0 and then fails here at char 1.
    if (i != s_.size()) fail("Extra data", i);
    return v;
  }

 private:
  [[noreturn]] void fail(std::string_view msg, std::size_t byte_pos) const {
    // Python counts positions in code points.
    std::size_t pos = 0, line = 1, col_start = 0;
    for (std::size_t i = 0; i < byte_pos && i < s_.size();) {
      if (s_[i] == '\n') {
        ++line;
        col_start = pos + 1;
      }
      next_code_point(s_, i);
      ++pos;
    }
    throw JsonDecodeError(
        fmt::format("{}: line {} column {} (char {})", msg, line, pos - col_start + 1, pos));
  }

  std::size_t skip(std::size_t i) const {
    while (i < s_.size() && json_space(s_[i])) ++i;
    return i;
  }

  bool literal(std::size_t i, std::string_view word) const {
    return s_.substr(i, word.size()) == word;
  }

  // Parses the value at i and moves i past it.
  Json value(std::size_t& i, int depth) {
    if (i >= s_.size()) throw NoValue{i};
    const char c = s_[i];
    switch (c) {
      case '"': {
        Json v = string(i + 1, i);
        return v;
      }
      case '{':
        return object(i, depth + 1);
      case '[':
        return array(i, depth + 1);
      case 'n':
        // A word that does not match in full goes on to number(), which throws NoValue at the same
        // position. The comma operator moves i before the result is built.
        if (literal(i, "null")) return i += 4, Json(nullptr);
        break;
      case 't':
        if (literal(i, "true")) return i += 4, Json(true);
        break;
      case 'f':
        if (literal(i, "false")) return i += 5, Json(false);
        break;
      case 'N':
        if (literal(i, "NaN")) return i += 3, Json(std::nan(""));
        break;
      case 'I':
        if (literal(i, "Infinity")) return i += 8, Json(HUGE_VAL);
        break;
      case '-':
        if (literal(i, "-Infinity")) return i += 9, Json(-HUGE_VAL);
        break;
      default:
        break;
    }
    return number(i);
  }

  // Takes the longest prefix that forms a number and leaves the rest to the caller: 1.x gives 1
  // with i at the dot, and 2e+ gives 2 with i at the e.
  Json number(std::size_t& i) {
    const std::size_t start = i;
    std::size_t k = i;
    if (k < s_.size() && s_[k] == '-') ++k;
    if (k < s_.size() && s_[k] >= '1' && s_[k] <= '9') {
      while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
    } else if (k < s_.size() && s_[k] == '0') {
      ++k;
    } else {
      throw NoValue{start};
    }
    bool is_float = false;
    if (k + 1 < s_.size() && s_[k] == '.' && s_[k + 1] >= '0' && s_[k + 1] <= '9') {
      is_float = true;
      k += 2;
      while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
    }
    if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
      std::size_t e = k + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      const std::size_t digits = e;
      while (e < s_.size() && s_[e] >= '0' && s_[e] <= '9') ++e;
      if (e > digits) {
        is_float = true;
        k = e;
      }
    }
    i = k;
    const std::string_view text = s_.substr(start, k - start);
    if (!is_float) {
      // Signed is tried first, so 9223372036854775807 is stored signed, 9223372036854775808
      // unsigned, and 18446744073709551616 goes on to the float below.
      std::int64_t n = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), n);
      if (r.ec == std::errc()) return Json(n);
      std::uint64_t u = 0;
      r = std::from_chars(text.data(), text.data() + text.size(), u);
      if (r.ec == std::errc()) return Json(u);
      // Beyond 64 bits: kept as the nearest float rather than refused.
    }
    // No test is needed before the dereference: the text scanned above fits the grammar of
    // parse_decimal_double, which returns a value even on overflow, infinity for 1e999.
    return Json(*detail::parse_decimal_double(text));
  }

  // i is just after the opening quote; begin is the quote. Moves i past the closing quote.
  Json string(std::size_t i, std::size_t& end_out) {
    const std::size_t begin = i - 1;
    std::string out;
    // Set by a raw non-ASCII byte, so that strings without one skip the repair at the end.
    bool high = false;
    for (;;) {
      std::size_t next = i;
      char c = 0;
      for (; next < s_.size(); ++next) {
        c = s_[next];
        if (c == '"' || c == '\\') break;
        if (static_cast<unsigned char>(c) <= 0x1F) fail("Invalid control character at", next);
        if (static_cast<unsigned char>(c) >= 0x80) high = true;
      }
      if (next >= s_.size()) fail("Unterminated string starting at", begin);
      out.append(s_.data() + i, next - i);
      ++next;
      if (c == '"') {
        end_out = next;
        break;
      }
      // A backslash as the last byte has nothing to escape, so it counts as a missing closing
      // quote, reported at the opening one.
      if (next == s_.size()) fail("Unterminated string starting at", begin);
      c = s_[next];
      if (c != 'u') {
        const char e = detail::escape_target(c, "\"\\/bfnrt", "\"\\/\b\f\n\r\t");
        if (!e) fail("Invalid \\escape", next - 1);
        out.push_back(e);
        i = next + 1;
        continue;
      }
      // \uXXXX, with a following low surrogate joined to a high one.
      ++next;
      const std::size_t u_pos = next - 1;
      char32_t cp = 0;
      if (!hex4(next, cp)) fail("Invalid \\uXXXX escape", u_pos);
      next += 4;
      // The bound leaves room for a whole second escape and one more character. If that escape is
      // not a low surrogate, next stays put and the following round decodes it by itself.
      if (cp >= 0xD800 && cp <= 0xDBFF && next + 6 < s_.size() && s_[next] == '\\' &&
          s_[next + 1] == 'u') {
        char32_t low = 0;
        if (!hex4(next + 2, low)) fail("Invalid \\uXXXX escape", next + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          next += 6;
        }
      }
      put_utf8(out, cp);  // a lone surrogate becomes U+FFFD
      i = next;
    }
    if (high) out = repair_utf8(out);
    return Json(std::move(out));
  }

  // On failure cp may hold some of the digits, so it is usable only after a true result.
  bool hex4(std::size_t at, char32_t& cp) const {
    // Python needs the four digits and one more character (the closing quote at least).
    if (at + 4 >= s_.size()) return false;
    cp = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const int h = hex_value(s_[k]);
      if (h < 0) return false;
      cp = (cp << 4) | static_cast<char32_t>(h);
    }
    return true;
  }

  // The outermost container has depth 1, so 1000 nested levels are accepted and the next one
  // throws. This bounds the recursion through value(), array() and object().
  void enter(int depth, const char* what) const {
    if (depth > MAX_DEPTH)
      throw runtime::RuntimeError(fmt::format(
          "maximum recursion depth exceeded while decoding a JSON {} from a unicode string", what));
  }

  Json array(std::size_t& i, int depth) {
    enter(depth, "array");
    Json arr = Json::array();
    std::size_t k = skip(i + 1);
    if (k < s_.size() && s_[k] == ']') {
      i = k + 1;
      return arr;
    }
    for (;;) {
      arr.push_back(value(k, depth));
      k = skip(k);
      if (k < s_.size() && s_[k] == ']') break;
      if (k >= s_.size() || s_[k] != ',') fail("Expecting ',' delimiter", k);
      // After a comma the loop goes straight to value(), so a closing bracket there is a missing
      // value and not the end of the array.
      k = skip(k + 1);
    }
    i = k + 1;
    return arr;
  }

  Json object(std::size_t& i, int depth) {
    enter(depth, "object");
    Json obj = Json::object();
    std::size_t k = skip(i + 1);
    if (k < s_.size() && s_[k] == '}') {
      i = k + 1;
      return obj;
    }
    for (;;) {
      // This also runs after a comma, so {"a":1,} fails here at the closing brace.
      if (k >= s_.size() || s_[k] != '"')
        fail("Expecting property name enclosed in double quotes", k);
      std::size_t after = 0;
      Json key = string(k + 1, after);
      k = skip(after);
      if (k >= s_.size() || s_[k] != ':') fail("Expecting ':' delimiter", k);
      k = skip(k + 1);
      // A repeated key overwrites the earlier value, so the last one wins.
      obj[key.get_ref<const std::string&>()] = value(k, depth);
      k = skip(k);
      if (k < s_.size() && s_[k] == '}') break;
      if (k >= s_.size() || s_[k] != ',') fail("Expecting ',' delimiter", k);
      k = skip(k + 1);
    }
    i = k + 1;
    return obj;
  }

  std::string_view s_;
};

}  // namespace

std::string dumps(const Json& v, const DumpOptions& opt) {
  std::string out;
  Dumper(out, opt).value(v, 0);
  return out;
}

// The result owns its strings, so the text behind s has to live just until the call returns.
Json loads(std::string_view s) {
  return Parser(s).document();
}

Json repair_strings(Json v) {
  switch (v.type()) {
    case Json::value_t::string: {
      auto& str = v.get_ref<std::string&>();
      if (!is_valid_utf8(str)) str = repair_utf8(str);
      return v;
    }
    case Json::value_t::array:
      for (auto& item : v) item = repair_strings(std::move(item));
      return v;
    case Json::value_t::object: {
      // Keys cannot be changed in place, so the object is rebuilt. Keys that differ before the
      // repair but are equal after it become one member with the later value.
      Json out = Json::object();
      for (auto& [key, item] : v.get_ref<Json::object_t&>())
        out[repair_utf8(key)] = repair_strings(std::move(item));
      return out;
    }
    default:
      return v;
  }
}

}  // namespace velkor::platform::text
