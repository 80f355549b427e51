// The pure parts of the HTTP layer: URLs, the loopback rule, form encoding, header and target
// rules, status texts, charset decoding and the request bytes.
#include <gtest/gtest.h>

#include "platform/net/http.hpp"

namespace net = velkor::platform::net;
using velkor::platform::runtime::ValueError;

TEST(Url, ParsesTheParts) {
  // The target is what goes on the request line, query included; the redacted form is for messages
  // and ends before the query.
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* target;
    const char* redacted;
    bool ip;
  };
  // The host is lowercased, but the path keeps its case. A missing or empty port falls back to 80
  // or 443 by scheme, an empty path becomes a single slash, and a fragment is dropped. A bare
  // trailing question mark stays in the target.
  const Case cases[] = {
      {"http://127.0.0.1:8080/a/b?x=1&y", "127.0.0.1", 8080, "/a/b?x=1&y",
       "http://127.0.0.1:8080/a/b", true},
      {"https://Example.Test/v1/projects/p/databases/(default)/documents", "example.test", 443,
       "/v1/projects/p/databases/(default)/documents",
       "https://example.test/v1/projects/p/databases/(default)/documents", false},
      {"http://[::1]:9/x#frag", "::1", 9, "/x", "http://[::1]:9/x", true},
      {"http://localhost", "localhost", 80, "/", "http://localhost/", false},
      {"http://h?key=SECRET", "h", 80, "/?key=SECRET", "http://h/", false},
      {"HTTPS://h:443/p?", "h", 443, "/p?", "https://h:443/p", false},
      {"http://h:/p", "h", 80, "/p", "http://h/p", false},
      {"http://h/v1/accounts:signUp?key=a%2Fb", "h", 80, "/v1/accounts:signUp?key=a%2Fb",
       "http://h/v1/accounts:signUp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = net::parse_url(c.url);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.target(), c.target);
    EXPECT_EQ(u.redacted(), c.redacted);
    EXPECT_EQ(u.ip_literal, c.ip);
  }
  EXPECT_EQ(net::parse_url("http://[::1]:9/").host_header(), "[::1]:9");
  // The default port is left out of the Host header even when the URL spells it out, whereas
  // redacted() keeps it as written.
  EXPECT_EQ(net::parse_url("https://h:443/").host_header(), "h");
  EXPECT_EQ(net::parse_url("https://h:8443/").endpoint(), "h:8443");
}

TEST(Url, RefusesBadUrlsWithoutQuotingThem) {
  // Each text carries the key, so whichever rule refuses it, a message that quotes the URL would
  // be caught. The port rows stand just outside the valid range of 1 to 65535.
  const char* bad[] = {
      "ftp://h/?key=SECRET",     "h/path?key=SECRET",          "http:///?key=SECRET",
      "http://h:0/?key=SECRET",  "http://h:65536/?key=SECRET", "http://h:8x/?key=SECRET",
      "http://[::1/?key=SECRET", "http://[zz]/?key=SECRET",    "http://u:p@h/?key=SECRET",
      "http://h/a b?key=SECRET", "http://h/\x01?key=SECRET",   "http://h/caf\xc3\xa9?key=SECRET",
      "http://h h/?key=SECRET"};
  for (const char* u : bad) {
    SCOPED_TRACE(u);
    try {
      net::parse_url(u);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      // Only the absence of the key is checked, so the wording of the messages may change freely.
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos);
    }
  }
}

TEST(Url, ResolvesLocations) {
  auto base = net::parse_url("http://127.0.0.1:5/a/b?q=1");
  EXPECT_EQ(net::resolve_location(base, "/c").target(), "/c");
  // A relative path replaces the last segment of the base, so b gives way to d, and the base's own
  // query q=1 is not carried over.
  EXPECT_EQ(net::resolve_location(base, "d?x").target(), "/a/d?x");
  EXPECT_EQ(net::resolve_location(base, "https://e/f").redacted(), "https://e/f");
  // A location starting with two slashes names a new host and port but takes its scheme from the
  // base.
  EXPECT_EQ(net::resolve_location(base, "//g:7/h").redacted(), "http://g:7/h");
}

