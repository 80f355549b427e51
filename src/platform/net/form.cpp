// Form encoding, header rules, status texts and charset decoding: the pure parts of the client.
#include <cctype>
#include <cmath>
#include <cstdio>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/net/http.hpp"
#include "platform/text/text.hpp"

namespace velkor::platform::net {

namespace bhttp = boost::beast::http;
using runtime::ValueError;

namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~';
}

// Returns -1 for anything that is not a hex digit, so a caller must test the sign before using the
// result as a nibble.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool token_char(unsigned char c) {
  // A NUL byte is not matched here, because the view made from the literal leaves out its
  // terminator.
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string quote_plus(std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte such as 0xE9 is negative and the shift below would index before
    // the digit table. As unsigned it gives 14 and 9, written "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string urlencode(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Once a pair is written, out holds at least "=", so the separator is right even after a pair
    // with an empty key and value.
    if (!out.empty()) out += '&';
    out += quote_plus(k) + "=" + quote_plus(v);
  }
  return out;
}

std::string unquote_plus(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // A literal plus sign arrives as "%2B" and is decoded in the next branch, so it is not
      // mistaken for a space.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The loop's own increment passes the percent sign
      // and the 2 added below passes the digits.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      // A percent sign without two hex digits after it is kept as it stands, so "100%" and "%zz"
      // come back unchanged instead of failing.
      out += s[i];
    }
  }
  return out;
}

// Splits on the raw separators first and decodes each part afterwards, so "%26" or "%3D" inside a
// value cannot split it. "a=1&&b" gives (a, 1) and (b, empty): the empty piece is skipped, while a
// key without "=" is kept.
Pairs parse_query(std::string_view query) {
  Pairs out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    out.emplace_back(unquote_plus(key), unquote_plus(value));
  }
  return out;
}

Body Body::of_json(Json value) {
  // Only the field that matches kind is filled; content_type stays unset here and in of_form.
  Body b;
  b.kind = Kind::JSON;
  b.json = std::move(value);
  return b;
}

Body Body::of_form(Pairs pairs) {
  Body b;
  b.kind = Kind::FORM;
  b.form = std::move(pairs);
  return b;
}

Body Body::of_raw(std::string bytes, std::optional<std::string> content_type) {
  Body b;
  b.kind = Kind::RAW;
  b.bytes = std::move(bytes);
  b.content_type = std::move(content_type);
  return b;
}

void check_header(std::string_view name, std::string_view value) {
  if (name.empty()) throw ValueError("Invalid header name: empty");
  for (char c : name) {
    if (!token_char(static_cast<unsigned char>(c))) throw ValueError("Invalid header name");
  }
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // CR and LF are caught here: either could end the field's line early and let the rest of the
    // value pass for another header. Bytes from 0x80 up are accepted.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      // The value may be a secret: name the header only.
      throw ValueError("Invalid header value for " + std::string(name) + ": control character");
    }
  }
}

void check_target(std::string_view target) {
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    // A space would end the target early on the request line. The upper bound also shuts out DEL
    // (0x7F).
    if (c <= 0x20 || c > 0x7e) {
      throw ValueError("Invalid request target: space, control character or non-ASCII byte");
    }
  }
}

bool iequals(std::string_view a, std::string_view b) {
  return boost::beast::iequals(a, b);
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string reason_phrase(int status) {
  // The phrases Beast lacks, and the older names these replies have always carried.
  switch (status) {
    case 103:
      return "Early Hints";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 418:
      return "I'm a Teapot";
    case 425:
      return "Too Early";
    default:
      break;
  }
  // The cast below would turn a negative status into a large unsigned number.
  if (status < 0) return "";
  const auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) return "";
  return std::string(bhttp::obsolete_reason(known));
}

std::string status_error_message(int status, std::string_view reason, std::string_view url) {
  // Stays in place for any status that no range below covers, 2xx included.
  const char* cls = "Invalid status code";
  if (status >= 100 && status < 200) cls = "Informational response";
  if (status >= 300 && status < 400) cls = "Redirect response";
  if (status >= 400 && status < 500) cls = "Client error";
  if (status >= 500 && status < 600) cls = "Server error";
  return std::string(cls) + " '" + std::to_string(status) + " " + std::string(reason) +
         "' for url '" + std::string(url) + "'";
}

std::string decode_text(std::string_view body, std::string_view content_type) {
  std::string charset;
  std::string ct = text::lower(content_type);
  auto pos = ct.find("charset=");
  if (pos != std::string::npos) {
    // Skips the 8 characters of "charset=". From 'text/html; charset="ISO-8859-1"; x=y', already
    // lower-cased, the cut at the semicolon and the strip leave iso-8859-1.
    charset = ct.substr(pos + 8);
    charset = charset.substr(0, charset.find(';'));
    charset = text::strip(charset, " \t\"'");
  }
  if (charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1" ||
      charset == "iso8859-1" || charset == "l1") {
    return text::latin1_to_utf8(body);
  }
  if (charset == "us-ascii" || charset == "ascii") {
    std::string out;
    for (char c : body) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
      } else {
        // U+FFFD in UTF-8: each byte outside ASCII becomes one replacement character of three
        // bytes.
        out += "\xEF\xBF\xBD";
      }
    }
    return out;
  }
  // Reached with no charset, with utf-8 and with any name not listed above, so an unfamiliar
  // charset is treated as UTF-8 and not reported.
  return text::repair_utf8(body);
}

std::string Response::text() const {
  return decode_text(body, header("Content-Type").value_or(""));
}

Json Response::json() const {
  // Goes through text(), so a Latin-1 body is converted to UTF-8 before it is parsed.
  return text::loads(text());
}

std::optional<ServerReply> default_refusal(Refusal kind, const std::string&, const std::string&) {
  // The reason stays empty, and the server fills in the phrase from reason_phrase when it writes
  // the head.
  ServerReply r;
  switch (kind) {
    case Refusal::MALFORMED:
    case Refusal::BAD_LENGTH:
      r.status = 400;
      break;
    case Refusal::LINE_TOO_LONG:
      r.status = 414;
      break;
    case Refusal::HEAD_TOO_LARGE:
      r.status = 431;
      break;
    case Refusal::BODY_TOO_LARGE:
      r.status = 413;
      break;
    case Refusal::TIMEOUT:
      return std::nullopt;
  }
  return r;
}

}  // namespace velkor::platform::net
