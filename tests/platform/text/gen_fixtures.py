#!/usr/bin/env python3
"""Writes the expected values of the text layer's table tests, computed by Python 3 itself.

Run once after changing a case list: python3 gen_fixtures.py (writes fixtures/*.json next to it).
The tests read only the generated files.
"""
import json
import math
import os
import re
import shlex
import sys

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def write(name, data):
    with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=True, indent=1)
        f.write("\n")


def attempt(fn):
    try:
        return {"out": fn()}
    except (ValueError, IndexError, re.error) as e:
        return {"error": str(e)}


# ---- str methods ----
TEXTS = [
    "", " ", "  hello  ", "\t\n\x0b\x0c\r a b \x1c\x1d\x1e\x1f", "\x85x\xa0y\u1680z\u2000\u200a",
    "\u2028\u2029\u202f\u205f\u3000end\u3000", "\u200bzero-width\u200b", "a\r\nb\rc\nd\x0be\x0cf",
    "a\x1cb\x1dc\x1ed\x85e\u2028f\u2029g", "line\n", "\n\n", "trailing\r", "\r\n", "no breaks",
    "Stra\u00dfe", "\u0130stanbul", "\u03a3\u0391\u03a3", "\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3 \u03a3",
    "A\u03a3.", "\u03a3", "a\u03a3b", "\ufb01ne \ufb03", "\u0149 \u01f0 \u1e96", "\u1f80\u1fb3\u1fbc",
    "\u01c5 \u01c4 \u01c6", "\u00e9\u00c9 \u0411\u0431", "\U00010400\U00010428", "\u0587", "MiXeD CaSe 123",
    "tab\tsep\tvalues", "x  y   z", "caf\u00e9 \U0001f600 \u4e2d\u6587",
]
strings = []
for t in TEXTS:
    strings += [
        {"op": "strip", "in": t, "out": t.strip()},
        {"op": "lstrip", "in": t, "out": t.lstrip()},
        {"op": "rstrip", "in": t, "out": t.rstrip()},
        {"op": "split", "in": t, "out": t.split()},
        {"op": "splitlines", "in": t, "out": t.splitlines()},
        {"op": "splitlines_keepends", "in": t, "out": t.splitlines(True)},
        {"op": "lower", "in": t, "out": t.lower()},
        {"op": "upper", "in": t, "out": t.upper()},
        {"op": "isspace", "in": t, "out": t.isspace()},
        {"op": "length", "in": t, "out": len(t)},
    ]
for t, chars in [("xxhixx", "x"), ("\u00e9a\u00e9", "\u00e9"), ("abcba", "ab"), ("  ", ""), ("\U0001f600hi\U0001f600", "\U0001f600")]:
    strings += [{"op": "strip_chars", "in": t, "chars": chars, "out": t.strip(chars)},
                {"op": "lstrip_chars", "in": t, "chars": chars, "out": t.lstrip(chars)},
                {"op": "rstrip_chars", "in": t, "chars": chars, "out": t.rstrip(chars)}]
for t, sep, n in [("a,b,,c", ",", -1), ("a,b,,c", ",", 1), (",a,", ",", -1), ("", ",", -1), ("a::b::c", "::", 1),
                  ("\u00e9x\u00e9", "x", -1), ("abc", "abc", -1), ("aaa", "aa", -1)]:
    strings += [{"op": "split_sep", "in": t, "sep": sep, "n": n, "out": t.split(sep, n)},
                {"op": "rsplit_sep", "in": t, "sep": sep, "n": n, "out": t.rsplit(sep, n)}]
for t, a, b in [("h\u00e9llo \U0001f600", 1, 4), ("h\u00e9llo", -3, None), ("abc", 5, None), ("abc", -10, 2),
                ("abc", 2, 1), ("\U0001f600\U0001f601", 1, None), ("abc", 0, -1)]:
    strings.append({"op": "slice", "in": t, "start": a, "stop": b, "out": t[a:b]})
for t, old, new, n in [("aaa", "a", "b", -1), ("aaa", "a", "b", 2), ("ab", "", "-", -1), ("ab", "", "-", 2),
                       ("\u00e9\u00e9", "", "|", -1), ("abc", "x", "y", -1), ("", "", "x", -1)]:
    strings.append({"op": "replace", "in": t, "old": old, "new": new, "n": n, "out": t.replace(old, new, n)})
write("strings.json", strings)

# ---- UTF-8 repair (bytes as hex) ----
BAD = [b"ok", b"\xff", b"a\x80b", b"\xe2\x82", b"\xe2\x82\xac", b"\xf0\x9f\x98", b"\xf0\x80\x80", b"\xed\xa0\x80",
       b"\xc0\xaf", b"\xf4\x90\x80\x80", b"\xf5abc", b"\xe0\x80\xaf", b"\xef\xbf\xbd", b"x\xf0\x9f\x98\x80y\xc3",
       b"\xc3\x28", b"\xe1\x80\xe1\x80\x80", b"a\xffb", b"\xe2\x82a", b"\xe2", b"\xef\xbb\xbfx"]
