// Table tests of the text layer against values Python 3 computed (fixtures/, gen_fixtures.py).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <random>

#include "platform/text/fixtures.hpp"
#include "platform/text/text.hpp"

namespace velkor::platform::text {
namespace {

using testing::fixture;
using testing::from_hex;
using testing::str;
using testing::table;
using testing::value_error;

std::vector<std::string> strings_of(const Json& j) {
  return j.get<std::vector<std::string>>();
}

// Each fixture row names an operation and the result Python gave for it. A name that the chain
// does not know is a failure, so a new kind of row cannot pass without being checked.
TEST(TextStrings, MatchPythonStrMethods) {
  for (const auto& c : table(fixture("strings.json"))) {
    const std::string op = c["op"];
    const std::string in = c["in"];
    SCOPED_TRACE(op + " of " + repr(in));
    const Json& out = c["out"];
    if (op == "strip")
      EXPECT_EQ(strip(in), str(out));
    else if (op == "lstrip")
      EXPECT_EQ(lstrip(in), str(out));
    else if (op == "rstrip")
      EXPECT_EQ(rstrip(in), str(out));
    else if (op == "split")
      EXPECT_EQ(split(in), strings_of(out));
    else if (op == "splitlines")
      EXPECT_EQ(splitlines(in), strings_of(out));
    else if (op == "splitlines_keepends")
      EXPECT_EQ(splitlines(in, true), strings_of(out));
    else if (op == "lower")
      EXPECT_EQ(lower(in), str(out));
    else if (op == "upper")
      EXPECT_EQ(upper(in), str(out));
    else if (op == "isspace")
      EXPECT_EQ(isspace(std::string_view(in)), out.get<bool>());
    else if (op == "length")
      EXPECT_EQ(length(in), out.get<std::size_t>());
    else if (op == "strip_chars")
      EXPECT_EQ(strip(in, c["chars"].get<std::string>()), str(out));
    else if (op == "lstrip_chars")
      EXPECT_EQ(lstrip(in, c["chars"].get<std::string>()), str(out));
    else if (op == "rstrip_chars")
      EXPECT_EQ(rstrip(in, c["chars"].get<std::string>()), str(out));
    else if (op == "split_sep")
      EXPECT_EQ(split(in, c["sep"].get<std::string>(), c["n"]), strings_of(out));
    else if (op == "rsplit_sep")
      EXPECT_EQ(rsplit(in, c["sep"].get<std::string>(), c["n"]), strings_of(out));
    else if (op == "replace")
      EXPECT_EQ(replace(in, c["old"].get<std::string>(), c["new"].get<std::string>(), c["n"]),
                str(out));
    else if (op == "slice") {
      // A null stop stands for Python's open end, passed on as an empty optional and not as some
      // number.
      std::optional<std::int64_t> stop;
      if (!c["stop"].is_null()) stop = c["stop"].get<std::int64_t>();
      EXPECT_EQ(slice(in, c["start"].get<std::int64_t>(), stop), str(out));
    } else
      ADD_FAILURE() << "unknown op " << op;
  }
}

TEST(TextStrings, EmptySeparatorIsAValueError) {
  EXPECT_EQ(value_error([] { split("a", ""); }), "empty separator");
  EXPECT_EQ(value_error([] { rsplit("a", ""); }), "empty separator");
}

TEST(TextUtf8, RepairsLikePythonReplace) {
  for (const auto& c : table(fixture("utf8.json"))) {
    // The bytes are stored as hex because JSON text cannot hold invalid UTF-8.
    const std::string bytes = from_hex(c["hex"]);
    SCOPED_TRACE(c["hex"].get<std::string>());
    EXPECT_EQ(is_valid_utf8(bytes), c["valid"].get<bool>());
    EXPECT_EQ(repair_utf8(bytes), str(c["out"]));
    // Decoding to code points and encoding again must repair the bytes in the same way as the
    // direct repair.
    EXPECT_EQ(encode_utf8(decode_utf8(bytes)), str(c["out"]));
    EXPECT_EQ(length(bytes), c["length"].get<std::size_t>());
    // The writer is given the unrepaired bytes, so it has to cope with invalid UTF-8 inside a
    // value by itself.
    EXPECT_EQ(dumps(Json(bytes)), str(c["dumps"]));
    EXPECT_EQ(dumps(Json(bytes), {.ensure_ascii = false}), str(c["dumps_raw"]));
    EXPECT_EQ(repr(bytes), str(c["repr"]));
    // The strict check gives Python's error text, whichever pieces the bytes arrive in.
    if (c["strict_error"].is_null()) {
      // For valid input the return value is the number of bytes checked, here all of them.
      EXPECT_EQ(check_utf8_strict(bytes), bytes.size());
    } else {
      EXPECT_EQ(value_error([&] { check_utf8_strict(bytes); }), str(c["strict_error"]));
    }
  }
}

TEST(TextUtf8, StrictCheckCarriesCutSequences) {
  const std::string e = "\xe2\x82\xac";
  // With the last argument false more input may follow, so a cut sequence is no error. The result
  // 2 covers "ab" and leaves the two bytes of the cut character for the caller to put before the
  // next piece.
  EXPECT_EQ(check_utf8_strict("ab" + e.substr(0, 2), 0, false), 2u);
  // The second argument is the offset of this piece in the whole input and is added to the
  // reported position: byte 0 here becomes position 10.
  EXPECT_EQ(value_error([] { check_utf8_strict("\xff", 10); }),
            "'utf-8' codec can't decode byte 0xff in position 10: invalid start byte");
}

TEST(TextNewlines, UniversalAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string out;
  };
  // A CR gives its line end at once, as the lone "\r" shows, and an LF that comes next is then
  // swallowed. An empty piece between the two must not make the function forget the CR. In the
  // fourth case the second CR is a line end of its own and takes the LF with it, which makes two.
  const std::vector<Case> cases = {
      {{"a\r\nb\rc\n"}, "a\nb\nc\n"}, {{"a\r", "\nb"}, "a\nb"}, {{"a\r", "", "\nb"}, "a\nb"},
      {{"a\r", "\r", "\n"}, "a\n\n"}, {{"\r"}, "\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Carries the fact that the last piece ended in CR over to the next call, so it must start
    // false for each text and be kept between its pieces.
    bool pending = false;
    for (const auto& p : c.pieces) append_universal_newlines(out, p, pending);
    EXPECT_EQ(out, c.out);
  }
}

TEST(TextControls, VisibleControls) {
  // Each kind of character that does not print is shown by its code point; the rest stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ls\nrm -rf ~", "ls<U+000A>rm -rf ~"},                      // C0 control
      {"echo \x1b]2;pwned\x07", "echo <U+001B>]2;pwned<U+0007>"},  // an escape sequence
      {"a\tb\r\x7f", "a<U+0009>b<U+000D><U+007F>"},                // tab, CR, DEL
      {"\xc2\x85\xc2\x9b", "<U+0085><U+009B>"},                    // C1 controls
      {"\u202e"
       "exe.txt",
       "<U+202E>exe.txt"},  // bidirectional override
      {"\u061c\u200e\u200f\u2066\u2069", "<U+061C><U+200E><U+200F><U+2066><U+2069>"},
      {"rm\u200b -rf", "rm<U+200B> -rf"},  // zero-width space (Cf)
      {"\u00ad\u2060\ufeff\U000e0041", "<U+00AD><U+2060><U+FEFF><U+E0041>"},  // more Cf
      {"a\u00a0b\u3000c", "a<U+00A0>b<U+3000>c"},          // spaces a shell does not split at
      {"\u2028\u2029", "<U+2028><U+2029>"},                // line and paragraph separators
      {"\ue000\U0010fffd", "<U+E000><U+10FFFD>"},          // private use
      {"\U000e0fff\ufdd0", "<U+E0FFF><U+FDD0>"},           // unassigned, noncharacter
      {"\u3164\ufe0f\u034f", "<U+3164><U+FE0F><U+034F>"},  // default-ignorable letters and marks
      {"caf\u00e9 \u65e5\u672c \U0001F600 e\u0301", "caf\u00e9 \u65e5\u672c \U0001F600 e\u0301"},
      {"\xff", "\ufffd"},
      {"", ""},
  };
  // The failure message shows the input through repr, since many of these characters would be
  // invisible in it.
  for (const auto& [in, out] : cases) EXPECT_EQ(visible_controls(in), out) << repr(in);
  // The ordinary space stays as it is, unlike the no-break and ideographic spaces in the table.
  EXPECT_FALSE(shown_by_code_point(U' '));
  // Zero is the answer for a character that has no picture.
  EXPECT_EQ(control_picture(U'a'), 0u);
}

TEST(TextValues, PyStrAndTypeNames) {
  // Strings inside a container appear quoted, as Python's str shows them, with double quotes
  // around the one that has an apostrophe. A string at the top level, as in the next check, stays
  // bare.
  EXPECT_EQ(py_str(Json::parse(R"(["a.py", "it's", 5, 5.0, null, true, {"k": "v"}])")),
            "['a.py', \"it's\", 5, 5.0, None, True, {'k': 'v'}]");
  EXPECT_EQ(py_str(Json("plain")), "plain");
  const std::vector<std::pair<Json, std::string>> kinds = {
      {Json("x"), "str"},      {Json(1), "int"},         {Json(1.5), "float"}, {Json(true), "bool"},
      {Json::array(), "list"}, {Json::object(), "dict"}, {Json(), "NoneType"}};
  for (const auto& [v, name] : kinds) EXPECT_EQ(python_type_name(v), name);
}

TEST(TextUtf8, Latin1AndRepairStrings) {
  EXPECT_EQ(latin1_to_utf8("caf\xe9"), "caf\u00e9");
  Json v = Json::parse(R"({"k": ["ok", "x"]})");
  // The bad bytes are put in after parsing, one in a nested array and one in a key, so the repair
  // has to reach both places.
  v["k"][1] = std::string("bad\xff");
  v[std::string("key\xc3")] = 1;
  const Json fixed = repair_strings(v);
  EXPECT_EQ(fixed["k"][1], "bad\uFFFD");
  EXPECT_TRUE(fixed.contains("key\uFFFD"));
  // Repairing a key must not move its member: "k" was first before and still is.
  EXPECT_EQ(fixed.begin().key(), "k");  // order kept
}

TEST(TextJson, DumpsInPythonForms) {
  for (const auto& c : table(fixture("json_dumps.json"))) {
    const Json& v = c["value"];
    SCOPED_TRACE(c["default"].get<std::string>());
    EXPECT_EQ(dumps(v), str(c["default"]));
    EXPECT_EQ(dumps_compact(v), str(c["compact"]));
    EXPECT_EQ(dumps_indent(v), str(c["indent2"]));
    // An indent of 0 is not the same as no indent: in Python it still breaks the lines but puts no
    // spaces before them.
    EXPECT_EQ(dumps(v, {.indent = 0}), str(c["indent0"]));
    EXPECT_EQ(dumps(v, {.indent = 2, .compact = true}), str(c["indent2_compact"]));
    EXPECT_EQ(dumps(v, {.ensure_ascii = false}), str(c["raw"]));
    EXPECT_EQ(dumps(v, {.sort_keys = true}), str(c["sorted"]));
  }
}

TEST(TextJson, LoadsValuesAndPythonErrors) {
  for (const auto& c : table(fixture("json_loads.json"))) {
    const std::string in = c["in"];
    SCOPED_TRACE(repr(in));
    if (c.contains("error")) {
      // The error is caught by its exact type, because both the message and the kind it reports
      // are compared with Python's.
      try {
        loads(in);
        ADD_FAILURE() << "no error";
      } catch (const JsonDecodeError& e) {
        EXPECT_EQ(std::string(e.what()), str(c["error"]));
        EXPECT_STREQ(e.kind(), "JSONDecodeError");
      }
    } else {
      // The parsed value is compared through its written form, so the fixture needs only text and
      // number forms such as 1 and 1.0 stay distinct.
      EXPECT_EQ(dumps(loads(in)), str(c["dumps"]));
    }
  }
}

TEST(TextJson, LoadsErrorNeverQuotesTheInput) {
  const std::string secret = "{\"token\": sk-secret-value}";
  const std::string msg = value_error([&] { loads(secret); });
  // The brace, the quoted key, the colon and the space fill indexes 0 to 9, so the unquoted value
  // starts at char 10, which is column 11 counted from one.
  EXPECT_EQ(msg, "Expecting value: line 1 column 11 (char 10)");
  EXPECT_EQ(msg.find("secret"), std::string::npos);
}

TEST(TextJson, DeepNestingIsAnErrorNotACrash) {
  const std::string deep(100000, '[');
  // Too much depth raises a RuntimeError, the family to which Python's RecursionError belongs, and
  // not a decoding error.
  EXPECT_THROW(loads(deep), runtime::RuntimeError);
  // The limit must still leave room for 500 levels, which are closed properly here so that depth
  // is the only thing under test.
  EXPECT_NO_THROW(loads(std::string(500, '[') + std::string(500, ']')));
}

TEST(TextJson, InvalidUtf8InParsedStringsIsReplaced) {
  EXPECT_EQ(loads("[\"a\xff\"]")[0], "a\uFFFD");
  // Keys are repaired in the same way as values.
  EXPECT_EQ(loads("{\"\xc3\": 1}").begin().key(), "\uFFFD");
}

double from_hex_float(const std::string& hex) {
  return std::strtod(hex.c_str(), nullptr);
}

TEST(TextNumbers, FloatReprAndFixedFormats) {
  for (const auto& c : table(fixture("floats.json"))) {
    const double x = from_hex_float(c["hex"]);
    SCOPED_TRACE(c["repr"].get<std::string>());
    EXPECT_EQ(float_repr(x), str(c["repr"]));
    EXPECT_EQ(dumps(Json(x)), str(c["json"]));
    EXPECT_EQ(format_fixed(x, 2), str(c["f2"]));
    EXPECT_EQ(format_fixed(x, 2, true), str(c["f2c"]));
    EXPECT_EQ(format_fixed(x, 0), str(c["f0"]));
    EXPECT_EQ(format_fixed(x, 3, true), str(c["f3c"]));
  }
  // Python shows a NaN without its sign in every form.
  EXPECT_EQ(float_repr(-std::nan("")), "nan");
  // The value is negative on purpose: a formatter that looked at the sign bit first would print
  // "-nan".
  EXPECT_EQ(format_fixed(-std::nan(""), 2, true), "nan");
  // JSON output has its own spelling, "NaN", where repr gives "nan".
  EXPECT_EQ(dumps(Json(-std::nan(""))), "NaN");
}

TEST(TextNumbers, ParseIntLikePythonInt) {
  const Json all = fixture("numbers.json");
  for (const auto& c : table(all["int"])) {
    const std::string in = c["in"];
    SCOPED_TRACE(repr(in));
    if (c.contains("error"))
      EXPECT_EQ(value_error([&] { parse_int(in); }), str(c["error"]));
    else
      EXPECT_EQ(parse_int(in), c["out"].get<std::int64_t>());
  }
  // This is 2 to the power of 63, one more than a signed 64-bit integer holds. Python's own int
  // has no such bound, so the case is written here and does not come from the fixture.
  EXPECT_EQ(value_error([] { parse_int("9223372036854775808"); }),
            "int too large to convert to C long");
}

TEST(TextNumbers, ParseFloatLikePythonFloat) {
  const Json all = fixture("numbers.json");
  for (const auto& c : table(all["float"])) {
    const std::string in = c["in"];
    SCOPED_TRACE(repr(in));
    if (c.contains("error")) {
      EXPECT_EQ(value_error([&] { parse_float(in); }), str(c["error"]));
      continue;
    }
    const double want = from_hex_float(c["hex"]);
    const double got = parse_float(in);
    // A NaN is not equal even to itself, so it needs a test of its own.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, want);
      // Zero and negative zero compare equal, so the sign bit is checked separately.
      EXPECT_EQ(std::signbit(got), std::signbit(want));
    }
  }
}

TEST(TextNumbers, ParseFiniteFloatTakesPlainDecimalsOnly) {
  // Surrounding white space is allowed, the no-break space included. A value too small to
  // represent, such as 1e-400, counts as 0.
  const std::vector<std::pair<std::string, double>> accepted = {
      {"25", 25.0},
      {" 25 ", 25.0},
      {"+5", 5.0},
      {"-5", -5.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"007", 7.0},
      {"1e2", 100.0},
      {"1E+2", 100.0},
      {"2.5e-3", 0.0025},
      {"12.345", 12.345},
      {"0", 0.0},
      {"-0", -0.0},
      {"1e-400", 0.0},
      {"\xc2\xa0"
       "25\t",
       25.0},
  };
  for (const auto& [in, want] : accepted) {
    SCOPED_TRACE(repr(in));
    const auto got = parse_finite_float(in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
  // The comparison in the loop would accept a plain zero for "-0", so its sign is checked here.
  EXPECT_TRUE(std::signbit(*parse_finite_float("-0")));
  // Python's float accepts several of these, such as "1_000", "inf", "nan" and digits outside
  // ASCII, so this parser is narrower by design. A number too large for a double, such as 1e999,
  // is refused and does not become infinity.
  const std::vector<std::string> refused = {
      "",         "abc",    "ten",   "$10",   "75$",
      "1,000",    "1_000",  "1 000", "inf",   "-Infinity",
      "nan",      "NaN",    "1e999", "0x10",  "1e",
      "e5",       ".",      "+",     "1.2.3", "\xef\xbc\x91\xef\xbc\x90",
      "\xd9\xa3", "-1e400",
  };
  for (const auto& in : refused) {
    SCOPED_TRACE(repr(in));
    EXPECT_FALSE(parse_finite_float(in).has_value());
  }
}

TEST(TextRepr, StringsListsAndConstants) {
  const Json f = fixture("repr.json");
  for (const auto& c : table(f["str"])) EXPECT_EQ(repr(c["in"].get<std::string>()), str(c["out"]));
  for (const auto& c : table(f["list"])) EXPECT_EQ(repr(strings_of(c["in"])), str(c["out"]));
  // The row holds three texts in a fixed order: true, false and none.
  EXPECT_EQ(py_bool(true), str(f["bool"][0]));
  EXPECT_EQ(py_bool(false), str(f["bool"][1]));
  EXPECT_EQ(PY_NONE, str(f["bool"][2]));
}

TEST(TextShell, SplitQuoteJoinLikeShlex) {
  const Json f = fixture("shlex.json");
  for (const auto& c : table(f["split"])) {
    const std::string in = c["in"];
    SCOPED_TRACE(repr(in));
    if (c.contains("error"))
      EXPECT_EQ(value_error([&] { shell_split(in); }), str(c["error"]));
    else
      EXPECT_EQ(shell_split(in), strings_of(c["out"]));
  }
  for (const auto& c : table(f["quote"]))
    EXPECT_EQ(shell_quote(c["in"].get<std::string>()), str(c["out"]));
  for (const auto& c : table(f["join"])) EXPECT_EQ(shell_join(strings_of(c["in"])), str(c["out"]));
  // The marked split gives the same words.
  for (const auto& c : table(f["split"])) {
    if (c.contains("error")) continue;
    std::vector<std::string> words;
    // Takes only the text of each word; the marks that come with it have a test of their own
    // below.
    for (auto& w : shell_split_words(c["in"].get<std::string>())) words.push_back(w.text);
    EXPECT_EQ(words, strings_of(c["out"]));
    // And so does the compact one, after the record has moved.
    ShellWordViews views = shell_split_views(c["in"].get<std::string>());
    // The words are views, so after the move they must still point at live text and not at storage
    // left behind in the old record.
    const ShellWordViews moved = std::move(views);
    EXPECT_EQ(std::vector<std::string>(moved.words.begin(), moved.words.end()),
              strings_of(c["out"]));
  }
  // The rows skipped above are used here: the compact split must refuse the same inputs.
  for (const auto& c : table(f["split"])) {
    if (!c.contains("error")) continue;
    EXPECT_THROW(shell_split_views(c["in"].get<std::string>()),
                 velkor::platform::runtime::ValueError);
  }
}

// An open quote at the end is what shell_split calls "No closing quotation", and a backslash
// that ends the text inside double quotes leaves that quote open too; every fixture row agrees.
TEST(TextShell, UnclosedQuote) {
  struct Row {
    const char* in;
    bool open;
  };
  // In "a\\" the backslash has nothing to escape, yet no quote is open. An escaped apostrophe
  // opens nothing, and inside single quotes a backslash is an ordinary character, so the last row
  // is closed.
  for (const Row& r : std::vector<Row>{{"", false},
                                       {"make test", false},
                                       {"\"unclosed", true},
                                       {"it's", true},
                                       {"\"it's\"", false},
                                       {"'say \"hi'", false},
                                       {"a \"b c\" 'd", true},
                                       {"\"a\\", true},
                                       {"a\\", false},
                                       {"a\\'", false},
                                       {"'a\\'", false}}) {
    EXPECT_EQ(has_unclosed_quote(r.in), r.open) << r.in;
  }
  const Json f = fixture("shlex.json");
  for (const auto& c : table(f["split"])) {
    const std::string in = c["in"];
    // An error row may fail for another reason, such as a trailing backslash. Such a row counts as
    // neither open nor closed and is left out of both checks below.
    const bool open = c.contains("error") && str(c["error"]) == "No closing quotation";
    if (open) EXPECT_TRUE(has_unclosed_quote(in)) << repr(in);
    if (!c.contains("error")) EXPECT_FALSE(has_unclosed_quote(in)) << repr(in);
  }
}

// The shell's reading where it is not shlex's: comments, the backslashes of double quotes, line
// continuations, the blanks, and the tilde prefixes a shell expands ('T' marks one).
TEST(TextShell, CommandWordsReadAsAShellReadsThem) {
  struct Row {
    const char* in;
    std::vector<std::string> words;
    const char* tildes;
  };
  // A "#" starts a comment only at the start of a word, so "a#b" stays whole and even an empty
  // pair of quotes before it prevents one. A backslash before a line end vanishes with it, except
  // in single quotes. A tilde is marked only when it opens the word and its prefix has no quote or
  // escape in it: "~/x" is marked, while "~''" and "\\~" are not.
  for (const Row& r : std::vector<Row>{
           {"ls lib # the sources", {"ls", "lib"}, ".."},
           {"a#b '#' \\#c \"\"#d", {"a#b", "#", "#c", "#d"}, "...."},
           {"# all of it", {}, ""},
           {"a # it's open", {"a"}, "."},
           {"\"\\$ \\` \\\" \\\\ \\a \\'\"", {"$ ` \" \\ \\a \\'"}, "."},
           {"\"a\\\nb\" c\\\nd e \\\nf", {"ab", "cd", "e", "f"}, "...."},
           {"'a\\\nb'", {"a\\\nb"}, "."},
           {"a\rb c\xc2\xa0"
            "d",
            {"a\rb",
             "c\xc2\xa0"
             "d"},
            ".."},
           {"~ ~/x ~u ''~ ~'' ~\"/x\" ~\\/x x~ \\~",
            {"~", "~/x", "~u", "~", "~", "~/x", "~/x", "x~", "~"},
            "TTT......"},
           {"\\\n~/x", {"~/x"}, "T"},
       }) {
    const auto views = command_words(r.in);
    EXPECT_EQ(std::vector<std::string>(views.words.begin(), views.words.end()), r.words)
        << repr(r.in);
    // Turns the flags into one character per word, so a mismatch is readable and a wrong number of
    // flags shows up too.
    std::string tildes;
    for (bool t : views.tilde) tildes += t ? 'T' : '.';
    EXPECT_EQ(tildes, r.tildes) << repr(r.in);
    // Some rows contain a line end, but each is quoted or joined by a backslash, so none of them
    // separates commands.
    EXPECT_FALSE(views.line_break) << repr(r.in);
  }
  EXPECT_TRUE(command_words("a\nb").line_break);
  // A comment ends at the line end and does not swallow it.
  EXPECT_TRUE(command_words("a # c\nb").line_break);
  // The quoted line end does not count, but the one after the closing quote does, even with no
  // word behind it.
  EXPECT_TRUE(command_words("'a\nb'\n").line_break);
  EXPECT_FALSE(command_words("'a\nb'").line_break);
  // A backslash as the very last character has nothing to escape and is an error here, as is the
  // open quote below.
  EXPECT_THROW(command_words("a \\"), velkor::platform::runtime::ValueError);
  EXPECT_THROW(command_words("\"a"), velkor::platform::runtime::ValueError);
}

TEST(TextShell, MarkedSplitNotesWhatTheShellWouldExpand) {
  struct Row {
    const char* in;
    bool glob, brace;
  };
  // Only characters outside quotes count: "'-exe'[c]" has its bracket outside and is marked,
  // "'-exe[c]'" is not. An empty pair of braces is marked as well.
  for (const Row& r : std::vector<Row>{{"-exe[c]", true, false},
                                       {"'-exe'[c]", true, false},
                                       {"'-exe[c]'", false, false},
                                       {"\"*.py\"", false, false},
                                       {"\\*.py", false, false},
                                       {"a?", true, false},
                                       {"-de{l,}ete", false, true},
                                       {"'{}'", false, false},
                                       {"{}", false, true}}) {
    const auto words = shell_split_words(r.in);
    // Stops the test if the split gives another number of words, because the checks below index
    // the first one.
    ASSERT_EQ(words.size(), 1u) << r.in;
    EXPECT_EQ(words[0].unquoted_glob, r.glob) << r.in;
    EXPECT_EQ(words[0].unquoted_brace, r.brace) << r.in;
    const auto views = shell_split_views(r.in);
    ASSERT_EQ(views.words.size(), 1u) << r.in;
    // The compact form keeps its marks in lists beside the words, under the same index, and must
    // agree with the marked split.
    EXPECT_EQ(views.unquoted_glob[0], r.glob) << r.in;
    EXPECT_EQ(views.unquoted_brace[0], r.brace) << r.in;
  }
}

TEST(TextShell, ViewsMarkTheCharactersAShellTakesLiterally) {
  // One mark per character of the word: 'L' literal (quoted or escaped), '.' as the shell sees it.
  struct Row {
    const char* in;
    const char* word;
    const char* marks;
  };
  // A backslash that escapes is not part of the word, so "\\*x" gives two marks for three
  // characters of input. Inside double quotes a backslash before "*" escapes nothing and stays, so
  // it has a mark of its own: the word a\\*? gets "LLL.".
  for (const Row& r : std::vector<Row>{{"a*", "a*", ".."},
                                       {"'a*'b?", "a*b?", "LL.."},
                                       {"\\*x", "*x", "L."},
                                       {"\"a\\*\"?", "a\\*?", "LLL."},
                                       {"\"a\\b\"", "a\\b", "LLL"},
                                       {"x'[y]'z", "x[y]z", ".LLL."}}) {
    const auto views = shell_split_views(r.in);
    ASSERT_EQ(views.words.size(), 1u) << r.in;
    EXPECT_EQ(views.words[0], r.word) << r.in;
    std::string marks;
    for (std::size_t k = 0; k < views.words[0].size(); ++k)
      marks += views.is_literal(0, k) ? 'L' : '.';
    EXPECT_EQ(marks, r.marks) << r.in;
  }
  // Both words are a single star, so the marks must be kept for each word separately, with
  // positions that start again at 0.
  const auto two = shell_split_views("'*' *");
  ASSERT_EQ(two.words.size(), 2u);
  EXPECT_TRUE(two.is_literal(0, 0));
  EXPECT_FALSE(two.is_literal(1, 0));
}

}  // namespace
// The maximal-subpart vectors that CPython's "replace" and Node agree on; "ignore" removes the
// same subparts.
TEST(Utf8Subparts, ReplaceAndDropAgree) {
  // The first three bytes of row one are the start of a real character, cut short, and count as
  // one bad part. In row three the second byte cannot follow the first, so each of the three bytes
  // is bad alone. A U+FFFD that was already in the input is valid text and is kept when bad parts
  // are dropped, which puts the first bad byte of that row at 2 + 3 = 5.
  const struct {
    std::string bytes, replaced, dropped;
    std::size_t first_bad;
  } cases[] = {
      {"\xf0\x9f\x8f\x41", "\uFFFDA", "A", 0},
      {"\xe2\x41", "\uFFFDA", "A", 0},
      {"\xf0\x80\x80\x41", "\uFFFD\uFFFD\uFFFDA", "A", 0},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD", "", 0},
      {"\xc0\xaf", "\uFFFD\uFFFD", "", 0},
      {"\xff", "\uFFFD", "", 0},
      {"ab\xef\xbf\xbd\xff"
       "c",
       "ab\uFFFD\uFFFDc", "ab\uFFFDc", 5},
      {"ok \u00e9\U0001F44D", "ok \u00e9\U0001F44D", "ok \u00e9\U0001F44D", std::string::npos},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_utf8(c.bytes), c.replaced);
    EXPECT_EQ(drop_invalid_utf8(c.bytes), c.dropped);
    EXPECT_EQ(first_invalid_utf8(c.bytes), c.first_bad);
    // The validity test and the position must agree: npos is returned only when nothing is wrong.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.first_bad == std::string::npos);
  }
}

TEST(Utf8Subparts, TextFileDecoding) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"a\r\nb\rc\n", "a\nb\nc\n"},
      {"a\r\xff\nb", "a\nb"},  // dropped first, so CR LF
                               // meet: one line end
      {"\xef\xbb\xbfx\r\r\n", "\ufeffx\n\n"},
      {"\xc0\xaf\xe2\x41", "A"},
      {"", ""},
  };
  // Covers the whole chain: bad bytes are dropped first, then line ends are unified. A byte order
  // mark is not removed but stays as U+FEFF, and CR CR LF counts as two line ends.
  for (const auto& c : cases) EXPECT_EQ(decode_text_file(c.bytes), c.text);
}

