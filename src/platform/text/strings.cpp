// UTF-8 code points and Python's str methods.

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "platform/text/internal.hpp"
#include "platform/text/text.hpp"

namespace velkor::platform::text {

using detail::next_code_point;
using detail::put_utf8;

namespace {

struct SpecialCase {
  char32_t cp;
  std::u32string_view mapped;
};

// find_special_upper does a binary search here, so the entries must stand in ascending order of
// cp; an entry out of order could be missed.
constexpr SpecialCase SPECIAL_UPPER[] = {
#include "platform/text/special_upper.inc"
};

// Returns a pointer into the static table, or nullptr when cp has no entry. lower_bound gives the
// first entry not below cp, so the equality test is what tells a hit from a mere neighbour.
const SpecialCase* find_special_upper(char32_t cp) {
  auto it = std::lower_bound(std::begin(SPECIAL_UPPER), std::end(SPECIAL_UPPER), cp,
                             [](const SpecialCase& s, char32_t c) { return s.cp < c; });
  return it != std::end(SPECIAL_UPPER) && it->cp == cp ? it : nullptr;
}

int category(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

bool is_cased(char32_t cp) {
  const int c = category(cp);
  if (c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT)
    return true;
  // Some characters outside the letter categories still have case mappings, such as the Roman
  // numeral U+2160, which lowers to U+2170. They count as cased too.
  const auto i = static_cast<utf8proc_int32_t>(cp);
  return utf8proc_tolower(i) != i || utf8proc_toupper(i) != i;
}

bool is_case_ignorable(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  // Word_Break MidLetter, MidNumLet and Single_Quote.
  switch (cp) {
    case 0x27:
    case 0x2E:
    case 0x3A:
    case 0xB7:
    case 0x387:
    case 0x55F:
    case 0x5F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      return false;
  }
}

// Python's Final_Sigma condition: a cased letter before (skipping case-ignorables) and none after.
bool final_sigma(const std::u32string& cps, std::size_t i) {
  // The index i counts code points, not bytes. For "ΑΣ.Α" the full stop is skipped on the way
  // forward, the following Α is cased, and the sigma is not final; in "ΑΣ." nothing cased follows,
  // so it is.
  std::size_t j = i;
  bool before = false;
  while (j > 0) {
    --j;
    // Ignorability is tested before case: U+0345 is a combining mark that also has an uppercase
    // mapping, and it must be skipped rather than end the search.
    if (is_case_ignorable(cps[j])) continue;
    before = is_cased(cps[j]);
    break;
  }
  if (!before) return false;
  for (std::size_t k = i + 1; k < cps.size(); ++k) {
    if (is_case_ignorable(cps[k])) continue;
    return !is_cased(cps[k]);
  }
  // Nothing but case-ignorable characters, or nothing at all, follows the sigma.
  return true;
}

// Byte offset of every code point start, plus the end.
std::vector<std::size_t> code_point_offsets(std::string_view s) {
  // For "aé", three bytes, the result is 0, 1, 3. There is one entry more than there are code
  // points, so an empty text gives just 0 and slice can take size() - 1 as the length.
  std::vector<std::size_t> offs;
  offs.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size();) {
    offs.push_back(i);
    next_code_point(s, i);
  }
  offs.push_back(s.size());
  return offs;
}

bool is_line_break(char32_t cp) {
  // Narrower than isspace: U+001F, the space and the tab are white space there but end no line
  // here.
  switch (cp) {
    case '\n':
    case '\r':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// The code point ending just before byte offset end (stepping back over continuation bytes).
std::size_t previous_start(std::string_view s, std::size_t end) {
  // The caller must pass end > 0, or the subtraction wraps around. Three steps back are enough
  // because a UTF-8 sequence has at most four bytes.
  std::size_t i = end - 1;
  int steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  // Accept the step back only if it decodes to exactly this range; otherwise one invalid byte.
  std::size_t j = i;
  // For "a\x80" with end 2 the loop steps back to the 'a', but decoding there stops at 1, not 2,
  // so the stray byte at 1 is taken by itself.
  next_code_point(s, j);
  return j == end ? i : end - 1;
}

template <class Pred>
std::string strip_impl(std::string_view s, bool left, bool right, Pred drop) {
  // b and e are byte offsets around the part to keep. The result is cut from the original bytes,
  // so invalid sequences inside it are not repaired.
  std::size_t b = 0, e = s.size();
  if (left) {
    while (b < e) {
      // Decoding moves a copy of the offset, and b follows only once drop has accepted the
      // character; the first one refused therefore stays in the result.
      std::size_t j = b;
      if (!drop(next_code_point(s, j))) break;
      b = j;
    }
  }
  if (right) {
    // The bound is b, not 0, so a text that the left pass has used up entirely ends here as an
    // empty string.
    while (e > b) {
      std::size_t start = previous_start(s, e);
      std::size_t j = start;
      if (!drop(next_code_point(s, j))) break;
      e = start;
    }
  }
  return std::string(s.substr(b, e - b));
}

std::u32string as_set(std::string_view chars) {
  return decode_utf8(chars);
}

}  // namespace

// ---- UTF-8 ----

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  // The loop has no increment of its own: next_code_point moves i past whatever it read. The other
  // decoding loops here rely on the same thing.
  for (std::size_t i = 0; i < bytes.size();) out.push_back(next_code_point(bytes, i));
  return out;
}

std::string encode_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) put_utf8(out, c);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  put_utf8(out, cp);
}

