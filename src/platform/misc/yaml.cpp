// YAML through yaml-cpp for the syntax; scalar meaning and output by the YAML 1.1 rules that a
// safe loader applies, so files written by other tools keep their values.

#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>

#include <yaml-cpp/yaml.h>

#include "platform/misc/misc.hpp"
#include "platform/text/text.hpp"

namespace velkor::platform::misc {
namespace {

// Turns YAML text into Json values and Json values back into block-style YAML. yaml_load has
// yaml-cpp parse the text, then convert walks the node tree, charging one Budget for the whole
// load, and hands untagged plain scalars to yaml_resolve_plain. yaml_dump goes the other way
// through emit and its helpers, which append to one output string. Both directions meet in
// yaml_resolve_plain: quote_scalar asks it whether a text would be read back as itself before
// leaving it unquoted, so a change to the scalar patterns changes reading and quoting together.
constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";

// Just these spellings count: `yEs`, or a lone `y` or `n`, stays text. yaml_resolve_plain tells
// true from false by the first letter and the length, so a new word here needs a look there.
const std::regex& bool_re() {
  static const std::regex re(
      "yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  return re;
}
// The empty alternative at the end makes an empty scalar null, as in `key:` with nothing after it.
const std::regex& null_re() {
  static const std::regex re("~|null|Null|NULL|");
  return re;
}
// In order: binary, octal, decimal, hexadecimal and base 60. `09` fits none of them, since 9 is no
// octal digit and a decimal may not start with 0, so it stays text.
const std::regex& int_re() {
  static const std::regex re(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
  return re;
}
// A dot is required in every form and an exponent needs its sign: `1e5` and `1.0e5` are text,
// `1.0e+5` is a number. float_text relies on this when it writes.
const std::regex& float_re() {
  static const std::regex re(
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  return re;
}

bool full_match(std::string_view s, const std::regex& re) {
  return std::regex_match(s.begin(), s.end(), re);
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

[[noreturn]] void out_of_range(std::string_view s) {
  throw YamlError("integer out of range: " + std::string(s));
}

// Expects a scalar that int_re has matched, so at least one digit is left once underscores and
// sign are gone. `1_000` gives 1000, `0b101` gives 5, `010` gives 8 and `-1:30` gives -90.
std::int64_t to_int(std::string_view scalar) {
  std::string v = without_underscores(scalar);
  int sign = 1;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    if (v[0] == '-') sign = -1;
    v.erase(0, 1);
  }
  auto parse_base = [&](std::string_view digits, int base) -> std::int64_t {
    // Reached by forms such as `0x_`, whose digits were all underscores.
    if (digits.empty()) return 0;
    // strtoll reports overflow through errno and does not reset it on success, so a stale ERANGE
    // would refuse a good number.
    errno = 0;
    std::string d(digits);
    char* end = nullptr;
    long long n = std::strtoll(d.c_str(), &end, base);
    if (errno == ERANGE) out_of_range(scalar);
    return n;
  };
  if (v == "0") return 0;
  if (v.rfind("0b", 0) == 0) return sign * parse_base(std::string_view(v).substr(2), 2);
  if (v.rfind("0x", 0) == 0) return sign * parse_base(std::string_view(v).substr(2), 16);
  // The 0b and 0x prefixes must be tested before this, as they start with 0 too. No base 60 number
  // gets caught here, because int_re wants those to start with 1 to 9.
  if (v[0] == '0') return sign * parse_base(v, 8);
  if (v.find(':') != std::string::npos) {
    std::int64_t total = 0;
    for (const auto& part : text::split(v, ":")) {
      // Checked before the multiplication, since signed overflow cannot be detected afterwards.
      if (total > std::numeric_limits<std::int64_t>::max() / 60) out_of_range(scalar);
      total = total * 60 + parse_base(part, 10);
    }
    return sign * total;
  }
  return sign * parse_base(v, 10);
}

// Expects a match of float_re. Lowering the case lets one comparison serve `.inf`, `.Inf` and
// `.INF`.
double to_float(std::string_view scalar) {
  std::string v = text::lower(without_underscores(scalar));
  double sign = 1;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    if (v[0] == '-') sign = -1;
    v.erase(0, 1);
  }
  if (v == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (v == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (v.find(':') != std::string::npos) {
    auto parts = text::split(v, ":");
    double total = 0;
    // All parts but the last are whole base 60 digits; the last may carry a fraction. `1:30.5`
    // gives 1 * 60 + 30.5 = 90.5.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) total = total * 60 + std::stod(parts[i]);
    return sign * (total * 60 + std::stod(parts.back()));
  }
  return sign * std::strtod(v.c_str(), nullptr);
}

// What a conversion may still produce: nodes left, and how deep it is now.
struct Budget {
  // Falls for the whole load and is not given back, while depth rises and falls with the nesting.
  std::size_t nodes_left = YAML_MAX_NODES;
  std::size_t depth = 0;
};

Json convert(const YAML::Node& node, Budget& budget);

// Counts one node (an alias at each of its uses) and refuses what goes past the bounds.
void spend(Budget& budget) {
  if (budget.nodes_left == 0)
    throw YamlError("the document has more than " + std::to_string(YAML_MAX_NODES) + " nodes");
  --budget.nodes_left;
}

// Holds one level of depth for the scope of a sequence or mapping. When the constructor throws,
// the destructor does not run and the level stays counted; that does no harm, because the Budget
// ends with the failed load.
struct Nesting {
  explicit Nesting(Budget& b) : budget(b) {
    if (++budget.depth > YAML_MAX_DEPTH)
      throw YamlError("the document nests deeper than " + std::to_string(YAML_MAX_DEPTH) +
                      " levels");
  }
  ~Nesting() { --budget.depth; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  Budget& budget;
};

// An explicit tag has to agree with what the text resolves to: `!!int 12` passes, `!!int abc` is
// refused. A kind not listed here, such as `binary`, fits nothing and is refused as well.
Json convert_tagged_scalar(const YAML::Node& node, std::string_view tag) {
  const std::string& s = node.Scalar();
  std::string_view kind = tag.substr(TAG_PREFIX.size());
  if (kind == "str") return s;
  Json resolved = yaml_resolve_plain(s);
  bool fits = (kind == "int" && resolved.is_number_integer()) ||
              (kind == "float" && (resolved.is_number_float() || resolved.is_number_integer())) ||
              (kind == "bool" && resolved.is_boolean()) || (kind == "null" && resolved.is_null());
  if (!fits) throw YamlError("cannot read '" + s + "' as " + std::string(tag));
  // A whole number is accepted under a float tag but changes type, so `!!float 3` comes out as 3.0
  // and not as the integer 3.
  if (kind == "float" && resolved.is_number_integer())
    return static_cast<double>(resolved.get<std::int64_t>());
  return resolved;
}

Json convert(const YAML::Node& node, Budget& budget) {
  spend(budget);
  const std::string& tag = node.Tag();
  // yaml-cpp gives "?" to untagged plain nodes and "!" to quoted scalars. Application tags such as
  // `!thing` are refused instead of being read as their plain value.
  bool standard = tag.empty() || tag == "?" || tag == "!" || tag.rfind(TAG_PREFIX, 0) == 0;
  if (!standard) throw YamlError("unsupported YAML tag: " + tag);
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      // A quoted scalar skips resolution, so `"123"` and `'yes'` stay strings.
      if (tag == "!") return node.Scalar();
      if (tag.rfind(TAG_PREFIX, 0) == 0) return convert_tagged_scalar(node, tag);
      return yaml_resolve_plain(node.Scalar());
    case YAML::NodeType::Sequence: {
      if (!tag.empty() && tag != "?" && tag != std::string(TAG_PREFIX) + "seq")
        throw YamlError("unsupported YAML tag: " + tag);
      // Taken before the children are converted, so the depth bound stops the recursion itself.
      // Scalars take no level, though they do count as nodes.
      const Nesting level(budget);
      Json out = Json::array();
      for (const auto& item : node) out.push_back(convert(item, budget));
      return out;
    }
    case YAML::NodeType::Map: {
      if (!tag.empty() && tag != "?" && tag != std::string(TAG_PREFIX) + "map")
        throw YamlError("unsupported YAML tag: " + tag);
      const Nesting level(budget);
      Json out = Json::object();
      for (const auto& item : node) {
        // Keys go through the same conversion as values and use up the node budget too.
        Json key = convert(item.first, budget);
        std::string name;
        if (key.is_string()) {
          name = key.get<std::string>();
        } else if (key.is_null()) {
          name = "null";
        } else if (key.is_primitive()) {
          // Json keys are strings, so other scalars become their JSON text: `yes: 1` is stored
          // under "true" and `0x10: a` under "16".
          name = key.dump();
        } else {
          throw YamlError("a mapping key must be a scalar");
        }
        // When two keys end up with the same name, as `1` and `"1"` do, the later value replaces
        // the earlier.
        out[name] = convert(item.second, budget);
      }
      return out;
    }
  }
  return nullptr;
}

// ---- output ----

std::string fmt_hex(unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string("\\x") + digits[c >> 4] + digits[c & 15];
}

bool plain_safe_char(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '-' || c == '+' || c == '@' ||
         c == '(' || c == ')' || c == '=' || c == '$' || c == ';' || c == ' ' || c >= 0x80;
}

// Single quotes have no escapes, so a text with control characters or these line breaks can be
// kept exactly only in double quotes.
bool needs_double_quotes(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  // U+0085, U+2028, U+2029 are line breaks to a YAML reader.
  return s.find("\xC2\x85") != std::string_view::npos ||
         s.find("\xE2\x80\xA8") != std::string_view::npos ||
         s.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Stricter than YAML itself: a colon, a hash or a comma anywhere, or a leading dash, is enough to
// have the text quoted. In doubt quote_scalar falls back to quotes, which cost nothing on reading.
bool can_be_plain(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  unsigned char first = static_cast<unsigned char>(s.front());
  if (!(std::isalnum(first) || first == '_' || first == '.' || first == '/' || first >= 0x80))
    return false;
  for (unsigned char c : s)
    if (!plain_safe_char(c)) return false;
  // A plain scalar is read back by the same rules: it must stay text, and stay itself.
  Json back = yaml_resolve_plain(s);
  return back.is_string() && back.get<std::string>() == s;
}

// Used for keys as well as string values. `it's` becomes 'it''s', and a text with a tab goes out
// in double quotes with the tab as an escape.
std::string quote_scalar(std::string_view s) {
  if (needs_double_quotes(s)) {
    std::string out = "\"";
    for (unsigned char c : s) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case 0:
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt_hex(c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    // The Unicode line breaks go escaped as well.
    out = text::replace(out, "\xC2\x85", "\\N");
    // These replacements come after the loop, because a backslash they add would otherwise be
    // doubled by it.
    out = text::replace(out, "\xE2\x80\xA8", "\\L");
    out = text::replace(out, "\xE2\x80\xA9", "\\P");
    return out + "\"";
  }
  if (can_be_plain(s)) return std::string(s);
  return "'" + text::replace(s, "'", "''") + "'";
}

std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string r = text::lower(text::float_repr(d));
  // An exponent without a dot would be read back as text, so `1e+20` becomes `1.0e+20`.
  if (r.find('.') == std::string::npos && r.find('e') != std::string::npos) {
    r = text::replace(r, "e", ".0e", 1);
  }
  return r;
}

std::string scalar_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return float_text(v.get<double>());
    case Json::value_t::string:
      return quote_scalar(v.get_ref<const std::string&>());
    default:
      return "null";
  }
}

// Empty containers do not count: they are written inline as {} or [] and need no lines of their
// own.
bool is_block(const Json& v) {
  return (v.is_object() || v.is_array()) && !v.empty();
}

void emit(const Json& v, int indent, std::string& out);

// Each entry ends with a newline, which comes from emit for scalars and empty containers and from
// the nested call otherwise. The next key can then start with its padding at once.
void emit_mapping(const Json& v, int indent, std::string& out) {
  std::string pad(static_cast<std::size_t>(indent), ' ');
  for (auto it = v.begin(); it != v.end(); ++it) {
    out += pad + quote_scalar(it.key()) + ":";
    const Json& value = it.value();
    if (value.is_object() && !value.empty()) {
      out += "\n";
      emit_mapping(value, indent + 2, out);
    } else if (value.is_array() && !value.empty()) {
      // Sequences under a key are not indented further, as block-style writers do.
      out += "\n";
      emit(value, indent, out);
    } else {
      out += " ";
      emit(value, indent, out);
    }
  }
}

void emit_sequence(const Json& v, int indent, std::string& out) {
  std::string pad(static_cast<std::size_t>(indent), ' ');
  for (const auto& item : v) {
    out += pad + "-";
    if (is_block(item)) {
      // The first line goes after "- ", the rest at the item's indentation.
      std::string inner;
      // The item is written at its final indentation and its first padding is then cut off to make
      // room for the dash. At indent 0, {a: 1, b: 2} gives "  a: 1" and "  b: 2"; dropping two
      // characters leaves "- a: 1" with b aligned under a.
      emit(item, indent + 2, inner);
      out += " " + inner.substr(static_cast<std::size_t>(indent) + 2);
    } else {
      out += " ";
      emit(item, indent + 2, out);
    }
  }
}

void emit(const Json& v, int indent, std::string& out) {
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}\n";
    } else {
      emit_mapping(v, indent, out);
    }
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]\n";
    } else {
      emit_sequence(v, indent, out);
    }
  } else {
    out += scalar_text(v) + "\n";
  }
}

}  // namespace