TEST(Utf8Subparts, CutOffTails) {
  const struct {
    std::string bytes;
    std::size_t tail;
  } cases[] = {
      {"", 0},
      {"ab", 0},
      {"a\xc3", 1},
      {"\xc3\xa9", 0},
      {"\xe6\x9d", 2},
      {"\xe6", 1},
      {"\xe0\xa0", 2},
      {"\xe0\x80", 0},
      {"\xed\x9f", 2},
      {"\xed\xa0", 0},
      {"\xf0\x9f\x98", 3},
      {"\xf0\x8f", 0},
      {"\xf4\x8f\xbf", 3},
      {"\xf4\x90", 0},
      {"\xf5", 0},
      {"\xc1", 0},
      {"\x80\x80", 0},
      {"\xf0\x9f\x98\x80", 0},
  };
  // The message gives the length only, since the bytes themselves are not printable text.
  for (const auto& c : cases) EXPECT_EQ(utf8_cut_off_tail(c.bytes), c.tail) << c.bytes.size();
}

TEST(Utf8Subparts, DecodingInPartsIsDecodingTheWhole) {
  // The seed is fixed, so each run tests the same 2000 inputs and a failing round number can be
  // reproduced.
  std::mt19937 rng(9);
  // Mixes whole characters, cut and invalid sequences and all kinds of line end, so that joining
  // them at random creates further cases.
  const std::string atoms[] = {"a",        "\r",           "\n",           "\r\n",
                               "\xff",     "\xc3\xa9",     "\xe6\x9d\xb1", "\xf0\x9f\x98\x80",
                               "\xe2\x82", "\xed\xa0\x80", "\xef\xbb\xbf", "\xc0"};
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    // The length is drawn once, in the loop header, and is between 0 and 39 pieces, so empty input
    // can occur too.
    for (std::size_t i = 0, n = rng() % 40; i < n; ++i) bytes += atoms[rng() % std::size(atoms)];
    TextFileDecoder decoder;
    std::string text;
    for (std::size_t at = 0; at < bytes.size();) {
      // Parts of one to five bytes cut through characters and between CR and LF, which the decoder
      // must carry from one call to the next.
      const std::size_t part = 1 + rng() % 5;
      decoder.decode(std::string_view(bytes).substr(at, part), text);
      // May step past the end after the last part; substr has already shortened that part, and the
      // loop then stops.
      at += part;
    }
    // Needed after the last part, as the decoder may still hold bytes that were waiting for more
    // input.
    decoder.finish(text);
    ASSERT_EQ(text, decode_text_file(bytes)) << round;
  }
}

