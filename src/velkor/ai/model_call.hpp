#pragma once
// What the three model families and ask_model share: the model-call parameters, the family
// result, the usage sums, typed reading of proxy replies, the proxy wrapper and its time-out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/async.hpp"
#include "platform/schema/schema.hpp"
#include "velkor/core/enums.hpp"

namespace velkor::ai::model_call {

using Json = nlohmann::ordered_json;
template <typename T>
using Async = platform::runtime::Async<T>;

// Sums of usage members with Python's arithmetic: whole numbers stay whole until a float is
// added, and values are added in the order they come.
class UsageTotals {
 public:
  UsageTotals() = default;
  // Starting values (the OpenAI loop starts from its first response).
  UsageTotals(const Json& input_tokens, const Json& output_tokens, const Json& cost);
  // Adds the three members; each must be a number (not a boolean).
  void add(const Json& input_tokens, const Json& output_tokens, const Json& cost);
  // Adds the three members of a usage record already checked by ReplyReader::billing_record.
  void add_record(const Json& record);
  // Adds a usage record only when it is an object with three numeric members; never throws.
  void add_if_usage(const Json& usage) noexcept;
  // Whether anything was added.
  bool any() const { return any_; }
  // {"input_tokens", "output_tokens", "cost"}, the token sums as whole numbers.
  Json as_usage() const;
  // The three sums exactly as added (an integer sum stays an integer).
  Json sums() const;

 private:
  struct Sum {
    bool is_float = false;
    std::int64_t whole = 0;
    double real = 0;
    void add(const Json& v);
    Json value() const;
  };
  Sum in_, out_, cost_;
  bool any_ = false;
};

// The model-call parameters, with presence kept.
struct ModelParams {
  std::optional<bool> use_generic;  // read by ask_model only
  // Present (possibly null) versus absent; the families treat null as no schema.
  std::optional<const platform::schema::RecordType*> response_format;
  std::optional<std::vector<std::string>> tools;
  // A JSON array or none; shared by copies, so appends reach the caller.
  std::shared_ptr<Json> messages;
  std::optional<std::string> reasoning_effort;
  // Absent, null or a value.
  std::optional<std::optional<int>> thinking_budget;
  std::optional<bool> web_search;
  std::optional<std::string> system_prompt;
  // Usage of every answered request, also of a call that fails later (ask_model reads it only
  // when the family call ended with an error or a cancellation).
  std::shared_ptr<UsageTotals> spent;

  // The reply schema, or null when absent or null.
  const platform::schema::RecordType* schema() const {
    return response_format ? *response_format : nullptr;
  }
};

// ---- reading the reply list of ask_model (the model steps) ----
// The first reply; RuntimeError "list index out of range" when there is none.
const Json& first_reply(const std::vector<Json>& replies);
// The JSON kinds a step reads from a decoded reply.
enum class ReplyKind { TEXT, NUMBER, LIST, TEXT_LIST };
// A member of a decoded reply: nullptr when absent and not `required`, KeyError "'<key>'" when
// absent and required, ValueError "Invalid '<key>' in AI response" when the reply is no mapping or
// the member (or an element of a TEXT_LIST) has the wrong kind; a non-empty `error_log` is then
// written at error level first.
const Json* reply_member(const Json& reply, std::string_view key, ReplyKind kind,
                         bool required = false, std::string_view error_log = {});
// A TEXT_LIST member as texts; [] when absent. Errors as reply_member.
std::vector<std::string> reply_texts(const Json& reply, std::string_view key,
                                     std::string_view error_log = {});

// What every family returns: no reply or one (a text, null, or the structured value), and a
// usage object or null.
struct FamilyResult {
  std::vector<Json> replies;
  Json usage;
};

// Typed reading of a proxy reply. Every failure is a KeyError ("'member'") for a required member
// that is absent, or a ValueError "Malformed <family> proxy reply: ..." for a wrong type; no
// nlohmann text ever escapes.
class ReplyReader {
 public:
  explicit ReplyReader(std::string family) : family_(std::move(family)) {}
  const std::string& family() const { return family_; }

  [[noreturn]] void malformed(std::string_view what) const;
  [[noreturn]] void wrong_type(std::string_view path, std::string_view kind) const;

  // The reply's payload: "no payload" when none, "'payload' is not an object" when not a map.
  const Json& payload(const std::optional<Json>& payload) const;
  // A member, or null when absent or null. `obj` must already be an object.
  const Json* member(const Json& obj, std::string_view key) const;
  // A required member: KeyError when absent.
  const Json& required(const Json& obj, std::string_view key) const;
  // Type checks; return the value.
  const Json& object(const Json& v, std::string_view path) const;
  const Json& list(const Json& v, std::string_view path) const;
  const Json& text(const Json& v, std::string_view path) const;
  const Json& number(const Json& v, std::string_view path) const;
  // Optional members with a type: none when absent or null.
  const Json* object_at(const Json& obj, std::string_view path, std::string_view key) const;
  const Json* list_at(const Json& obj, std::string_view path, std::string_view key) const;
  const Json* text_at(const Json& obj, std::string_view path, std::string_view key) const;
  // A text member with a default.
  std::string text_or(const Json& obj, std::string_view path, std::string_view key,
                      std::string fallback) const;
  // The usage record of a payload: velkor_billing and its three numbers, all required.
  // Returns the record as received.
  const Json& billing(const Json& payload) const;
  // The same checks on a usage record already taken off its payload (null counts as absent).
  const Json& billing_record(const Json& billing) const;
  // A single request's usage: KeyError when velkor_billing is absent, null when it is null,
  // otherwise the object as received.
  Json single_usage(const Json& payload) const;

