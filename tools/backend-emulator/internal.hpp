#pragma once
// Internal to the emulator: its state and the handlers of each service. Every handler runs on the
// server thread with Impl::mu held.

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/net/http.hpp"
#include "tools/backend-emulator/emulator.hpp"

namespace velkor::tools::backend_emulator {

namespace net = platform::net;

struct User {
  std::string uid;
  std::string email;
  std::string password;  // never returned by any endpoint
  bool email_verified = false;
  bool disabled = false;
  std::int64_t created_at_ms = 0;
  std::int64_t last_login_ms = 0;
  std::int64_t last_refresh_ms = 0;
};

struct IdToken {
  std::string uid;
  double exp = 0;
};

struct Document {
  Json fields = Json::object();
  std::string create_time;
  std::string update_time;
};

struct CreditCode {
  double amount = 0;
  int uses = 1;
  int used = 0;
};

struct Rule {
  int id = 0;
  std::string route;
  std::optional<std::string> method;
  std::optional<std::string> path;
  int times = 1;  // 0: until cleared
  int used = 0;
  Json action;
};

// A lane of scripted model answers: the first lane whose criteria fit a model-proxy request
// answers it with its next step.
struct ModelLane {
  std::string id;
  std::optional<std::string> proxy;  // none: any proxy
  Json match = Json::object();
  std::optional<Json> billing;  // none: the default record
  std::vector<Json> steps;
  bool repeat_last = false;
  std::size_t position = 0;  // the current step
  int step_used = 0;         // answers the current step has given
  int served = 0;
  bool has_step() const { return position < steps.size() || (repeat_last && !steps.empty()); }
  std::size_t step_index() const { return std::min(position, steps.size() - 1); }
};

// An OpenAI response the emulator issued: its lane and its function-call ids ("" for none).
struct ModelResponse {
  std::string lane;
  std::vector<std::string> call_ids;
};

// What a model-proxy request asks for, as the lanes match it.
struct ModelRequest {
  std::string proxy;
  std::string kind;  // text, tools, structured
  std::string format;
  std::string prompt;
  std::string model;
  std::string llm_family;
  std::string previous_response_id;
};

// One request as the services see it.
struct Call {
  const net::ServerRequest& req;
  std::string path;
  net::Pairs query;
  std::string route;
  Json& record;
};

struct Emulator::Impl {
  Options options;
  KeyPair keys;
  unsigned char pk[32] = {};
  unsigned char sk[32] = {};
  // Settings, read once at construction from the same contract as the client.
  std::string project;
  std::string auth_header;
  std::string credential;
  std::string encryption_header;
  std::string api_version;

  mutable std::mutex mu;
  std::map<std::string, User> users;
  std::map<std::string, IdToken> id_tokens;
  std::map<std::string, std::string> refresh_tokens;  // token -> uid
  std::set<std::string> revoked_refresh;
  std::map<std::string, std::map<std::string, Document>> documents;  // project -> path -> doc
  std::map<std::string, CreditCode> codes;
  Json payments = Json::array();
  Json checkouts = Json::object();  // id -> {uid, amount, completed}
  Json oob_codes = Json::array();
  Json analytics = Json::array();
  std::vector<Rule> rules;
  int next_rule = 0;
  std::deque<Json> records;
  std::uint64_t seq = 0;
  std::uint64_t dropped = 0;
  std::uint64_t card_counter = 0;
  std::vector<ModelLane> model_lanes;
  int next_lane = 0;
  std::map<std::string, ModelResponse> openai_responses;
  std::set<std::string> generic_messages;  // compact forms of produced messages with tool_calls
  std::set<std::string> gemini_parts;      // compact forms of produced model parts lists
  bool shape_reject = true;
  std::uint64_t model_replies = 0;
  std::string readme;
  std::string readme_type;
  int index_status = 200;
  std::optional<std::string> index_body;  // none: the default
  std::string index_type;
  std::unique_ptr<net::HttpServer> server;
  std::uint16_t port = 0;