utf8 = []
for b in BAD:
    strict = None
    try:
        b.decode("utf-8")
        valid = True
    except UnicodeDecodeError as e:
        valid = False
        strict = str(e)
    s = b.decode("utf-8", "replace")
    utf8.append({"hex": b.hex(), "valid": valid, "out": s, "length": len(s),
                 "dumps": json.dumps(s), "dumps_raw": json.dumps(s, ensure_ascii=False), "repr": repr(s),
                 "strict_error": strict})
write("utf8.json", utf8)

# ---- JSON dumps ----
VALUES = [
    None, True, False, 0, -1, 2**63 - 1, -2**63, 2**64 - 1, 1.0, 10.0, -0.0, 0.1, 1e16, 1e-5, 1.5e300, 123456789.123,
    "", "plain", "quote\" back\\ slash/", "\b\f\n\r\t\x00\x01\x1f\x7f", "caf\u00e9", "\U0001f600", "\u2028\ufeff",
    [], {}, [[]], [{}], {"a": []}, {"a": {}}, [1, [2, [3, []]], {}], {"b": 1, "a": [1, 2.5, "x"], "c": {"d": None}},
    {"z": 1, "y": {"x": [True, False], "w": "\u00fc"}}, [1, "two", 3.0, None, {"k": "v"}],
    {"\u00e9": "k\u00e9y", "\U0001f600": [0.5]},
]
dumps = []
for v in VALUES:
    dumps.append({"value": v,
                  "default": json.dumps(v),
                  "compact": json.dumps(v, separators=(",", ":")),
                  "indent2": json.dumps(v, indent=2),
                  "indent0": json.dumps(v, indent=0),
                  "indent2_compact": json.dumps(v, indent=2, separators=(",", ":")),
                  "raw": json.dumps(v, ensure_ascii=False),
                  "sorted": json.dumps(v, sort_keys=True)})
write("json_dumps.json", dumps)

# ---- JSON loads ----
LOADS = [
    "", " ", "x", "nul", "[", "[1", "[1,", "[1,]", "[1 2]", "{", "{]", '{"a"', '{"a" 1}', '{"a":}', '{"a":1',
    '{"a":1,}', '{"a":1 "b":2}', "{'a':1}", "[1] x", "1 2", "01", "1.", "-", "-x", ".5", "1e", "1e+", '"abc',
    '"a\\', '"a\\x"', '"\\u12"', '"\\u12x4"', '"\\ud800\\u12"', '"tab\there"', '"nl\nhere"', "[1,\n2,\n,3]",
    '\n\n  {"k": [1, 2,\n  oops]}', '["\u00e9\u00e9", x]', "\ufeff[]", "[1]\n\n  ]",
    "null", " true ", "false", "NaN", "-Infinity", "Infinity", "[NaN, 1]", "0", "-0", "-0.0", "1.5e3", "1E-2",
    "12345678901234567890", "-9223372036854775808", "123456789012345678901234567890",
    '"\\ud83d\\ude00"', '"\\u00e9\\n\\t\\"\\\\\\/\\b\\f\\r"', '"\\ud800"', '"\\udc00x"', '{"a":1,"a":2,"b":3}',
    '{"b": [1, {"c": []}], "a": {}}', '  [ 1 , 2 ]  ', '"\u00e9\U0001f600"',
]
# Where our values cannot be Python's: texts are UTF-8, so a lone surrogate becomes U+FFFD, and
# numbers are 64-bit, so an integer beyond them becomes the nearest float.
OURS = {'"\\ud800"': '"\\ufffd"', '"\\udc00x"': '"\\ufffdx"',
        "123456789012345678901234567890": "1.2345678901234568e+29"}
loads = []
for t in LOADS:
    try:
        v = json.loads(t)
        loads.append({"in": t, "dumps": OURS.get(t, json.dumps(v))})
    except json.JSONDecodeError as e:
        loads.append({"in": t, "error": str(e)})
write("json_loads.json", loads)

# ---- floats: bits as hex, with repr, json and fixed formats ----
FLOATS = [0.0, -0.0, 1.0, 10.0, 0.1, 0.2 + 0.1, 1 / 3, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.00012345,
          5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 123456789012345678.0, 1.5, 2.5, 0.125, 0.005,
          1.005, 2.675, -1234567.891, 1234.5, 999.995, 0.995, 1e22, 1e23, 100.0, 12345678.9, -0.001, 0.5e-2,
          float("inf"), float("-inf"), float("nan"), 4.35, 1e100, 3.14159e-10]
