/*
 * Runs a real HTTP server with its own key pair and directs the client to it through environment
 * variables, which the constructor sets and the destructor removes. A request reaches handle,
 * which tries to open the body with the key pair, stores a record and then runs a copy of the
 * test's handler. Tests script replies with on and read what arrived through records; a mutex
 * covers the state that the test and the server share. The environment belongs to the whole
 * process, so two of these objects must not be alive at once.
 */
#pragma once
// A scripted backend on 127.0.0.1 for the client's tests: it records every request (with the
// opened plaintext of sealed bodies) and answers with the test's handler. The settings point at
// it for the life of the object.

#include <sodium.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/http.hpp"
#include "velkor/env.hpp"
#include "velkor/firebase_config.hpp"

namespace velkor::testing {

class StubBackend {
 public:
  using Request = platform::net::ServerRequest;
  using Reply = platform::net::ServerReply;
  using Json = nlohmann::ordered_json;

  struct Record {
    Request request;
    // Empty when the body is not a sealed box for this key, as with plain JSON or a form body.
    std::optional<std::string> plaintext;  // the opened sealed body
  };

  StubBackend() {
    // A negative result means failure; libsodium returns 1 when it was already initialized, which
    // is fine for later instances.
    if (sodium_init() < 0) std::abort();
    // The keys must exist before the server starts, because handle uses them on the first request.
    crypto_box_keypair(pk_, sk_);
    platform::net::ServerOptions options;
    options.host = "127.0.0.1";
    server_ = std::make_unique<platform::net::HttpServer>(
        options, [this](const Request& r) { return handle(r); });
    server_->start();
    // The port is read after start, once the server has been bound to one.
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    ::setenv("FIREBASE_AUTH_EMULATOR_HOST", host.c_str(), 1);
    ::setenv("FIRESTORE_EMULATOR_HOST", host.c_str(), 1);
    ::setenv("VELKOR_FUNCTIONS_BASE_URL", ("http://" + host + "/functions").c_str(), 1);
    ::setenv("VELKOR_SEALED_BOX_SERVER_PUBLIC_KEY_B64", public_key_b64().c_str(), 1);
    ::setenv("VELKOR_FIREBASE_API_KEY", "test-api-key", 1);
    ::setenv("VELKOR_FIREBASE_PROJECT_ID", "demo-p", 1);
    // Reloading comes after the last setenv, so the client's settings see the complete set of
    // values.
    env::detail::reload_backend_settings();
    firebase_config::detail::reload();
  }
  ~StubBackend() {
    // Stopping comes first, while the keys, records and handler that a running request may use
    // still exist.
    server_->stop();
    for (const char* v : {"FIREBASE_AUTH_EMULATOR_HOST", "FIRESTORE_EMULATOR_HOST",
                          "VELKOR_FUNCTIONS_BASE_URL", "VELKOR_SEALED_BOX_SERVER_PUBLIC_KEY_B64",
                          "VELKOR_FIREBASE_API_KEY", "VELKOR_FIREBASE_PROJECT_ID"}) {
      ::unsetenv(v);
    }
    env::detail::reload_backend_settings();
    firebase_config::detail::reload();
  }
  // Copying is ruled out because the server's callback holds a pointer to this object.
  StubBackend(const StubBackend&) = delete;
  StubBackend& operator=(const StubBackend&) = delete;

  std::uint16_t port() const { return server_->port(); }
  std::string public_key_b64() const {
    // The length includes the terminating zero, so the array converts to a string directly: 32 key
    // bytes give 44 characters plus the zero.
    char out[sodium_base64_ENCODED_LEN(crypto_box_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, pk_, sizeof pk_, sodium_base64_VARIANT_ORIGINAL);
    return out;
  }
  // The path prefix of the document base ("/v1/projects/demo-p/databases/(default)/documents").
  static std::string documents() { return "/v1/projects/demo-p/databases/(default)/documents"; }

  // An unsigned ID token whose claims are {"user_id": "u1", "exp": exp}.
  static std::string id_token(std::int64_t exp) {
    auto b64 = [](const std::string& text) {
      std::string out(
          sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
      sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                        text.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
      // Drops the terminating zero that libsodium writes and counts in the length. The 14-byte
      // header, for example, needs 20 bytes here and leaves 19 characters.
      out.pop_back();
      return out;
    };
    // The token ends with a dot because its third part, the signature, is empty.
    return b64(R"({"alg":"none"})") + "." +
           b64(R"({"user_id":"u1","exp":)" + std::to_string(exp) + "}") + ".";
  }

  // Answers every request from now on (the server thread calls it).
  void on(std::function<Reply(const Record&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so a test can inspect it while further requests arrive.
    return records_;
  }
  static Reply json(int status, const Json& body) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body.dump();
    return r;
  }
  static Reply raw(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

 private:
  Reply handle(const Request& r) {
    Record rec{r, open(r.body)};
    std::function<Reply(const Record&)> handler;
    {
      std::lock_guard lock(mutex_);
      records_.push_back(rec);
      // The handler is copied under the lock and called after it is released, so a handler may
      // itself call records or on without a deadlock.
      handler = handler_;
    }
    // Without a handler, requests get status 200 and an empty object.
    if (!handler) return json(200, Json::object());
    return handler(rec);
  }
  std::optional<std::string> open(const std::string& body) const {
    // Decoded data is never longer than its base64 text; the extra byte keeps the buffer from
    // being empty for an empty body.
    std::vector<unsigned char> sealed(body.size() + 1);
    std::size_t len = 0;
    // Plain JSON fails here, since a brace is not a base64 character. The length check also keeps
    // the subtraction below from wrapping around.
    if (sodium_base642bin(sealed.data(), sealed.size(), body.data(), body.size(), nullptr, &len,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len < crypto_box_SEALBYTES) {
      return std::nullopt;
    }
    std::string plain(len - crypto_box_SEALBYTES, '\0');
    if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()), sealed.data(), len,
                             pk_, sk_) != 0) {
      return std::nullopt;
    }
    return plain;
  }

  unsigned char pk_[crypto_box_PUBLICKEYBYTES];
  unsigned char sk_[crypto_box_SECRETKEYBYTES];
  std::unique_ptr<platform::net::HttpServer> server_;
  // Guards records_ and handler_; mutable so that the const reader can lock it.
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::function<Reply(const Record&)> handler_;
};

}  // namespace velkor::testing
