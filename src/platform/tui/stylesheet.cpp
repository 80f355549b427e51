// The style-sheet language: `Selector { property: value; ... }` with /* */ comments.
#include <cctype>
#include <cmath>

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

namespace {

// Turns style-sheet text into an ordered list of rules, and applies single declarations to a
// computed style. One cursor walks the text from start to end; the selector, block and declaration
// readers each leave it just past what they took. While parsing, every declaration is tried on a
// throwaway computed style by the same function that later applies it, so a bad value is reported
// with its position when the sheet is loaded. Errors leave through a helper that throws and never
// returns, so the readers need no error results.
[[noreturn]] void fail(int line, int col, const std::string& what) {
  throw runtime::ValueError("style sheet error at line " + std::to_string(line) + ", column " +
                            std::to_string(col) + ": " + what);
}

bool is_ident(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Takes digits only, so a sign, a blank or a decimal point gives nullopt, as does empty text. The
// six-character cap keeps the result at 999999 or below, so the sum cannot overflow an int.
std::optional<int> parse_int_value(std::string_view v) {
  if (v.empty() || v.size() > 6) return std::nullopt;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// "50%" drops its last character and gives PERCENT 50, while a bare "50" gives CELLS 50. A lone
// "%" leaves empty digits and is rejected. Percentages above 100 are accepted as they stand.
std::optional<Length> parse_length(std::string_view v) {
  if (v == "auto") return Length{Length::AUTO, 0};
  if (!v.empty() && v.back() == '%') {
    auto n = parse_int_value(v.substr(0, v.size() - 1));
    if (!n) return std::nullopt;
    return Length{Length::PERCENT, static_cast<double>(*n)};
  }
  auto n = parse_int_value(v);
  if (!n) return std::nullopt;
  return Length{Length::CELLS, static_cast<double>(*n)};
}

std::optional<Overflow> parse_overflow(std::string_view v) {
  if (v == "hidden") return Overflow::HIDDEN;
  if (v == "auto") return Overflow::AUTO;
  if (v == "scroll") return Overflow::SCROLL;
  return std::nullopt;
}

// Applies d to cs; false when the value is not accepted.
bool apply(ComputedStyle& cs, const Declaration& d) {
  const std::string& p = d.property;
  std::string v = text::strip(d.value);
  // The assignment doubles as the result: "vertical" sets the flag and yields true, and another
  // value stops at the comparison with cs untouched.
  if (p == "layout") return v == "vertical" && (cs.vertical = true);
  if (p == "width" || p == "height") {
    auto l = parse_length(v);
    if (!l) return false;
    (p == "width" ? cs.width : cs.height) = *l;
    return true;
  }
  if (p == "min-height" || p == "max-height") {
    auto n = parse_int_value(v);
    if (!n) return false;
    (p == "min-height" ? cs.min_height : cs.max_height) = *n;
    return true;
  }
  if (p == "padding") {
    auto parts = text::split(v);
    std::vector<int> n;
    for (const auto& part : parts) {
      auto x = parse_int_value(part);
      if (!x) return false;
      n.push_back(*x);
    }
    // The order is top, right, bottom, left: "1 2" becomes 1, 2, 1, 2. No number, three or more
    // than four are refused. cs is written only after every part has parsed, so a failure leaves
    // the old padding whole.
    if (n.size() == 1)
      n = {n[0], n[0], n[0], n[0]};
    else if (n.size() == 2)
      n = {n[0], n[1], n[0], n[1]};
    else if (n.size() != 4)
      return false;
    for (int i = 0; i < 4; ++i) cs.padding[i] = n[i];
    return true;
  }
  if (p == "background" || p == "color") {
    // parse_color accepts "default" as a colour, so it has to be refused before the call, in any
    // letter case.
    if (text::lower(v) == "default") return false;
    Color c;
    try {
      c = parse_color(v);
    } catch (const runtime::ValueError&) {
      return false;
    }
    (p == "background" ? cs.background : cs.color) = c;
    return true;
  }
  if (p == "overflow-x" || p == "overflow-y") {
    auto o = parse_overflow(v);
    if (!o) return false;
    (p == "overflow-x" ? cs.overflow_x : cs.overflow_y) = *o;
    return true;
  }
  // Accepted for the one value "none" and stored nowhere, since the computed style has no border
  // field.
  if (p == "border") return v == "none";
  if (p == "opacity") {
    char* end = nullptr;
    std::string tmp(v);
    double a = std::strtod(tmp.c_str(), &end);
    // strtod stops at the first character it cannot use, so "0.5x" is caught by end falling short
    // of the text's end. The finite test is needed for "nan", which would pass both range
    // comparisons.
    if (tmp.empty() || end != tmp.c_str() + tmp.size() || !std::isfinite(a) || a < 0 || a > 1)
      return false;
    cs.opacity = a;
    return true;
  }
  return false;
}

}  // namespace

// A refused declaration leaves cs unchanged and is reported at the start of its property name.
// Declarations from a parsed sheet have passed this check already; ones built by hand may fail
// here.
void apply_declaration(ComputedStyle& cs, const Declaration& d) {
  if (!apply(cs, d))
    fail(d.line, d.column, "invalid value '" + d.value + "' for '" + d.property + "'");
}

namespace {

// A position in the sheet's text that keeps the line and column for the error messages.
struct CssCursor {
  std::string_view css;
  std::size_t i = 0;
  int line = 1, col = 1;

  bool at_end() const { return i >= css.size(); }
  bool at(char c) const { return i < css.size() && css[i] == c; }
  // Must not be called at the end of the text, as it reads css[i] unchecked. All movement goes
  // through here, or line and col would drift from i. Columns count bytes, so a two-byte UTF-8
  // character moves col by two.
  void advance() {
    if (css[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
    ++i;
  }
  // White space and comments.
  void skip_ws() {
    while (i < css.size()) {
      if (std::isspace(static_cast<unsigned char>(css[i]))) {
        advance();
      } else if (css.substr(i, 2) == "/*") {
        int l0 = line, c0 = col;
        advance();
        advance();
        while (i < css.size() && css.substr(i, 2) != "*/") advance();
        if (i >= css.size()) fail(l0, c0, "unclosed comment");
        advance();
        advance();
      } else {
        break;
      }
    }
  }
  // The identifier here ("" when there is none).
  std::string_view ident() {
    const std::size_t start = i;
    while (i < css.size() && is_ident(css[i])) advance();
    return css.substr(start, i - start);
  }
};

// "#id" or a type name: a known widget type, or one that looks like an application's own.
void read_selector(CssCursor& cur, Rule& rule) {
  const int sl = cur.line, sc = cur.col;
  if (cur.at('#')) {
    rule.is_id = true;
    cur.advance();
  }
  // Taken after the '#', so a missing id name is reported where the name should begin.
  const int line = cur.line, col = cur.col;
  rule.selector = std::string(cur.ident());
  if (rule.selector.empty()) fail(line, col, "expected a selector");
  if (rule.is_id) return;
  static const char* TYPES[] = {"Screen", "Log", "Container", "TextArea", "Widget"};
  bool known = false;
  for (const char* t : TYPES) known = known || rule.selector == t;
  // A type selector may name an application's own widget type, but must look like one.
  if (!known && !std::isupper(static_cast<unsigned char>(rule.selector[0])))
    fail(sl, sc, "unknown selector '" + rule.selector + "'");
}

// "property: value" up to ';', '}' or the line's end; a property or value the styles cannot
// take fails with its position.
Declaration read_declaration(CssCursor& cur) {
  Declaration d;
  d.line = cur.line;
  d.column = cur.col;
  d.property = std::string(cur.ident());
  if (d.property.empty()) fail(d.line, d.column, "expected a property name");
  cur.skip_ws();
  if (!cur.at(':')) fail(cur.line, cur.col, "expected ':'");
  cur.advance();
  cur.skip_ws();
  const int vl = cur.line, vc = cur.col;
  const std::size_t vs = cur.i;
  while (!cur.at_end() && !cur.at(';') && !cur.at('}') && !cur.at('\n')) cur.advance();
  d.value = text::strip(cur.css.substr(vs, cur.i - vs));
  if (d.value.empty()) fail(vl, vc, "expected a value for '" + d.property + "'");
  // Only the verdict matters; the probe is thrown away. The cascade applies the declaration to the
  // real style later.
  ComputedStyle probe;
  if (!apply(probe, d)) {
    static const char* PROPS[] = {"layout",     "width",      "height",     "min-height",
                                  "max-height", "padding",    "background", "color",
                                  "overflow-x", "overflow-y", "border",     "opacity"};
    // apply() returns false both for an unknown property and for a bad value, and this list only
    // picks the message and position. A property added to apply() must be added here too, or its
    // bad values are reported as an unknown property.
    bool known = false;
    for (const char* p : PROPS) known = known || d.property == p;
    if (!known) fail(d.line, d.column, "unknown property '" + d.property + "'");
    fail(vl, vc, "invalid value '" + d.value + "' for '" + d.property + "'");
  }
  return d;
}

// "{ declaration; ... }".
void read_block(CssCursor& cur, Rule& rule) {
  cur.skip_ws();
  if (!cur.at('{')) fail(cur.line, cur.col, "expected '{'");
  cur.advance();
  while (true) {
    cur.skip_ws();
    if (cur.at_end()) fail(cur.line, cur.col, "expected '}'");
    if (cur.at('}')) {
      cur.advance();
      return;
    }
    rule.declarations.push_back(read_declaration(cur));
    // The ';' is optional because a line end also closes a value: "width: 10" and "height: 5" on
    // two lines are two declarations. A second ';' in a row fails, as a property name is expected
    // there.
    if (cur.at(';')) cur.advance();
  }
}

}  // namespace

// Rules keep their source order and are numbered from 0. A sheet that is empty or holds only
// comments gives no rules.
StyleSheet::StyleSheet(std::string_view css) {
  CssCursor cur{css};
  int order = 0;
  while (true) {
    cur.skip_ws();
    if (cur.at_end()) break;
    Rule rule;
    rule.order = order++;
    read_selector(cur, rule);
    read_block(cur, rule);
    rules_.push_back(std::move(rule));
  }
}

}  // namespace velkor::platform::tui