std::size_t first_invalid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // ASCII bytes are valid by themselves, so they skip the decoder.
    if (b < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = next_code_point(bytes, i);
    // A replacement for bad input is never the genuine encoding EF BF BD.
    if (cp == detail::REPLACEMENT && bytes.substr(start, i - start) != "\xEF\xBF\xBD") return start;
  }
  return std::string::npos;
}

bool is_valid_utf8(std::string_view bytes) {
  return first_invalid_utf8(bytes) == std::string::npos;
}

std::string repair_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Repair can lengthen the text, since a single 0xFF byte becomes the three bytes of U+FFFD. The
  // extra 8 only makes reallocation less likely; it is no limit.
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) put_utf8(out, next_code_point(bytes, i));
  return out;
}

std::string drop_invalid_utf8(std::string_view bytes) {
  std::size_t bad = first_invalid_utf8(bytes);
  if (bad == std::string::npos) return std::string(bytes);
  // Everything before the first bad sequence is copied in one go. That offset is the start of a
  // sequence, so decoding can resume there in step.
  std::string out(bytes.substr(0, bad));
  out.reserve(bytes.size());
  for (std::size_t i = bad; i < bytes.size();) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(bytes, i);
    // U+FFFD alone does not prove bad input: a genuine EF BF BD in the text gives the same code
    // point and must be kept.
    if (cp != detail::REPLACEMENT || bytes.substr(start, i - start) == "\xEF\xBF\xBD")
      out.append(bytes.substr(start, i - start));
  }
  return out;
}

std::string decode_text_file(std::string_view bytes) {
  // Dropping has to come before the newline conversion: "\r\xFF\n" becomes "\r\n" and then one
  // "\n", while the reverse order would give two.
  const std::string valid = drop_invalid_utf8(bytes);
  if (valid.find('\r') == std::string::npos) return valid;
  std::string out;
  out.reserve(valid.size());
  bool pending_cr = false;
  append_universal_newlines(out, valid, pending_cr);
  return out;
}

std::size_t utf8_cut_off_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // Looks for the last lead byte, at most three bytes back, since a sequence lacking at least one
  // byte has three at most. "a\xE2\x82" gives 2: 0x82 is a continuation byte, and 0xE2 needs three
  // bytes but has two.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<unsigned char>(bytes[n - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    // Bytes such as 0xC0, 0xC1 and 0xF5 and above can begin no valid sequence. They get 0, so the
    // test below returns at once and nothing is held back for them.
    const std::size_t need = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
    if (need <= back) return 0;  // complete, or no lead byte at all
    // With back at 1 the lead is the last byte and there is no second byte to check yet.
    if (back >= 2) {
      // The second byte's range narrows after these leads (no overlong forms, surrogates or
      // values above U+10FFFF); outside it the sequence is already invalid.
      const auto second = static_cast<unsigned char>(bytes[n - back + 1]);
      const bool fits = lead == 0xE0   ? second >= 0xA0
                        : lead == 0xED ? second <= 0x9F
                        : lead == 0xF0 ? second >= 0x90
                        : lead == 0xF4 ? second <= 0x8F
                                       : true;
      if (!fits) return 0;
    }
    return back;
  }
  // Reached for empty input, or when only continuation bytes were seen. After three of them even a
  // four-byte lead would already be complete, so there is nothing to wait for.
  return 0;
}

void TextFileDecoder::decode(std::string_view part, std::string& out) {
  // carry_ starts with the at most three bytes kept from the previous part. If "\xE2\x82" arrives
  // first, nothing is written and both bytes stay; a following "\xAC" completes the character and
  // it is written whole.
  carry_.append(part);
  const std::size_t keep = utf8_cut_off_tail(carry_);
  const std::string valid =
      drop_invalid_utf8(std::string_view(carry_).substr(0, carry_.size() - keep));
  append_universal_newlines(out, valid, pending_cr_);
  // This comes last because the view above reads from carry_. Only the unfinished tail remains for
  // the next call.
  carry_.erase(0, carry_.size() - keep);
}