  net::ServerReply dispatch(const net::ServerRequest& req);
  net::ServerReply serve(const net::ServerRequest& req);
  net::ServerReply control(const net::ServerRequest& req, const std::string& path,
                           const net::Pairs& query);
  void clear_locked();
  Json add_user_locked(const Json& spec);
  void apply_seed_locked(const Json& seed);
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The service addresses and key of this emulator, and with them every client setting of a
  // complete offline run.
  std::vector<std::pair<std::string, std::string>> service_env() const;
  std::vector<std::pair<std::string, std::string>> client_env() const;
};

// ---- shared helpers (record.cpp) ----
net::ServerReply json_reply(int status, const Json& body);
std::string random_id(std::size_t length);
std::int64_t now_ms();
double now_seconds();
std::string rfc3339_now();
std::string b64(std::string_view bytes);
std::optional<std::string> b64_decode(std::string_view text);
std::string b64url(std::string_view bytes);
std::optional<std::string> b64url_decode(std::string_view text);
std::optional<Json> parse_json(std::string_view text);
Json make_record(const Call& call, std::uint64_t seq);
void store_record(Emulator::Impl& im, Json record);
Json& last_record(Emulator::Impl& im);
Json select_records(const Emulator::Impl& im, const std::string& route, std::uint64_t since);
std::string route_of(const std::string& method, const std::string& path);
// The first member of `o` whose name is not in `allowed`.
std::optional<std::string> unknown_member(const Json& o,
                                          std::initializer_list<std::string_view> allowed);

// ---- seeds and the specs the control endpoints share with them (seed.cpp) ----
// ValueError naming the member at fault ("<where>.email: is required").
void check_user_spec(const Json& spec, const std::string& where);
// The one form of a credit code: stripped and lower-cased, as the client sends it.
std::string credit_code_key(std::string_view code);
void add_credit_code_locked(Emulator::Impl& im, const Json& spec, const std::string& where = "");

// ---- services ----
net::ServerReply identity(Emulator::Impl& im, Call& call);  // identity.* and token.refresh
std::string issue_id_token(Emulator::Impl& im, const User& user, double lifetime);
std::string issue_refresh_token(Emulator::Impl& im, const std::string& uid);
// The user of a valid, unexpired bearer token issued here.
std::optional<std::string> bearer_user(const Emulator::Impl& im, const net::ServerRequest& req);
net::ServerReply documents(Emulator::Impl& im, Call& call);
bool valid_fields(Json& fields);  // normalises integerValue to text
std::string document_base(const std::string& project);
Document& write_document(Emulator::Impl& im, const std::string& project, const std::string& path,
                         Json fields);
Json document_json(const std::string& project, const std::string& path, const Document& d);
double balance_of(const Emulator::Impl& im, const std::string& uid);
void set_balance(Emulator::Impl& im, const std::string& uid, double balance);
net::ServerReply function(Emulator::Impl& im, Call& call);
// Opens a sealed body into the record (sealed, plaintext, payload); false when it cannot.
bool open_sealed(const Emulator::Impl& im, const std::string& body, Json& record);
std::optional<net::ServerReply> model_proxy(Emulator::Impl& im, const std::string& id, Call& call);
net::ServerReply site(Emulator::Impl& im, Call& call);

// ---- scripts (script.cpp) ----
Rule parse_rule(const Json& spec, int id);
Rule* match_rule(Emulator::Impl& im, const Call& call);
// The rule's reply, or none when it only shapes the normal answer; the delay, mode and pacing go
// into shape.
std::optional<net::ServerReply> scripted_reply(const Rule& rule, net::ServerReply& shape);
// A reply of the form {status, headers, body | body_text}, shared by rules and model steps.
net::ServerReply reply_from_spec(const Json& spec);

// ---- model proxies (model_script.cpp, model_shapes.cpp, model_render.cpp) ----
ModelLane parse_lane(const Json& spec, std::string id);
Json lanes_json(const Emulator::Impl& im);
void set_model_settings_locked(Emulator::Impl& im, const Json& settings);
// Every shape error of a model-proxy request, as "<path>: <reason>"; never throws.
std::vector<std::string> check_model_request(const Emulator::Impl& im, const std::string& proxy,
                                             const Json& payload);
// The match criteria of a request; never throws, whatever its shape.
ModelRequest describe_model_request(const std::string& proxy, const Json& payload);
bool lane_matches(const ModelLane& lane, const ModelRequest& req);
// The answer of one step; fills the record's response_id and the conversation state. `billed`
// gets the velkor_billing record of an answer that carries one.
net::ServerReply render_model_step(Emulator::Impl& im, const ModelRequest& req,
                                   const ModelLane& lane, const Json& step, Json& model_record,
                                   std::optional<Json>& billed);
// The reminder text the clients send, spelled here so the check is independent of them.
inline constexpr const char* MODEL_REMINDER =
    "Remember to call the `final_response` tool and return its output to complete your task.";

}  // namespace velkor::tools::backend_emulator