floats = []
for x in FLOATS:
    floats.append({"hex": x.hex(), "repr": repr(x), "json": json.dumps(x), "f2": format(x, ".2f"),
                   "f2c": format(x, ",.2f"), "f0": format(x, ".0f"), "f3c": format(x, ",.3f")})
write("floats.json", floats)

# ---- int() and float() parsing ----
INTS = ["0", "42", "  -17\n", "+5", "1_000", "1__0", "_1", "1_", "0_0", "007", "", " ", "1.0", "12a", "\u0663\u0664",
        "\u00a012\u2003", "\x1c5", "1\u00a02", "9223372036854775807", "-9223372036854775808", "+-1", "- 1", "\uff11\uff12",
        "x" * 300, "\U0001d7ce\U0001d7d7"]
ints = []
for t in INTS:
    r = attempt(lambda: int(t))
    if "out" in r and not (-2**63 <= r["out"] < 2**63):
        continue
    ints.append({"in": t, **r})
FLOAT_TEXTS = ["1.5", " -2.5e3 ", "1_000.5", "1e1_0", "1._5", "1_e5", ".5", "5.", ".", "e5", "1e", "inf", "-Infinity",
               "nan", "+NaN", "iNf", "infinit", "nan1", "1e400", "-1e400", "1e-400", "2e-324", "3e-324", "0x10",
               "", "  ", "1.0\n", "\u0661.\u0665", "1,5", "--1", "4.9e-324", "12345678901234567890123", "0.1e-3",
               "1e+5", "1E5", "\u20071.25\u3000", "1 000"]
float_parse = []
for t in FLOAT_TEXTS:
    try:
        float_parse.append({"in": t, "hex": float(t).hex()})
    except ValueError as e:
        float_parse.append({"in": t, "error": str(e)})
write("numbers.json", {"int": ints, "float": float_parse})

# ---- repr ----
REPRS = ["", "abc", "it's", 'say "hi"', "both ' and \"", "back\\slash", "\t\n\r\x00\x07\x1b\x7f", "\x80\x9f\xa0\xad",
         "caf\u00e9 \u00ff", "\u200b\u200e\u2028\ufeff", "\u4e2d\u6587", "\U0001f600", "\U000e0001", "\ue000",
         "\U0010ffff", "\u0378", "\u3000 \u00a0"]
write("repr.json", {"str": [{"in": s, "out": repr(s)} for s in REPRS],
                    "list": [{"in": l, "out": repr(l)} for l in [[], ["a"], ["a", "b'", 'c"', "\u00e9\n"]]],
                    "bool": [repr(True), repr(False), repr(None)]})

# ---- shlex ----
SPLITS = ["", "   ", "a b  c", "'a b' c", '"a b" c', "a'b'c", 'a"b"c', "''", '""', "a '' b", "\\ ", "a\\ b",
          "a\\\\b", '"a\\"b"', '"a\\\\b"', '"a\\nb"', "'a\\nb'", "'don'\\''t'", "a\\", "'abc", '"abc', '"a\\',
          "x # not a comment", "tab\tand\nnewline", "caf\u00e9 '\u00fc ber'", "--opt=\"x y\"", "a\"b c\"d",
          "\\'", '\\"', "echo $HOME `x` $(y)"]
QUOTES = ["", "abc", "a b", "it's", "@%+=:,./-_", "$x", "caf\u00e9", "a\nb", "*", "'", "\"", "~user"]
write("shlex.json", {"split": [{"in": s, **attempt(lambda: shlex.split(s))} for s in SPLITS],
                     "quote": [{"in": s, "out": shlex.quote(s)} for s in QUOTES],
                     "join": [{"in": w, "out": shlex.join(w)} for w in [[], ["a"], ["a b", "c'd", ""]]]})