void TextFileDecoder::finish(std::string& out) {
  append_universal_newlines(out, drop_invalid_utf8(carry_), pending_cr_);
  // Both fields return to their initial state, so the same object can then decode another stream
  // from its beginning.
  carry_.clear();
  pending_cr_ = false;
}

std::string byte_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t KIB = 1024, MIB = KIB * 1024, GIB = MIB * 1024;
  // The largest unit that divides exactly wins: 1536 stays "1536 bytes", and 1 GiB plus 1 MiB
  // gives "1025 MiB". The lower bounds matter for 0, which every unit divides; it must come out as
  // "0 bytes".
  if (bytes >= GIB && bytes % GIB == 0) return std::to_string(bytes / GIB) + " GiB";
  if (bytes >= MIB && bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
  if (bytes >= KIB && bytes % KIB == 0) return std::to_string(bytes / KIB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Without the cast, a platform with signed char would turn 0xE9 into a negative value and then
  // into a huge code point instead of U+00E9.
  for (char c : bytes) put_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
  return n;
}

std::string slice(std::string_view s, std::int64_t start, std::optional<std::int64_t> stop) {
  const std::string fixed = repair_utf8(s);
  const auto offs = code_point_offsets(fixed);
  const auto n = static_cast<std::int64_t>(offs.size() - 1);
  // A negative index gets n added once and is then clamped, so -10 in a text of 5 becomes 0. For
  // "héllo" a start of -3 becomes 2, whose byte offset is 3, and the result is "llo".
  auto clamp = [n](std::int64_t v) {
    if (v < 0) v += n;
    return std::clamp<std::int64_t>(v, 0, n);
  };
  const std::int64_t b = clamp(start);
  const std::int64_t e = stop ? clamp(*stop) : n;
  if (e <= b) return {};
  return fixed.substr(offs[static_cast<std::size_t>(b)],
                      offs[static_cast<std::size_t>(e)] - offs[static_cast<std::size_t>(b)]);
}

// ---- str methods ----

bool isspace(char32_t cp) {
  // Python's white space: bidirectional class WS, B or S, or category Zs.
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  if (cp < 0x85) return false;
  // The range ends at U+200A on purpose: U+200B, the zero width space, is a format character in
  // Unicode, so strip and split leave it in place.
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool isspace(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();)
    if (!isspace(next_code_point(s, i))) return false;
  return true;
}

std::string strip(std::string_view s) {
  // isspace is overloaded, so its bare name could not be deduced as the template argument; the
  // lambda picks the char32_t version.
  return strip_impl(s, true, true, [](char32_t c) { return isspace(c); });
}
std::string lstrip(std::string_view s) {
  return strip_impl(s, true, false, [](char32_t c) { return isspace(c); });
}
std::string rstrip(std::string_view s) {
  return strip_impl(s, false, true, [](char32_t c) { return isspace(c); });
}

std::string strip(std::string_view s, std::string_view chars) {
  // chars is a set, not a prefix or suffix: stripping "xy" from "yxaxy" leaves "a". Comparing
  // decoded code points keeps a byte shared by two different characters from matching.
  const auto set = as_set(chars);
  return strip_impl(s, true, true, [&](char32_t c) { return set.find(c) != set.npos; });
}
std::string lstrip(std::string_view s, std::string_view chars) {
  const auto set = as_set(chars);
  return strip_impl(s, true, false, [&](char32_t c) { return set.find(c) != set.npos; });
}
std::string rstrip(std::string_view s, std::string_view chars) {
  const auto set = as_set(chars);
  return strip_impl(s, false, true, [&](char32_t c) { return set.find(c) != set.npos; });
}

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> parts;
  // word is the byte offset where the current word began, or npos between words. A further space
  // finds it at npos and adds nothing, so " a  b " gives only "a" and "b".
  std::size_t i = 0, word = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t at = i;
    const bool space = isspace(next_code_point(s, i));
    if (space && word != std::string_view::npos) {
      parts.emplace_back(s.substr(word, at - word));
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = at;
    }
  }
  if (word != std::string_view::npos) parts.emplace_back(s.substr(word));
  return parts;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  // An empty separator would be found at b again and again without moving it, so an unlimited
  // split would never end.
  if (sep.empty()) throw runtime::ValueError("empty separator");
  std::vector<std::string> parts;
  std::size_t b = 0;
  // A negative maxsplit means no limit, and 0 returns the whole text as one part. "a,b,c" with 1
  // gives "a" and "b,c".
  while (maxsplit < 0 || static_cast<int>(parts.size()) < maxsplit) {
    const std::size_t at = s.find(sep, b);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(b, at - b));
    b = at + sep.size();
  }
  parts.emplace_back(s.substr(b));
  return parts;
}

