#pragma once
// Python-compatible text: UTF-8 and code points, string operations by Python's Unicode rules,
// JSON in Python's text forms, number parsing and formatting, reprs, shell words, regex.
// Texts are UTF-8 std::string; lengths, columns and slices count code points.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/errors.hpp"

namespace velkor::platform::text {

using Json = nlohmann::ordered_json;

// ---- UTF-8 and code points ----
// Decodes UTF-8, each invalid byte sequence becoming U+FFFD (as Python's errors="replace").
std::u32string decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view cps);
void append_utf8(std::string& out, char32_t cp);
// The bytes with invalid sequences replaced by U+FFFD; valid input comes back unchanged.
std::string repair_utf8(std::string_view bytes);
// The bytes with the same invalid subparts removed instead (Python's errors="ignore").
std::string drop_invalid_utf8(std::string_view bytes);
// The byte offset of the first invalid sequence, std::string::npos for valid UTF-8.
std::size_t first_invalid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// A file's bytes as Python reads a text file with encoding="utf-8", errors="ignore" and universal
// newlines: undecodable bytes dropped first, then "\r\n" and a lone "\r" turned into "\n". A BOM
// stays as U+FEFF.
std::string decode_text_file(std::string_view bytes);
// How many bytes at the end of `bytes` begin a UTF-8 sequence that later bytes could complete
// (0 to 3): what a reader of bytes in parts keeps back for the next part.
std::size_t utf8_cut_off_tail(std::string_view bytes);
// decode_text_file over bytes that arrive in parts: the texts it gives, joined, are the text of
// the whole. A part may end inside a character.
class TextFileDecoder {
 public:
  // Appends to `out` the text of the bytes so far that no later byte can change.
  void decode(std::string_view part, std::string& out);
  // Appends the rest (a character cut off at the end is dropped as undecodable).
  void finish(std::string& out);

 private:
  std::string carry_;
  bool pending_cr_ = false;
};
// A size for messages: "8 MiB", "64 KiB" or "1000 bytes" (binary units only when exact).
std::string byte_size_text(std::uint64_t bytes);
// Latin-1 bytes to UTF-8.
std::string latin1_to_utf8(std::string_view bytes);
// Number of code points (after repair).
std::size_t length(std::string_view s);
// Python's s[start:stop] with code-point indices (negative counts from the end, clamped).
std::string slice(std::string_view s, std::int64_t start,
                  std::optional<std::int64_t> stop = std::nullopt);

// ---- Python str methods ----
bool isspace(char32_t cp);
bool isspace(std::string_view s);  // non-empty and every code point white space
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);
// s.split(): runs of white space, no empty parts.
std::vector<std::string> split(std::string_view s);
// s.split(sep, maxsplit); sep empty is a ValueError ("empty separator").
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
std::vector<std::string> rsplit(std::string_view s, std::string_view sep, int maxsplit = -1);
// s.splitlines(keepends) with Python's line boundaries (\n \r \r\n \v \f \x1c-\x1e \x85 U+2028/9).
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool startswith(std::string_view s, std::string_view prefix);
bool endswith(std::string_view s, std::string_view suffix);
std::string replace(std::string_view s, std::string_view old, std::string_view repl,
                    int count = -1);
// html.escape(s): & < > " and ' as character references.
std::string html_escape(std::string_view s);
// An id that may stand in a URL path as it is (a document id or path segment, a user id): 1 to 128
// characters of [A-Za-z0-9_-].
bool is_safe_id(std::string_view id);

// ---- JSON in Python's forms ----
struct DumpOptions {
  int indent = -1;           // -1: one line; >= 0: indent (json.dumps(indent=n))
  bool compact = false;      // separators (",", ":") instead of (", ", ": ")
  bool ensure_ascii = true;  // \uXXXX for every non-ASCII code point
  bool sort_keys = false;
};
// json.dumps(v): floats in repr form (10.0, 1e+16, 0.1), key order kept, strings repaired.
std::string dumps(const Json& v, const DumpOptions& opt = {});
inline std::string dumps_compact(const Json& v) {
  return dumps(v, {.indent = -1, .compact = true});
}
inline std::string dumps_indent(const Json& v, int indent = 2) {
  return dumps(v, {.indent = indent});
}
// json.loads(s). Errors are JsonDecodeError (a ValueError) with Python's short wording and
// position ("Expecting value: line 1 column 1 (char 0)"); the message never quotes the input.
Json loads(std::string_view s);
class JsonDecodeError : public runtime::ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "JSONDecodeError"; }
};
// A value from outside with every string repaired to valid UTF-8 (keys included).
Json repair_strings(Json v);

// ---- numbers ----
// int(s): optional sign, digits with single underscores between them, surrounding white space.
// ValueError with Python's text ("invalid literal for int() with base 10: 'x'").
std::int64_t parse_int(std::string_view s);
// float(s): also "inf", "infinity", "nan" in any case, so callers can refuse them.
double parse_float(std::string_view s);
// A typed amount or rate: surrounding white space stripped as str.strip() does, then the whole
// text must be [+-]?(digits[.digits?]|.digits)([eE][+-]?digits)? in ASCII digits; converted with
// correct rounding. Nothing for any other text and for a value that overflows to infinity (an
// underflow gives 0.0). Never "inf", "nan", underscores or non-ASCII digits.
std::optional<double> parse_finite_float(std::string_view s);
// repr(x) of a float: shortest round trip, "10.0", "1e+16", "inf", "nan".
std::string float_repr(double x);
// A number of seconds as messages give it: "10" for a whole number, else float_repr ("0.2").
std::string seconds_text(double seconds);
// format(x, spec) for the fixed forms used by the system: ".2f", ",.2f", ".Nf", ",.Nf".
std::string format_fixed(double x, int decimals, bool thousands = false);
std::string py_bool(bool b);  // "True" / "False"
inline constexpr const char* PY_NONE = "None";
// repr(s) of a str, Python's quoting rules.
std::string repr(std::string_view s);
// repr(list of str): "['a', 'b']".
std::string repr(const std::vector<std::string>& items);