# ---- regex ----
FLAGS = {"": 0, "i": re.I, "m": re.M, "s": re.S}
SUBS = [
    ("a", "b", "banana", 0, ""), ("a", "b", "banana", 2, ""), ("(a)(n)?", r"<\2\1>", "banana", 0, ""),
    ("(?P<x>an)", r"[\g<x>|\g<1>|\g<0>]", "banana", 0, ""), ("x*", "-", "abxd", 0, ""), ("", "-", "abc", 0, ""),
    ("\\b", "|", "hi there", 0, ""), ("a|", "-", "bab", 0, ""), ("(a)", r"\1\n\t\\\.", "xay", 0, ""),
    ("(a)", r"\q", "xay", 0, ""), ("(a)", r"\2", "xay", 0, ""), ("(a)", r"\g<2>", "xay", 0, ""),
    ("(a)", r"\g<nope>", "xay", 0, ""), ("(a)", "x\\", "xay", 0, ""), ("(a)", r"\g<1", "xay", 0, ""),
    ("(a)", r"\0\101\07", "xay", 0, ""), ("(a)", r"\400", "xay", 0, ""), ("(a)", r"\g<a-b>", "xay", 0, ""),
    ("(a)|(b)", r"[\1\2]", "ab", 0, ""), ("\u00e9+", "E", "caf\u00e9\u00e9 \u00e9", 0, ""),
    ("(?P<w>\\w+)@(\\w+)", r"\2 at \g<w>", "me@host you@there", 0, ""), ("\\d", "#", "a1\u0663b", 0, ""),
    ("HELLO", "bye", "hello Hello", 0, "i"), ("^x", "y", "x\nx", 0, "m"), ("a.b", "_", "a\nb", 0, "s"),
    ("a.b", "_", "a\nb", 0, ""), ("end\\Z", "E", "end\n", 0, ""), ("end$", "E", "end\n", 0, ""),
    ("\\w+", "<\\g<0>>", "\u00fcber stra\u00dfe", 0, ""), ("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", r"\11\10", "abcdefghijk", 0, ""),
    ("[]x]+", "-", "a]x]b", 0, ""), ("x*", "-", "abxd", 3, ""), ("é", "\u00fc", "\u00e9t\u00e9", 1, ""),
    # Python-only syntax and anchors at a final line feed
    ("(?m)^", ">", "a\nb\n", 0, ""), ("$", ">", "a\nb\n", 0, ""), ("\\Z", ">", "a\n", 0, ""),
    ("x{,2}", "-", "xxxa", 0, ""), ("\\u00e9", "e", "caf\u00e9", 0, ""), ("[\\u00e0-\\u00ff]", "_", "d\u00e9j\u00e0", 0, ""),
    ("\\U0001F600", ":)", "a\U0001f600", 0, ""), ("(a)|b", r"[\1]", "ab", 0, ""),
    ("\\w+", r"\g<0>!", "na\u00efve \u6771\u4eac x_1", 0, ""), ("(?a)\\w", "X", "\u00e91", 0, ""),
    ("(?ai)E", "X", "e\u00e9", 0, ""), ("(?u)\\w", "X", "\u00e9", 0, ""), ("\\d", "#", "\u06634", 0, ""),
    ("(?P<w>\\w+)=(\\d+)", r"\2=\g<w>", "k=1", 0, ""), ("(?s)a.b", "X", "a\nb", 0, ""), ("", "-", "\u00e9", 0, ""),
    ("a", r"\1", "xyz", 0, ""), ("a", r"\q", "xyz", 0, ""), ("a", r"\x41", "xyz", 0, ""), ("a", "\\", "xyz", 0, ""),
    ("a", r"\%", "a", 0, ""),
    # ASCII classes: their negations match every other character, non-ASCII ones too
    ("(?a)\\S+", "_", "na\u00efve caf\u00e9 \u6771\u4eac\U0001f600", 0, ""),
    ("(?a)\\W+", "_", "na\u00efve caf\u00e9", 0, ""), ("(?a)\\D+", "_", "x1\u00e92\u0663\u6771", 0, ""),
    ("(?a)\\w+", "_", "na\u00efve caf\u00e9", 0, ""), ("(?a)[^a-z]+", "_", "a\u00e9b\u6771c", 0, ""),
]
subs = []
for pat, repl, s, count, fl in SUBS:
    subs.append({"pattern": pat, "repl": repl, "in": s, "count": count, "flags": fl,
                 **attempt(lambda: re.subn(pat, repl, s, count=count, flags=FLAGS[fl]))})
SCANS = [("x*", "abxd"), ("", "ab"), ("a|", "bab"), ("(a)(b)?", "abac"), ("\\s+", " a  b "), ("(,)", "a,b,,c"),
         ("\\b", "hi you"), ("(?:ab)+", "ababxab"), ("\u00e9|x", "\u00e9x\U0001f600")]
scans = [{"pattern": p, "in": s, "findall": [m if isinstance(m, str) else m[0] for m in re.findall(p, s)],
          "split": [x if x is not None else "" for x in re.split(p, s)],
          "spans": [list(m.span()) for m in re.finditer(p, s)]} for p, s in SCANS]
ESCAPES = ["a.b", "x*y+z?", "[a-z]{2}", "(a|b)^$", "tab\there # hash", "caf\u00e9_1 ~&", "path/to\\file"]
write("regex.json", {"sub": subs, "scan": scans, "escape": [{"in": s, "out": re.escape(s)} for s in ESCAPES]})
print("fixtures written to", HERE, "with Python", sys.version.split()[0])