 private:
  std::string family_;
};

// "<path>.<key>" (or the key alone), and "<path>[<i>]".
std::string join_path(std::string_view path, std::string_view key);
std::string index_path(std::string_view path, std::size_t i);

// Adds a reply payload's velkor_billing to `spent` when both are there; never throws.
void note_spent(const std::shared_ptr<UsageTotals>& spent, const Json& payload) noexcept;

// One proxy family's fixed texts.
struct ProxySpec {
  std::string function;           // "openai_proxy"
  std::string name;               // "OpenAI", "generic", "Gemini"
  bool log_payload = true;        // the second error line, "Payload:\n" and the envelope
  double timeout_seconds = 1800;  // the module's PROXY_TIMEOUT
};

// Sends one envelope through the backend client with the user's token. Refuses with "User not
// authenticated. Cannot call <name> proxy." when there is no token (nothing sent); any failure of
// the request is logged ("Error calling <name> proxy function: {e}" with trace, and the payload
// line when `log_payload` is set) and raised as "Failed to call <name> proxy: {e}". Cancellation
// passes through. Returns the reply's payload, or none when it has none (or null).
Async<std::optional<Json>> call_proxy(const ProxySpec& spec, Json envelope);

// The text every tool loop sends when a round gave the model nothing back.
inline constexpr std::string_view REMINDER =
    "Remember to call the `final_response` tool and return its output to complete your task.";
// A tool loop's last problem when the model answered without the final_response call that a reply
// schema asks for.
inline constexpr std::string_view NO_FINAL_CALL = "it answered without calling final_response";

// Ends a tool loop that made `rounds` model calls without a valid final answer: logs `warning` and
// raises RuntimeError "the model gave no valid final answer in <rounds> tool calls (last problem:
// <last_problem>)." (the parenthesis only with a problem), a failure of that model like any other.
[[noreturn]] void give_up(std::string_view warning, int rounds,
                          const std::optional<std::string>& last_problem);

namespace detail {

// One function call of a model's answer, as its family read it.
struct ToolCall {
  Json name;  // as received: a text, or any other value (then no name matches it)
  Json args;  // the decoded arguments
  // The decoding error's text, answered to the model instead of running anything.
  std::optional<std::string> decode_error;
  // An error that ends the call when this call's turn comes (arguments that cannot be copied).
  std::exception_ptr args_failure;
};

// Decodes a call's arguments member (none or null: {}) into `call`: a text is decoded as JSON, any
// other kind is a decoding error with Python's wording; either error is answered to the model.
void decode_arguments(ToolCall& call, const Json* arguments);

// A family's texts for the outcomes of a tool call; {name}, {list} and {e} are filled in.
struct ToolTexts {
  std::optional<enums::LlmFamily> family;  // passed to the final_response check
  std::string disabled_log, disabled_output;
  std::string missing_log, missing_output;
  std::string failed_log, failed_output;
  std::string decode_log, decode_output;
};

// What one call got back: a tool's result, or one of the error texts.
struct ToolOutcome {
  std::size_t index = 0;  // the call's place in the round
  std::string text;
  bool error = false;
};

struct ToolRound {
  std::vector<ToolOutcome> outcomes;  // in call order
  std::optional<Json> final_reply;    // the arguments of a valid final_response call
  // What the round's last refused final_response call got wrong ("dev_time: Input should be a
  // valid integer").
  std::optional<std::string> final_problem;
};

// What the busy line names while a tool call runs, from its name and arguments: "reading <path>",
// "reading the summary of <path>" or "reading the summaries of <n> files", "writing <path>",
// "editing <path>", "removing <path>", "running <command>"; white space runs become one blank and
// a long text is cut with "...". None for a tool without such words or arguments it cannot name.
std::optional<std::string> tool_activity(std::string_view name, const Json& args);

// Works through one round's calls in order: a failed decoding is answered; final_response is
// checked when a schema is expected (a valid one ends the round, later calls do not run); a name
// outside `enabled` is refused; a registered tool runs through tool_caller (its ordinary errors
// are answered), its tool_activity shown on the busy line as it starts; an unregistered one is
// answered. Cancellation passes through.
Async<ToolRound> invoke_tool_calls(const ToolTexts& texts, std::vector<ToolCall> calls,
                                   std::vector<std::string> enabled,
                                   const platform::schema::RecordType* schema);

// Test seam: every family's proxy time-out, in seconds, while set. Not a setting.
void set_proxy_timeout_override(std::optional<double> seconds);
// The time-out a family passes: the override, else its own constant.
double proxy_timeout(double module_default);
}  // namespace detail

}  // namespace velkor::ai::model_call