// ---- shell words (shlex, POSIX mode) ----
// shlex.split(s); an unclosed quote is a ValueError ("No closing quotation"), a trailing escape
// "No escaped character".
std::vector<std::string> shell_split(std::string_view s);
// Whether a quote of `s` is still open at its end for the shell (shell_split's "No closing
// quotation", and a backslash ending the text inside double quotes).
bool has_unclosed_quote(std::string_view s);
// A word of shell_split together with what a shell would still expand in it.
struct ShellWord {
  std::string text;
  bool unquoted_glob = false;   // '*', '?' or '[' outside quotes and escapes
  bool unquoted_brace = false;  // '{' or '}' outside quotes and escapes
};
// shell_split, keeping for each word whether glob or brace characters stood unquoted.
std::vector<ShellWord> shell_split_words(std::string_view s);
// shell_split_words in a compact form for long texts: the words are views into one buffer that
// the record owns (moving the record keeps them valid), with the marks beside them.
struct ShellWordViews {
  std::unique_ptr<char[]> chars;
  std::vector<std::string_view> words;
  std::vector<bool> unquoted_glob;
  std::vector<bool> unquoted_brace;
  // Whether the word begins with a tilde prefix the shell expands: an unquoted '~' first, and no
  // quote before the first unquoted '/' ("~", "~/x", "~user"; not "''~", "~''" or "~'/x'"). Only
  // command_words sets it.
  std::vector<bool> tilde;
  // Whether a newline stood outside quotes (command_words only): the shell reads another command
  // after it.
  bool line_break = false;
  // Per byte of `chars`: whether it stood in quotes or after a backslash, so a shell takes it
  // as itself and never as a pattern character.
  std::vector<bool> literal;
  bool is_literal(std::size_t word, std::size_t k) const {
    return literal[static_cast<std::size_t>(words[word].data() - chars.get()) + k];
  }
};
ShellWordViews shell_split_views(std::string_view s);
// The words of a command as a POSIX shell (dash) reads them, for a text without expansions or
// operators other than blank-separated ones: only space, tab and newline separate words; an
// unquoted '#' that begins a word begins a comment to the end of the line; a backslash-newline
// outside single quotes is removed; inside double quotes a backslash is removed before '$', '`',
// '"', '\\' and a newline, and kept before anything else. The same errors as shell_split.
ShellWordViews command_words(std::string_view s);
// shlex.quote(s).
std::string shell_quote(std::string_view s);
// shlex.join(words).
std::string shell_join(const std::vector<std::string>& words);

// ---- Python values as text (values.cpp) ----
// Python's str() of a JSON value: texts as they are, None, True/False, integers in decimal,
// floats in repr form, and the repr forms of lists and maps.
std::string py_str(const Json& value);
// The Python type name of a JSON value's kind: str, int, float, bool, list, dict or NoneType.
std::string python_type_name(const Json& value);

// ---- strict decoding and line endings (decode.cpp) ----
// A byte sequence that is not UTF-8, worded as Python's UnicodeDecodeError ("'utf-8' codec
// can't decode byte 0xff in position 1: invalid start byte").
class UnicodeDecodeError : public runtime::ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "UnicodeDecodeError"; }
};
// The length of the longest prefix of `bytes` made of whole, valid UTF-8 sequences (no
// surrogates, overlong forms or values above U+10FFFF). With `final` false a sequence cut off at
// the end is left for the next piece; otherwise, and for every invalid sequence, it raises
// UnicodeDecodeError with positions counted from `offset` (the piece's place in the stream).
std::size_t check_utf8_strict(std::string_view bytes, std::uint64_t offset = 0, bool final = true);
// Python's universal newlines: CR LF and a lone CR become LF. `pending_cr` carries a CR that ended
// the previous piece, so a CR LF split between pieces reads as one LF.
void append_universal_newlines(std::string& out, std::string_view piece, bool& pending_cr);

// ---- characters that do not print, made visible (decode.cpp) ----
// The Control Picture of a C0 control (U+2400 + code) or of DEL ("␡"); 0 for any other.
char32_t control_picture(char32_t cp);
// Whether visible_controls shows `cp` by its code point: every character that str.isprintable()
// calls not printable (the categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs but the ASCII space:
// controls, format characters such as U+200B and U+202E, other spaces and separators, private-use
// and unassigned code points) and every Default_Ignorable_Code_Point, which a terminal draws as
// nothing (variation selectors, the Hangul fillers, U+034F, ...).
bool shown_by_code_point(char32_t cp);
// `s` with every character that does not print shown by its code point, "<U+XXXX>" (four to six
// hexadecimal digits), and each invalid byte sequence as U+FFFD. Everything else stays, so what
// a terminal shows of the result is every character of `s`.
std::string visible_controls(std::string_view s);

}  // namespace velkor::platform::text

#include "platform/text/regex.hpp"
