#pragma once
// A local backend for tests and demos: identity and token refresh, documents in typed-value form,
// the sealed backend functions, the README and the package index, on one loopback port. Tests
// script it and read back every request it got. Every method is thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::tools::backend_emulator {

using Json = nlohmann::ordered_json;

struct KeyPair {
  std::string public_key_b64;
  std::string secret_key_b64;
};

struct Options {
  std::string host = "127.0.0.1";  // loopback only: the control endpoints have no authentication
  std::uint16_t port = 0;
  std::optional<KeyPair> keys;  // none: a fresh pair
  std::size_t max_recorded = 10000;
  bool verbose = false;  // method, path without query, status on stderr
};

// A fresh X25519 pair in standard Base64.
KeyPair make_key_pair();

class Emulator {
 public:
  explicit Emulator(Options options = {});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  void start();
  void stop();
  std::uint16_t port() const;
  std::string base_url() const;  // http://127.0.0.1:<port>
  std::string public_key_b64() const;
  // The variables a client needs, in the order of the settings contract.
  std::vector<std::pair<std::string, std::string>> env() const;
  // env() and every other client setting of a complete offline run (the env file's content).
  std::vector<std::pair<std::string, std::string>> client_env() const;

  // The control operations, as the /__emulator/ endpoints offer them (same shapes).
  Json info() const;
  void reset();
  Json add_user(const Json& spec);
  Json new_id_token(const std::string& uid, double expires_in);
  void revoke(const std::string& uid);
  void put_document(const std::string& path, const Json& document);
  std::optional<Json> get_document(const std::string& path) const;
  void delete_document(const std::string& path);
  void add_credit_code(const Json& spec);
  void set_readme(std::string bytes, std::string content_type = "text/markdown; charset=utf-8");
  // body: JSON, or raw text when body_text is given.
  void set_package_index(int status, std::optional<Json> body,
                         std::optional<std::string> body_text = {});
  int add_rule(const Json& rule);
  void clear_rules();
  // Lanes of scripted model answers (POST/GET/DELETE /__emulator/model-scripts) and the model
  // settings (PUT /__emulator/model-settings, {"shape_check": "reject" | "record"}).
  std::string add_model_lane(const Json& lane);
  Json model_lanes() const;
  void clear_model_lanes();
  void set_model_settings(const Json& settings);
  Json requests(const std::string& route = "", std::uint64_t since = 0) const;
  void clear_requests();
  Json state() const;
  void complete_checkout(const std::string& id);
  // A seed file's content: users, documents, credit_codes, readme, package_index, script,
  // model_scripts, model_settings.
  void apply_seed(const Json& seed);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The README served by default.
const std::string& default_readme();

}  // namespace velkor::tools::backend_emulator