// The order matters little between numbers, since int_re has no dot and float_re demands one. Text
// that matches no pattern comes back unchanged, and a matching integer too large for 64 bits
// throws YamlError.
Json yaml_resolve_plain(std::string_view s) {
  if (full_match(s, null_re())) return nullptr;
  if (full_match(s, bool_re())) {
    char c = s[0];
    // Of the words starting with o, `on` has two letters and `off` three, so the length decides.
    return c == 'y' || c == 'Y' || c == 't' || c == 'T' ||
           (s.size() == 2 && (c == 'o' || c == 'O'));
  }
  // The look at the first character spares ordinary words the costlier regular expression.
  if (!s.empty() && std::string_view("-+0123456789").find(s[0]) != std::string_view::npos &&
      full_match(s, int_re()))
    return to_int(s);
  if (!s.empty() && std::string_view("-+0123456789.").find(s[0]) != std::string_view::npos &&
      full_match(s, float_re()))
    return to_float(s);
  return std::string(s);
}

// The parameter hides the namespace `text`, hence the longer name in the message below. The size
// is checked before parsing, so an oversized text builds no node tree. An empty stream gives null,
// and more than one document is an error.
Json yaml_load(std::string_view text) {
  if (text.size() > YAML_MAX_BYTES)
    throw YamlError("the text is larger than " + platform::text::byte_size_text(YAML_MAX_BYTES));
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    throw YamlError(e.what());
  }
  if (docs.empty()) return nullptr;
  if (docs.size() > 1) throw YamlError("expected a single document in the stream");
  Budget budget;
  return convert(docs.front(), budget);
}

std::string yaml_dump(const Json& value) {
  std::string out;
  emit(value, 0, out);
  return out;
}

// Judges by type and emptiness, not by what a text says: the strings "false" and "0" are true. NaN
// is true too, as it differs from 0.0.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

}  // namespace velkor::platform::misc