TEST(Loopback, Rule) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {{"127.0.0.1", true},        {"127.255.0.9", true},     {"::1", true},
                        {"::ffff:127.0.0.1", true}, {"localhost", true},       {"LocalHost", true},
                        {"128.0.0.1", false},       {"10.0.0.1", false},       {"::2", false},
                        {"example.com", false},     {"localhost.evil", false}, {"0.0.0.0", false}};
  for (const auto& c : cases) EXPECT_EQ(net::is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(BrowserSafeUrl, Rule) {
  struct Case {
    const char* url;
    bool safe;
  };
  // https may go to any host, plain http only to loopback. Control characters and spaces are
  // refused even behind the #, and so is a user name before the host. Characters such as ; $ ( )
  // are accepted in a query, so a caller must not paste an accepted URL into a shell command.
  const Case cases[] = {
      {"https://checkout.example.test/c/pay/cs_1", true},
      {"https://checkout.example.test/c/pay/cs_2?a=1;b=$(id)&c=2", true},
      {"HTTPS://Checkout.Example.test/x#frag", true},
      {"http://127.0.0.1:8123/__emulator/checkout/cs_1", true},
      {"http://localhost:8080", true},
      {"HTTP://LOCALHOST:8080/", true},
      {"http://[::1]:9/x", true},
      {"http://checkout.example.test/x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://a.test/x\ny", false},
      {"https://a.test/x#\ny", false},
      {"https://a.test/x#a b", false},
      {"https://a.test/\x7f", false},
      {" https://a.test/", false},
      {"https:///path", false},
      {"https://user@a.test/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::is_browser_safe_url(c.url), c.safe) << c.url;
}

TEST(Form, MatchesPythonUrlencode) {
  // Results of urllib.parse.urlencode for the same pairs.
  struct Case {
    net::Pairs pairs;
    const char* expected;
  };
  // A space becomes a plus sign, and a real plus becomes %2B so that the two stay apart. Bytes
  // outside ASCII are escaped one by one: the two-byte accented letter gives %C3%A9.
  const Case cases[] = {
      {{{"a", "b"}}, "a=b"},
      {{{"k", "a b&c=d"}}, "k=a+b%26c%3Dd"},
      {{{"grant_type", "refresh_token"}, {"refresh_token", "AbC-_.~x/y+z"}},
       "grant_type=refresh_token&refresh_token=AbC-_.~x%2Fy%2Bz"},
      {{{"e", "\xc3\xa9\xe2\x82\xac"}}, "e=%C3%A9%E2%82%AC"},
      {{{"x", ""}}, "x="},
      {{{"*", "!'()"}}, "%2A=%21%27%28%29"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::urlencode(c.pairs), c.expected);
    // Runs the same row backwards, so parsing must undo the encoding exactly.
    EXPECT_EQ(net::parse_query(c.expected), c.pairs);
  }
  // Forgiving on input: the empty piece between two ampersands is skipped, a name without = gets
  // an empty value, a repeated name keeps both entries in order, and an escape that is not hex
  // stays as it is.
  EXPECT_EQ(net::parse_query("a=1&&b&a=2&c=%zz"),
            (net::Pairs{{"a", "1"}, {"b", ""}, {"a", "2"}, {"c", "%zz"}}));
}

TEST(Headers, ValidationRefusesInjection) {
  EXPECT_NO_THROW(net::check_header("X-Token", "a\tb c"));
  // A lone CR or a lone LF is refused just like the pair. The last three rows test the name, which
  // may not be empty or contain a space or a colon.
  const std::pair<const char*, const char*> bad[] = {
      {"X", "a\r\nEvil: 1"}, {"X", "a\nb"}, {"X", "a\x7f"}, {"X", "a\rb"},
      {"Bad Name", "v"},     {"", "v"},     {"X:", "v"}};
  for (auto [n, v] : bad) EXPECT_THROW(net::check_header(n, v), ValueError) << n;
  // The length of 3 is needed: built from the literal alone, the string would stop at the NUL and
  // only a harmless "a" would be checked.
  EXPECT_THROW(net::check_header("X", std::string("a\0b", 3)), ValueError);
  EXPECT_THROW(net::check_target("/a b"), ValueError);
  EXPECT_THROW(net::check_target("/a\x7f"), ValueError);
  EXPECT_NO_THROW(
      net::check_target("/v1/projects/p/databases/(default)/documents?updateMask.fieldPaths=a"));
}

TEST(Status, ErrorTextPerClass) {
  struct Case {
    int status;
    const char* text;
  };
  // The first digit picks the opening words. 600 belongs to no class and has no phrase, so its
  // text keeps the space after the number.
  const Case cases[] = {
      {100, "Informational response '100 Continue' for url 'http://h/p'"},
      {301, "Redirect response '301 Moved Permanently' for url 'http://h/p'"},
      {400, "Client error '400 Bad Request' for url 'http://h/p'"},
      {404, "Client error '404 Not Found' for url 'http://h/p'"},
      {503, "Server error '503 Service Unavailable' for url 'http://h/p'"},
      {600, "Invalid status code '600 ' for url 'http://h/p'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::status_error_message(c.status, net::reason_phrase(c.status), "http://h/p"),
              c.text);
  }
}

TEST(Status, ReasonPhrases) {
  // A code without a phrase gives an empty text, whether it lies inside the usual range, like 299,
  // or far outside it, like -1; callers need no range check first.
  const std::pair<int, const char*> cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {204, "No Content"},
      {308, "Permanent Redirect"},
      {403, "Forbidden"},
      {413, "Request Entity Too Large"},
      {414, "Request-URI Too Long"},
      {418, "I'm a Teapot"},
      {425, "Too Early"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {501, "Not Implemented"},
      {511, "Network Authentication Required"},
      {0, ""},
      {-1, ""},
      {299, ""},
      {600, ""},
      {1000, ""},
  };
  for (const auto& [status, phrase] : cases)
    EXPECT_EQ(net::reason_phrase(status), phrase) << status;
}

TEST(Charset, DecodesByContentType) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  };
  // A byte that cannot be decoded becomes U+FFFD, the bytes ef bf bd, and the rest of the text is
  // kept. The last row names a charset that is not supported: there e9 would be a Cyrillic letter,
  // but it is replaced as invalid.
  const Case cases[] = {
      {"text/markdown; charset=utf-8", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"text/plain", "a\xff", "a\xef\xbf\xbd"},
      {"", "ok", "ok"},
      {"text/plain; charset=ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
      {"text/plain; charset=\"latin-1\"", "\xe9", "\xc3\xa9"},
      {"text/plain; charset=us-ascii", "a\xe9", "a\xef\xbf\xbd"},
      {"text/plain; charset=koi8-r", "a\xe9", "a\xef\xbf\xbd"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net::decode_text(c.body, c.content_type), c.text) << c.content_type;
}

TEST(Wire, RequestBytes) {
  net::Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:9/f?key=K";
  // Names match without regard to case, and a repeat replaces the earlier entry in place. X-Auth:
  // b thus takes over both spelling and value, yet still comes before Authorization.
  r.headers = {{"x-auth", "a"}, {"Authorization", "Bearer t"}, {"X-Auth", "b"}};
  r.body = net::Body::of_raw("SEALED");
  auto wire = net::detail::serialize_request(r, net::parse_url(r.url));
  // Compares the whole text, so the order of the fields is fixed too: the client's own first, then
  // the caller's, then length and connection.
  EXPECT_EQ(wire, "POST /f?key=K HTTP/1.1\r\nHost: 127.0.0.1:9\r\nAccept: */*\r\nUser-Agent: " +
                      net::user_agent() +
                      "\r\nX-Auth: b\r\nAuthorization: Bearer t\r\nContent-Length: "
                      "6\r\nConnection: close\r\n\r\nSEALED");
  net::Request empty;
  empty.method = "PATCH";
  empty.url = "http://localhost/x";
  auto w2 = net::detail::serialize_request(empty, net::parse_url(empty.url));
  // Without a body the length is still stated as 0 for PATCH, while no type is given, as there is
  // nothing to describe.
  EXPECT_NE(w2.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(w2.find("Content-Type"), std::string::npos);
  EXPECT_EQ(w2.find("Accept-Encoding"), std::string::npos);
  net::Request form;
  form.method = "POST";
  form.url = "http://localhost/t";
  form.body = net::Body::of_form({{"grant_type", "refresh_token"}, {"refresh_token", "r t"}});
  auto w3 = net::detail::serialize_request(form, net::parse_url(form.url));
  EXPECT_NE(w3.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  // The space in the token goes out as a plus sign, and the pairs keep their order.
  EXPECT_TRUE(w3.ends_with("\r\n\r\ngrant_type=refresh_token&refresh_token=r+t"));
}
