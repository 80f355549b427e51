// The pure parts of the backend client: sealing, token claims, ids, timestamps, truth values.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/runtime/errors.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/backend/firebase_config.hpp"
#include "velkor/core/settings.hpp"

namespace fb = velkor::firebase;
using Json = fb::Json;

namespace {

// Encodes through a buffer whose computed size includes the closing zero byte that libsodium
// writes. That byte is removed at the end, so the string holds only Base64 text: 32 bytes need a
// buffer of 45 and give 44 characters.
std::string b64(const std::string& bytes, int variant = sodium_base64_VARIANT_ORIGINAL) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.pop_back();
  return out;
}

// Plays the server: the public half goes into the settings for the client to seal to, and the
// secret half opens the result. libsodium has to be initialised before one is made.
struct KeyPair {
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  unsigned char sk[crypto_box_SECRETKEYBYTES];
  KeyPair() { crypto_box_keypair(pk, sk); }
  std::string public_b64() const {
    return b64(std::string(reinterpret_cast<const char*>(pk), sizeof pk));
  }
  // Opens a sealed Base64 body.
  std::string open(const std::string& body) const {
    // Base64 text is always longer than the bytes it stands for, so its length is a sufficient
    // buffer size; len receives the real count.
    std::vector<unsigned char> sealed(body.size());
    std::size_t len = 0;
    // EXPECT is used because ASSERT cannot be used in a function that returns a value. With no
    // characters to ignore and no end pointer, a line break or trailing text makes the decoding
    // fail.
    EXPECT_EQ(sodium_base642bin(sealed.data(), sealed.size(), body.data(), body.size(), nullptr,
                                &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    // Sealing adds a fixed overhead: a body of 68 characters decodes to 50 bytes, and 50 - 48
    // leaves 2 for the plaintext {}.
    std::string plain(len - crypto_box_SEALBYTES, '\0');
    EXPECT_EQ(crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()), sealed.data(),
                                   len, pk, sk),
              0);
    return plain;
  }
};

// The reload is needed because the settings keep the value they read earlier.
void use_key(const std::string& b64key) {
  ::setenv("VELKOR_SEALED_BOX_SERVER_PUBLIC_KEY_B64", b64key.c_str(), 1);
  velkor::env::detail::reload_backend_settings();
}