TEST(TextSizes, BinaryUnitsWhenExact) {
  EXPECT_EQ(byte_size_text(8 * 1024 * 1024), "8 MiB");
  EXPECT_EQ(byte_size_text(64 * 1024), "64 KiB");
  // The suffix makes the shift 64 bits wide; the result does not fit in a 32-bit int.
  EXPECT_EQ(byte_size_text(3ull << 30), "3 GiB");
  EXPECT_EQ(byte_size_text(1000), "1000 bytes");
  EXPECT_EQ(byte_size_text(1), "1 byte");
  // One byte more than 1 MiB is not a whole number of units, so the exact count is printed and
  // nothing is rounded.
  EXPECT_EQ(byte_size_text(1024 * 1024 + 1), "1048577 bytes");
}

}  // namespace velkor::platform::text

TEST(TextIds, SafeIdsOnly) {
  using velkor::platform::text::is_safe_id;
  // The last entry has the greatest length allowed, 128; the list of refused ids has the same text
  // with 129.
  for (const std::string& id : std::vector<std::string>{"a", "u1", "A-z_09", std::string(128, 'x')})
    EXPECT_TRUE(is_safe_id(id)) << id;
  // The explicit length of 3 keeps the zero byte and the letter after it in the string. Without it
  // the text would end at "a", which is a valid id.
  for (const std::string& id : std::vector<std::string>{
           "", "a/b", "..", "a b", "a%2F", "é", std::string(129, 'x'), std::string("a\0b", 3)})
    EXPECT_FALSE(is_safe_id(id)) << id;
}

TEST(HtmlEscape, PythonForms) {
  // The ampersands of the new entities must not be escaped again, so "<" becomes "&lt;" and not
  // "&amp;lt;". Both kinds of quote are replaced, which lets the result stand inside an attribute.
  EXPECT_EQ(velkor::platform::text::html_escape("<a href=\"x\">Tom & 'Jerry'</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#x27;Jerry&#x27;&lt;/a&gt;");
  // Letters outside ASCII pass through without becoming entities.
  EXPECT_EQ(velkor::platform::text::html_escape("plain é"), "plain é");
}