std::vector<std::string> rsplit(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw runtime::ValueError("empty separator");
  std::vector<std::string> parts;
  std::size_t e = s.size();
  while (maxsplit < 0 || static_cast<int>(parts.size()) < maxsplit) {
    // Without this check the unsigned subtraction below would wrap when less text than one
    // separator is left.
    if (e < sep.size()) break;
    // The start position makes a match end at or before e, so matches cannot overlap. Splitting
    // "aaa" by "aa" takes the match at 1 and gives "a" and "", where split gives "" and "a".
    const std::size_t at = s.rfind(sep, e - sep.size());
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(at + sep.size(), e - at - sep.size()));
    e = at;
  }
  parts.emplace_back(s.substr(0, e));
  // The parts were collected from right to left.
  std::reverse(parts.begin(), parts.end());
  return parts;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> lines;
  std::size_t b = 0, i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = next_code_point(s, i);
    if (!is_line_break(c)) continue;
    // CR LF counts as one break; otherwise "a\r\nb" would gain an empty line between its two.
    if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
    lines.emplace_back(s.substr(b, (keepends ? i : at) - b));
    b = i;
  }
  // Text after the last break is a line of its own, but a break at the very end adds no empty one:
  // "a\n" gives just "a".
  if (b < s.size()) lines.emplace_back(s.substr(b));
  return lines;
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::u32string cps;  // decoded only when a capital sigma needs its context
  // i counts bytes and index counts code points; final_sigma needs the latter because it looks
  // into the decoded text.
  for (std::size_t i = 0, index = 0; i < s.size(); ++index) {
    const char32_t c = next_code_point(s, i);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
    } else if (c == 0x130) {
      // U+0130 lowers to two code points, an i and a combining dot above, which utf8proc_tolower
      // cannot return as its single result.
      put_utf8(out, 'i');
      put_utf8(out, 0x307);
    } else if (c == 0x3A3) {
      // Decoded at most once per call: the text holds at least this sigma, so cps is not empty
      // afterwards.
      if (cps.empty()) cps = decode_utf8(s);
      put_utf8(out, final_sigma(cps, index) ? 0x3C2 : 0x3C3);
    } else {
      put_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_code_point(s, i);
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c));
    } else if (const SpecialCase* sc = find_special_upper(c)) {
      for (char32_t m : sc->mapped) put_utf8(out, m);
    } else {
      put_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool startswith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool endswith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

std::string replace(std::string_view s, std::string_view old, std::string_view repl, int count) {
  std::string out;
  int done = 0;
  if (old.empty()) {
    // Python inserts repl before every code point and at the end.
    std::size_t i = 0;
    // The end position counts as well, so "ab" with "-" gives "-a-b-", and an empty text gives
    // repl once. With a count of 1 the loop stops at offset 1 and the rest is copied below, giving
    // "-ab".
    while (i <= s.size()) {
      if (count >= 0 && done >= count) break;
      out += repl;
      ++done;
      if (i == s.size()) {
        // Moving past the end marks the text as fully copied; the check after the loop then skips
        // a substr that would throw for this offset.
        i = s.size() + 1;
        break;
      }
      const std::size_t at = i;
      next_code_point(s, i);
      out += s.substr(at, i - at);
    }
    if (i <= s.size()) out += s.substr(i);
    return out;
  }
  std::size_t b = 0;
  while (count < 0 || done < count) {
    const std::size_t at = s.find(old, b);
    if (at == std::string_view::npos) break;
    out += s.substr(b, at - b);
    out += repl;
    // The search goes on in s behind the match, so inserted text is never searched: replacing "aa"
    // by "b" in "aaa" gives "ba".
    b = at + old.size();
    ++done;
  }
  out += s.substr(b);
  return out;
}

// html.escape(s, quote=True)
std::string html_escape(std::string_view s) {
  std::string out;
  // Working by bytes is enough, as the five characters are ASCII and no byte of a multi-byte UTF-8
  // sequence is. Each input byte is handled once, so the ampersands written here are not escaped
  // again.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool is_safe_id(std::string_view id) {
  // The size is in bytes, which equals characters for any id that passes, since only ASCII is
  // accepted below. The dot and the slash are refused, so ".." is no id.
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

}  // namespace velkor::platform::text