// Only the middle part varies between the table rows; the first and last are fixed filler that
// gives the token its three parts.
std::string token_with_claims(const std::string& claims_part) {
  return "eyJhbGciOiJub25lIn0." + claims_part + ".sig";
}
// Token parts use the URL-safe alphabet without padding, unlike the sealed body and the server
// key.
std::string claims(const std::string& json) {
  return b64(json, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace

TEST(SealedBox, OpensToCompactAsciiJsonInOrder) {
  // sodium_init returns 1 if it has already run, so any value that is not negative is fine.
  ASSERT_GE(sodium_init(), 0);
  KeyPair keys;
  use_key(keys.public_b64());
  const std::string empty = fb::detail::sealed_box_encrypt(Json::object());
  // (2 + 48) bytes make 17 groups of 4 characters, the last one padded.
  EXPECT_EQ(empty.size(), 68u);
  EXPECT_EQ(empty.back(), '=');
  EXPECT_EQ(empty.find('\n'), std::string::npos);
  EXPECT_EQ(keys.open(empty), "{}");

  Json payload = Json::object();
  payload["user_id"] = "u1";
  payload["amount"] = 10;
  EXPECT_EQ(keys.open(fb::detail::sealed_box_encrypt(payload)), R"({"user_id":"u1","amount":10})");
  payload["amount"] = 10.0;
  payload["z"] = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  payload["a"] = Json::array({1, nullptr, true});
  EXPECT_EQ(keys.open(fb::detail::sealed_box_encrypt(payload)),
            R"({"user_id":"u1","amount":10.0,"z":"caf\u00e9 \ud83d\ude00","a":[1,null,true]})");
}

TEST(SealedBox, BadKeysFailWithTheEncryptError) {
  struct Case {
    std::string key;
    std::string reason;
  };
  // The first two keys are valid Base64 of 44 characters, the same as a correct key, so only the
  // decoded length gives them away. The third fails earlier, in decoding.
  const std::vector<Case> cases = {
      {b64(std::string(31, 'k')), "Invalid server public key length; expected 32 bytes"},
      {b64(std::string(33, 'k')), "Invalid server public key length; expected 32 bytes"},
      {"not base64!!", "Invalid Base64 in the server public key"},
      // The compiled placeholder: 32 zero bytes, which libsodium refuses to seal to.
      {b64(std::string(32, '\0')), "Sealing to the server public key failed"},
  };
  for (const auto& c : cases) {
    use_key(c.key);
    try {
      fb::detail::sealed_box_encrypt(Json::object());
      ADD_FAILURE() << c.key;
    } catch (const velkor::platform::runtime::Error& e) {
      EXPECT_STREQ(e.kind(), "Error");
      EXPECT_EQ(std::string(e.what()), "Failed to encrypt request payload: " + c.reason);
    }
  }
  ::unsetenv("VELKOR_SEALED_BOX_SERVER_PUBLIC_KEY_B64");
  // Drops the last bad key, so that tests running later in this program do not inherit it.
  velkor::env::detail::reload_backend_settings();
}

TEST(TokenExpiry, Table) {
  struct Case {
    std::string token;
    std::int64_t expected;
  };
  const std::string good = claims(R"({"exp":1700000000,"user_id":"u"})");
  // Base64 without padding can never have a length of 4n + 1. The 10 bytes of JSON encode to 14
  // characters, and three more bring them to 17, which leaves a remainder of 1.
  std::string remainder1 = claims(R"({"exp":12})");
  while (remainder1.size() % 4 != 1) remainder1 += "A";
  // Numbers are cut towards zero, so -5.5 gives -5; a string counts only if it is a whole number,
  // spaces allowed; true counts as 1. Whatever cannot be read gives 0 instead of an exception,
  // including tokens with two or four parts.
  const std::vector<Case> cases = {
      {token_with_claims(good), 1700000000},
      {token_with_claims(claims(R"({"exp":1700000000.9})")), 1700000000},
      {token_with_claims(claims(R"({"exp":-5.5})")), -5},
      {token_with_claims(claims(R"({"exp":" 42 "})")), 42},
      {token_with_claims(claims(R"({"exp":"4.5"})")), 0},
      {token_with_claims(claims(R"({"exp":true})")), 1},
      {token_with_claims(claims(R"({"exp":null})")), 0},
      {token_with_claims(claims(R"({"iat":1})")), 0},
      {token_with_claims(claims(R"([1,2])")), 0},
      {token_with_claims(claims("not json")), 0},
      {token_with_claims(claims("{\"exp\":\"\xff\"}")), 0},
      {token_with_claims(remainder1), 0},
      {token_with_claims("***"), 0},
      {token_with_claims("e30="), 0},            // "{}" padded: no exp
      {token_with_claims("eyJleHAiOjV9"), 5},    // {"exp":5}, no padding needed
      {token_with_claims("eyJleHAiOjV9AB"), 0},  // bits left over after the last byte
      {token_with_claims("ey=JleHAiOjV9"), 0},   // padding inside
      {token_with_claims("eyJleHAiOjV+"), 0},    // outside the URL-safe alphabet
      {"a." + good, 0},
      {"a." + good + ".b.c", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(fb::get_token_expiry(c.token), c.expected) << c.token;
}

TEST(DocumentIds, Validator) {
  // Letters, digits, hyphen and underscore are accepted.
  for (const char* ok : {"u1", "A-z_09", "debit_u1_01ARZ3NDEKTSV4RRFFQ69G5FAV"}) {
    EXPECT_NO_THROW(fb::detail::check_id(ok)) << ok;
  }
  // The longest id allowed; 129 characters are refused below.
  EXPECT_NO_THROW(fb::detail::check_id(std::string(128, 'a')));
  // The string with a zero byte needs its explicit length of 3, as a plain literal would end after
  // the a and pass as valid.
  for (const std::string& bad : std::vector<std::string>{
           "", "a/b", "a?b", "a%2F", "..", "a b", "a\nb", std::string("a\0b", 3),
           std::string(129, 'a'), std::string("\xc3\xa9")}) {
    EXPECT_THROW(fb::detail::check_id(bad), velkor::platform::runtime::ValueError) << bad;
  }
}

TEST(Timestamps, MillisecondsTruncated) {
  using namespace std::chrono;
  // 2025-03-04T05:06:07.089999 UTC
  const system_clock::time_point t =
      system_clock::time_point{seconds(1741064767)} + microseconds(89999);
  // 89999 microseconds are 89.999 milliseconds: cut to 89 rather than rounded to 90, and padded to
  // three digits.
  EXPECT_EQ(fb::firestore_timestamp(t), "2025-03-04T05:06:07.089Z");
  const system_clock::time_point u =
      system_clock::time_point{seconds(1741091696)} + microseconds(789999);
  EXPECT_EQ(fb::firestore_timestamp(u), "2025-03-04T12:34:56.789Z");
  // With no fraction at all, the three zeros are still written.
  EXPECT_EQ(fb::firestore_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

TEST(Addresses, PublicFormsAndOverrides) {
  namespace cfg = velkor::firebase_config;
  // Overrides left in the environment would hide the public addresses checked first.
  for (const char* v :
       {"VELKOR_FUNCTIONS_BASE_URL", "FIRESTORE_EMULATOR_HOST", "FIREBASE_AUTH_EMULATOR_HOST"}) {
    ::unsetenv(v);
  }
  ::setenv("VELKOR_FIREBASE_REGION", "europe-west1", 1);
  ::setenv("VELKOR_FIREBASE_PROJECT_ID", "p", 1);
  cfg::detail::reload();
  EXPECT_EQ(fb::get_functions_base_url(), "https://europe-west1-p.cloudfunctions.net");
  EXPECT_EQ(fb::get_firestore_base_url(),
            "https://firestore.googleapis.com/v1/projects/p/databases/(default)/documents");
  EXPECT_EQ(cfg::IDENTITY_BASE_URL(), "https://identitytoolkit.googleapis.com");
  EXPECT_EQ(cfg::SECURE_TOKEN_BASE_URL(), "https://securetoken.googleapis.com");
  EXPECT_EQ(cfg::FIREBASE_CONFIG().value("apiKey", ""), cfg::FIREBASE_API_KEY());

  ::setenv("VELKOR_FUNCTIONS_BASE_URL", "http://127.0.0.1:9/functions", 1);
  ::setenv("FIRESTORE_EMULATOR_HOST", "127.0.0.1:9", 1);
  ::setenv("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:8", 1);
  ::setenv("VELKOR_FIREBASE_CONFIG", R"({"apiKey": "k", "authDomain": "d"})", 1);
  cfg::detail::reload();
  EXPECT_EQ(fb::get_functions_base_url(), "http://127.0.0.1:9/functions");
  // The override changes only the scheme and host; the path stays as in the public form.
  EXPECT_EQ(fb::get_firestore_base_url(),
            "http://127.0.0.1:9/v1/projects/p/databases/(default)/documents");
  // Both services share one emulator host, so the public host name becomes the first part of the
  // path and keeps them apart.
  EXPECT_EQ(cfg::IDENTITY_BASE_URL(), "http://127.0.0.1:8/identitytoolkit.googleapis.com");
  EXPECT_EQ(cfg::SECURE_TOKEN_BASE_URL(), "http://127.0.0.1:8/securetoken.googleapis.com");
  // The given object replaces the configuration as a whole, with no default entries merged in.
  EXPECT_EQ(cfg::FIREBASE_CONFIG().dump(), R"({"apiKey":"k","authDomain":"d"})");

  // Valid JSON that is not an object, an object with a value that is not a string, and text that
  // is not JSON.
  for (const char* bad : {"[1]", R"({"apiKey": 1})", "{oops"}) {
    ::setenv("VELKOR_FIREBASE_CONFIG", bad, 1);
    // Stands outside the try block: reloading must accept the bad value, and the error appears
    // only when the configuration is read.
    cfg::detail::reload();
    try {
      cfg::FIREBASE_CONFIG();
      ADD_FAILURE() << bad;
    } catch (const velkor::platform::runtime::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("VELKOR_FIREBASE_CONFIG"), std::string::npos);
    }
  }
  for (const char* v :
       {"VELKOR_FUNCTIONS_BASE_URL", "FIRESTORE_EMULATOR_HOST", "FIREBASE_AUTH_EMULATOR_HOST",
        "VELKOR_FIREBASE_CONFIG", "VELKOR_FIREBASE_REGION", "VELKOR_FIREBASE_PROJECT_ID"}) {
    ::unsetenv(v);
  }
  // Without this reload, later tests would still see the values just removed from the environment.
  cfg::detail::reload();
}
