// URL parsing and the loopback rule. Pure code: no sockets, no Beast.
#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "platform/net/http.hpp"

namespace velkor::platform::net {

using runtime::ValueError;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::uint16_t default_port(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

// Underscores pass although DNS host names exclude them; percent escapes do not. Bracketed IPv6
// literals skip this test and go to parse_ipv6 instead.
bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// inet_pton needs a terminated string, hence the copy. It takes only the full four-part form, so
// 127.1 is not an address here and counts as a name.
bool parse_ipv4(std::string_view s, unsigned char out[4]) {
  std::string z(s);
  return inet_pton(AF_INET, z.c_str(), out) == 1;
}

bool parse_ipv6(std::string_view s, unsigned char out[16]) {
  std::string z(s);
  return inet_pton(AF_INET6, z.c_str(), out) == 1;
}

}  // namespace

// has_query is kept apart from query so that a bare question mark survives: "/a?" and "/a" stay
// different targets.
std::string Url::target() const {
  std::string t = path.empty() ? "/" : path;
  if (has_query) t += "?" + query;
  return t;
}

// parse_url strips the brackets from an IPv6 host, so a colon in host marks one and the brackets
// go back. Port 443 is left out for https but written for http.
std::string Url::host_header() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != default_port(scheme)) h += ":" + std::to_string(port);
  return h;
}

std::string Url::endpoint() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// Drops the query whole, even its question mark. The port appears if the URL spelled it out, so an
// https URL written with :443 keeps it here but loses it in host_header.
std::string Url::redacted() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (explicit_port) h += ":" + std::to_string(port);
  return scheme + "://" + h + (path.empty() ? "/" : path);
}

Url parse_url(std::string_view url) {
  Url u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) throw ValueError("Invalid URL: no scheme");
  u.scheme = ascii_lower(url.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") {
    throw ValueError("Unsupported URL scheme: only http and https are allowed");
  }
  std::string_view rest = url.substr(sep + 3);
  // An authority can end without a slash: in h?x=1 the host is h, and the empty path becomes /
  // further down.
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    throw ValueError("Invalid URL: user information is not supported");
  }
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw ValueError("Invalid URL: unclosed IPv6 literal");
    host = authority.substr(1, close - 1);
    unsigned char buf[16];
    if (!parse_ipv6(host, buf)) throw ValueError("Invalid URL: bad IPv6 literal");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw ValueError("Invalid URL: text after the IPv6 literal");
      port = after.substr(1);
      has_port = true;
    }
    u.ip_literal = true;
  } else {
    // The first colon splits, so an unbracketed ::1 has an empty host and is refused below.
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
    for (char c : host) {
      if (!host_char(c)) throw ValueError("Invalid URL: bad character in host");
    }
    unsigned char buf[4];
    u.ip_literal = parse_ipv4(host, buf);
  }
  if (host.empty()) throw ValueError("Invalid URL: no host");
  u.host = ascii_lower(host);
  u.port = default_port(u.scheme);
  // A colon with nothing after it is accepted: the scheme's default port stays and explicit_port
  // is not set.
  if (has_port && !port.empty()) {
    // Five digits cap value at 99999, so the sum cannot overflow before the range test. Leading
    // zeros count: 00080 gives 80, 000080 is refused.
    if (port.size() > 5) throw ValueError("Invalid URL: bad port");
    unsigned long value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) throw ValueError("Invalid URL: bad port");
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535) throw ValueError("Invalid URL: bad port");
    u.port = static_cast<std::uint16_t>(value);
    u.explicit_port = true;
  }
  // The fragment never goes on the wire.
  rest = rest.substr(0, rest.find('#'));
  // The fragment must be gone before this search, or /a#b?c would gain the query c.
  auto q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
  }
  if (u.path.empty()) u.path = "/";
  check_target(u.target());
  return u;
}

Url resolve_location(const Url& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return parse_url(location);
  Url u = base;
  std::string_view loc = location.substr(0, location.find('#'));
  if (loc.starts_with("//")) return parse_url(base.scheme + ":" + std::string(loc));
  auto q = loc.find('?');
  std::string_view path = loc.substr(0, q);
  u.has_query = q != std::string_view::npos;
  u.query = u.has_query ? std::string(loc.substr(q + 1)) : std::string();
  if (path.empty()) {
    // Only a query: the same path.
  } else if (path.front() == '/') {
    u.path = std::string(path);
  } else {
    // The new path replaces everything after the last slash: base /a/b with c gives /a/c.
    auto slash = base.path.rfind('/');
    u.path = base.path.substr(0, slash == std::string::npos ? 0 : slash + 1) + std::string(path);
  }
  check_target(u.target());
  return u;
}

bool is_loopback_address(std::string_view literal) {
  unsigned char v4[4];
  if (parse_ipv4(literal, v4)) return v4[0] == 127;
  unsigned char v6[16];
  if (!parse_ipv6(literal, v6)) return false;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6, one, 16) == 0) return true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6, mapped, 12) == 0 && v6[12] == 127;
}

bool is_loopback_host(std::string_view host) {
  return ascii_lower(host) == "localhost" || is_loopback_address(host);
}

bool is_browser_safe_url(std::string_view url) {
  for (char c : url) {
    // Where char is signed, a byte such as 0xC3 would be negative and fail the test below as if it
    // were a control character.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  try {
    const Url u = parse_url(url);
    if (u.host.empty()) return false;
    return u.scheme == "https" || (u.scheme == "http" && is_loopback_host(u.host));
  } catch (const ValueError&) {
    return false;
  }
}

}  // namespace velkor::platform::net
