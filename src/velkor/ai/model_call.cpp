/*
 * Sends an envelope to a model proxy, checks the reply it brings back, adds up the usage reported
 * there and runs the tool calls a model asked for. call_proxy yields an optional payload;
 * ReplyReader::payload turns that into an object or an error, and the other readers check members
 * below it. Tool calls pass through decode_arguments before invoke_tool_calls, which answers each
 * failure as text for the model and stops at a valid final answer. UsageTotals collects billing
 * records, strictly through add or leniently through add_if_usage. The time-out override is the
 * one piece of state shared between calls, guarded by a mutex.
 */
#include "velkor/ai/model_call.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/tools.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/core/app.hpp"

namespace velkor::ai::model_call {

namespace rt = platform::runtime;
namespace logging = platform::runtime::logging;

namespace {

bool is_number(const Json& v) {
  return v.is_number() && !v.is_boolean();
}

}  // namespace

// ---- usage sums ----

void UsageTotals::Sum::add(const Json& v) {
  // Throws before anything changes, so a refused value leaves the sum as it was.
  if (!is_number(v)) throw rt::ValueError("usage member is not a number");
  if (!is_float && v.is_number_integer()) {
    // An unsigned value above the signed maximum is clamped before the cast: 9223372036854775808
    // counts as 9223372036854775807. Without the clamp it would turn negative.
    std::int64_t x =
        v.is_number_unsigned()
            ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                  v.get<std::uint64_t>(),
                  static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
            : v.get<std::int64_t>();
    std::int64_t r = 0;
    // The builtin writes to r, not to whole, so after an overflow whole still holds the old sum
    // that the float fallback below needs.
    if (!__builtin_add_overflow(whole, x, &r)) {
      whole = r;
      return;
    }
    // Beyond 64 bits Python keeps counting exactly; a float is the nearest we have.
    is_float = true;
    real = static_cast<double>(whole) + static_cast<double>(x);
    return;
  }
  // The first float moves the whole sum into real, and from then on whole is stale. Adding 3, 4
  // and 0.5 gives whole 7, then real 7.0, then 7.5.
  if (!is_float) {
    is_float = true;
    real = static_cast<double>(whole);
  }
  real += v.get<double>();
}

Json UsageTotals::Sum::value() const {
  return is_float ? Json(real) : Json(whole);
}

// Goes through add, so any() is true from the start and a member that is no number throws out of
// the constructor.
UsageTotals::UsageTotals(const Json& input_tokens, const Json& output_tokens, const Json& cost) {
  add(input_tokens, output_tokens, cost);
}

void UsageTotals::add(const Json& input_tokens, const Json& output_tokens, const Json& cost) {
  // All three checked first, so a bad record adds nothing.
  for (const Json* v : {&input_tokens, &output_tokens, &cost}) {
    if (!is_number(*v)) throw rt::ValueError("usage member is not a number");
  }
  in_.add(input_tokens);
  out_.add(output_tokens);
  cost_.add(cost);
  any_ = true;
}

// at() throws the JSON library's own error for a missing member, hence the need for a record that
// billing_record has passed.
void UsageTotals::add_record(const Json& record) {
  add(record.at("input_tokens"), record.at("output_tokens"), record.at("cost"));
}

void UsageTotals::add_if_usage(const Json& usage) noexcept {
  if (!usage.is_object()) return;
  // Gives a pointer into usage, or null when the member is absent or no number; a JSON null is no
  // number either.
  auto get = [&](const char* k) -> const Json* {
    auto it = usage.find(k);
    return it == usage.end() || !is_number(*it) ? nullptr : &*it;
  };
  const Json* i = get("input_tokens");
  const Json* o = get("output_tokens");
  const Json* c = get("cost");
  if (!i || !o || !c) return;
  // An exception leaving a noexcept function would end the process, so whatever add might throw
  // stops here.
  try {
    add(*i, *o, *c);
  } catch (const std::exception&) {
  }
}

Json UsageTotals::as_usage() const {
  auto whole = [](const Sum& s) -> Json {
    if (!s.is_float) return s.whole;
    // Infinity and NaN have no integer form, so they are reported as 0.
    if (!std::isfinite(s.real)) return 0;
    double r = std::round(s.real);
    // The limit lies just under the 64-bit maximum of about 9.223e18. Casting a double outside the
    // integer's range is undefined, so larger sums stay floats, though rounded.
    if (r >= 9.2e18 || r <= -9.2e18) return r;
    return static_cast<std::int64_t>(r);
  };
  return Json{
      {"input_tokens", whole(in_)}, {"output_tokens", whole(out_)}, {"cost", cost_.value()}};
}

Json UsageTotals::sums() const {
  return Json{
      {"input_tokens", in_.value()}, {"output_tokens", out_.value()}, {"cost", cost_.value()}};
}

// ---- reply reading ----

std::string join_path(std::string_view path, std::string_view key) {
  // An empty path stands for the top level, so no leading dot appears: "" and "cost" give "cost",
  // "velkor_billing" and "cost" give "velkor_billing.cost".
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

std::string index_path(std::string_view path, std::size_t i) {
  return std::string(path) + "[" + std::to_string(i) + "]";
}

void ReplyReader::malformed(std::string_view what) const {
  throw rt::ValueError("Malformed " + family_ + " proxy reply: " + std::string(what));
}

void ReplyReader::wrong_type(std::string_view path, std::string_view kind) const {
  malformed("'" + std::string(path) + "' is not " + std::string(kind));
}

// Returns a reference into the caller's optional, which must outlive it. A JSON null is treated
// like no payload at all.
const Json& ReplyReader::payload(const std::optional<Json>& payload) const {
  if (!payload || payload->is_null()) malformed("no payload");
  if (!payload->is_object()) wrong_type("payload", "an object");
  return *payload;
}

// The pointer leads into obj and must not be used after obj is changed or destroyed; ordered_json
// keeps members in a vector, so even adding one can move the others.
const Json* ReplyReader::member(const Json& obj, std::string_view key) const {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Since member() hides nulls, a member that is present but null raises the same KeyError as an
// absent one.
const Json& ReplyReader::required(const Json& obj, std::string_view key) const {
  const Json* v = member(obj, key);
  if (!v) throw rt::KeyError("'" + std::string(key) + "'");
  return *v;
}

const Json& ReplyReader::object(const Json& v, std::string_view path) const {
  if (!v.is_object()) wrong_type(path, "an object");
  return v;
}

const Json& ReplyReader::list(const Json& v, std::string_view path) const {
  if (!v.is_array()) wrong_type(path, "a list");
  return v;
}

const Json& ReplyReader::text(const Json& v, std::string_view path) const {
  if (!v.is_string()) wrong_type(path, "a text");
  return v;
}

const Json& ReplyReader::number(const Json& v, std::string_view path) const {
  if (!is_number(v)) wrong_type(path, "a number");
  return v;
}

const Json* ReplyReader::object_at(const Json& obj, std::string_view path,
                                   std::string_view key) const {
  const Json* v = member(obj, key);
  // Called for its exception alone; the value it returns is the one v already points to.
  if (v) object(*v, join_path(path, key));
  return v;
}

const Json* ReplyReader::list_at(const Json& obj, std::string_view path,
                                 std::string_view key) const {
  const Json* v = member(obj, key);
  if (v) list(*v, join_path(path, key));
  return v;
}

const Json* ReplyReader::text_at(const Json& obj, std::string_view path,
                                 std::string_view key) const {
  const Json* v = member(obj, key);
  if (v) text(*v, join_path(path, key));
  return v;
}

// The fallback covers an absent or null member. A member of another type still throws, so a
// malformed reply is not hidden behind the default.
std::string ReplyReader::text_or(const Json& obj, std::string_view path, std::string_view key,
                                 std::string fallback) const {
  const Json* v = text_at(obj, path, key);
  return v ? v->get<std::string>() : std::move(fallback);
}

const Json& ReplyReader::billing(const Json& payload) const {
  return billing_record(required(payload, "velkor_billing"));
}

// An absent or null number raises KeyError with the bare key, as in "'cost'", while a wrong type
// raises ValueError with the full path "velkor_billing.cost".
const Json& ReplyReader::billing_record(const Json& billing) const {
  if (billing.is_null()) throw rt::KeyError("'velkor_billing'");
  const Json& b = object(billing, "velkor_billing");
  for (const char* k : {"input_tokens", "output_tokens", "cost"})
    number(required(b, k), join_path("velkor_billing", k));
  return b;
}

Json ReplyReader::single_usage(const Json& payload) const {
  // Uses find rather than member() because absent and null differ here: absent is an error, null
  // is passed on. The three numbers are not checked, unlike in billing_record.
  auto it = payload.find("velkor_billing");
  if (it == payload.end()) throw rt::KeyError("'velkor_billing'");
  if (it->is_null()) return nullptr;
  return object(*it, "velkor_billing");
}

// Skips silently when there is no collector or no record, so it can be called on a payload before
// that has been checked.
void note_spent(const std::shared_ptr<UsageTotals>& spent, const Json& payload) noexcept {
  if (!spent || !payload.is_object()) return;
  auto it = payload.find("velkor_billing");
  if (it == payload.end()) return;
  spent->add_if_usage(*it);
}

// ---- the tool-call dispatch core ----

namespace detail {

namespace {

// The template with {name}, {list} and {e} filled in, in one pass (a value never gets filled).
std::string fill(std::string_view tpl, std::string_view name, std::string_view list,
                 std::string_view e) {
  std::string out;
  out.reserve(tpl.size() + name.size() + list.size() + e.size());
  for (std::size_t i = 0; i < tpl.size();) {
    // Replaces one placeholder at position i and moves past it. Values go straight to out and are
    // not scanned again, so a tool name containing "{list}" appears literally.
    auto put = [&](std::string_view key, std::string_view value) {
      if (tpl.substr(i, key.size()) != key) return false;
      out += value;
      i += key.size();
      return true;
    };
    // At most one put succeeds per pass, since || stops at the first match. Any other brace text
    // falls through and is copied character by character.
    if (put("{name}", name) || put("{list}", list) || put("{e}", e)) continue;
    out += tpl[i++];
  }
  return out;
}

// The most code points of a path or command on the busy line.
constexpr std::int64_t ACTIVITY_TEXT_LIMIT = 60;
// The most code points of a refused final answer's problem in a failure line (the model names
// the fields of an answer, so the text is its to make long).
constexpr std::int64_t PROBLEM_TEXT_LIMIT = 300;

// The text cut to `limit` code points, "..." ending a cut one.
std::string shortened(std::string text, std::int64_t limit) {
  // The dots count towards the limit: with a limit of 60, a text of 75 code points keeps 57 and
  // gains "...". Counting code points avoids cutting inside a UTF-8 sequence.
  if (static_cast<std::int64_t>(platform::text::length(text)) > limit)
    text = platform::text::slice(text, 0, limit - 3) + "...";
  return text;
}

// What the schema's check finds wrong with a refused final answer.
std::string final_problem(const platform::schema::RecordType& schema, const Json& args) {
  // Validates a second time, because validate_final_response hands back the message for the model
  // and this needs the bare problem text.
  try {
    schema.validate(args);
  } catch (const platform::schema::ValidationError& e) {
    return shortened(e.details(), PROBLEM_TEXT_LIMIT);
  } catch (const std::exception& e) {
    return shortened(e.what(), PROBLEM_TEXT_LIMIT);
  }
  // Reached when this validation accepts arguments that the earlier check refused.
  return "the answer did not fit its schema";
}

// An argument as one line for the busy line; none when it is no text or blank.
std::optional<std::string> activity_text(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  // Splitting and joining with one blank keeps a multi-line command on a single line; a text of
  // white space alone gives no words and so no activity.
  const std::vector<std::string> words = platform::text::split(it->get<std::string>());
  if (words.empty()) return std::nullopt;
  return shortened(platform::text::join(words, " "), ACTIVITY_TEXT_LIMIT);
}

}  // namespace

std::optional<std::string> tool_activity(std::string_view name, const Json& args) {
  auto with = [&](std::string_view verb, const char* key) -> std::optional<std::string> {
    const auto what = activity_text(args, key);
    if (!what) return std::nullopt;
    return std::string(verb) + " " + *what;
  };
  if (name == "view_file") return with("reading", "filepath");
  if (name == "save_file") return with("writing", "filepath");
  if (name == "patch_file" || name == "pattern_replace") return with("editing", "filepath");
  if (name == "remove_file") return with("removing", "filepath");
  if (name == "safe_shell" || name == "open_shell") return with("running", "command");
  // The object test is needed here because this branch searches args itself; the others leave that
  // test to activity_text.
  if (name == "fetch_summaries" && args.is_object()) {
    const auto it = args.find("filepaths");
    if (it == args.end() || !it->is_array() || it->empty()) return std::nullopt;
    if (it->size() == 1) {
      // Wraps the lone path in an object so activity_text applies the same type check, blank
      // handling and shortening as for other tools.
      const Json one = {{"filepath", it->front()}};
      const auto path = activity_text(one, "filepath");
      if (path) return "reading the summary of " + *path;
      return std::nullopt;
    }
    // Counts the entries without looking at their types: three entries give "reading the summaries
    // of 3 files".
    return "reading the summaries of " + std::to_string(it->size()) + " files";
  }
  return std::nullopt;
}

void decode_arguments(ToolCall& call, const Json* arguments) {
  // Set first, so args is an empty object on each path that does not decode successfully.
  call.args = Json::object();
  // A null pointer means no arguments. A pointer to a JSON null goes on to the type error below,
  // so callers should pass null for it, as ReplyReader::member does.
  if (!arguments) return;
  if (!arguments->is_string()) {
    call.decode_error = "the JSON object must be str, bytes or bytearray, not " +
                        platform::text::python_type_name(*arguments);
    return;
  }
  try {
    // The decoded value may be any JSON kind, such as a list, without an error here; later code
    // must not assume an object.
    call.args = platform::text::loads(arguments->get<std::string>());
  } catch (const std::exception& e) {
    call.decode_error = e.what();
  }
}

// texts and schema are not copied into the coroutine and are used after it resumes, so the caller
// must keep both alive until the round is done.
Async<ToolRound> invoke_tool_calls(const ToolTexts& texts, std::vector<ToolCall> calls,
                                   std::vector<std::string> enabled,
                                   const platform::schema::RecordType* schema) {
  ToolRound round;
  const std::string list = platform::text::repr(enabled);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ToolCall& call = calls[i];
    // Waits for this call's turn, so the tools of earlier calls have already run. Their outcomes
    // are lost to the caller when this leaves the function.
    if (call.args_failure) std::rethrow_exception(call.args_failure);
    // A name that is no text is rendered for the messages only; named keeps that rendering from
    // matching a real tool.
    const bool named = call.name.is_string();
    const std::string name =
        named ? call.name.get<std::string>() : platform::text::py_str(call.name);
    auto answer = [&](std::string text, bool error) {
      round.outcomes.push_back({i, std::move(text), error});
    };
    // Checked before the name, so a final_response with undecodable arguments gets the decoding
    // answer and sets no final_problem.
    if (call.decode_error) {
      logging::error("{}", fill(texts.decode_log, name, list, *call.decode_error));
      answer(fill(texts.decode_output, name, list, *call.decode_error), true);
      continue;
    }
    // Without a schema, final_response is treated as an ordinary name and must pass the enabled
    // check below.
    if (named && name == "final_response" && schema) {
      auto [valid, message] = tools::validate_final_response(call.args, *schema, texts.family);
      if (valid) {
        round.final_reply = std::move(call.args);
        // Outcomes collected so far stay in the round; the final call itself and those after it
        // get none.
        break;
      }
      // A later refusal overwrites this one. A valid call later in the same round does not clear
      // it, so check final_reply first.
      round.final_problem = final_problem(*schema, call.args);
      answer(std::move(message), true);
      continue;
    }
    // Comes before the registry lookup, so a registered tool that is not enabled gets the disabled
    // text and does not run.
    if (!named || std::find(enabled.begin(), enabled.end(), name) == enabled.end()) {
      logging::warning("{}", fill(texts.disabled_log, name, list, ""));
      answer(fill(texts.disabled_output, name, list, ""), true);
      continue;
    }
    const tools::tool_support::ToolDescriptor* tool = tools::TOOL_MAPPING().get(name);
    if (!tool) {
      logging::error("{}", fill(texts.missing_log, name, list, ""));
      answer(fill(texts.missing_output, name, list, ""), true);
      continue;
    }
    // An empty result marks the failure, not the failure text, since an exception's message may
    // itself be empty.
    std::optional<std::string> result;
    std::string failure;
    try {
      // The model's round runs on the loop, which holds the application the tools work for.
      env::App& app = env::get_app();
      // Must come before tool_caller, which is handed call.args by move.
      if (auto activity = tool_activity(name, call.args)) {
        // The busy line is a courtesy: the tool runs whatever becomes of it.
        try {
          app.show_activity(std::move(activity));
        } catch (const std::exception& e) {
          logging::debug("The busy line's tool action was not shown: {}", e.what());
        }
      }
      result = co_await tools::tool_caller(app, *tool, std::move(call.args));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (result) {
      answer(std::move(*result), false);
    } else {
      logging::error("{}", fill(texts.failed_log, name, list, failure));
      answer(fill(texts.failed_output, name, list, failure), true);
    }
  }
  co_return round;
}

}  // namespace detail

// ---- the proxy wrapper ----

namespace {

// Guards timeout_override, which applies to all proxy specs at once.
std::mutex timeout_mu;
std::optional<double> timeout_override;

}  // namespace

namespace detail {

void set_proxy_timeout_override(std::optional<double> seconds) {
  std::lock_guard lock(timeout_mu);
  timeout_override = seconds;
}

// Read once per call_proxy, so changing the override does not affect a request already under way.
double proxy_timeout(double module_default) {
  std::lock_guard lock(timeout_mu);
  return timeout_override.value_or(module_default);
}

}  // namespace detail

// spec is a reference still read after the request returns, so it must outlive the awaited call.
Async<std::optional<Json>> call_proxy(const ProxySpec& spec, Json envelope) {
  const auto& token = env::get_app().firebase_id_token;
  if (!token || token->empty())
    throw rt::RuntimeError("User not authenticated. Cannot call " + spec.name + " proxy.");
  firebase::TriggerOptions options;
  options.use_auth_token = true;
  options.timeout_seconds = detail::proxy_timeout(spec.timeout_seconds);
  Json reply;
  std::exception_ptr failure;
  std::string message;
  try {
    reply = co_await firebase::trigger_function(spec.function, envelope, options);
  } catch (const std::exception& e) {
    message = e.what();
    // Kept so the error raised after the handler can carry the original as its cause.
    failure = std::current_exception();
    logging::exception("Error calling {} proxy function: {}", spec.name, message);
    if (spec.log_payload)
      logging::exception("Payload:\n{}", platform::text::dumps_indent(envelope));
  }
  if (failure) {
    rt::RuntimeError error("Failed to call " + spec.name + " proxy: " + message);
    error.set_cause(failure);
    throw error;
  }
  // A reply without a usable payload is not an error here; the caller gets none, which
  // ReplyReader::payload reports as "no payload".
  if (!reply.is_object()) co_return std::nullopt;
  auto it = reply.find("payload");
  if (it == reply.end() || it->is_null()) co_return std::nullopt;
  co_return std::move(*it);
}

void give_up(std::string_view warning, int rounds, const std::optional<std::string>& last_problem) {
  logging::warning("{}", warning);
  std::string message =
      "the model gave no valid final answer in " + std::to_string(rounds) + " tool calls";
  // With 3 rounds and NO_FINAL_CALL the message ends "in 3 tool calls (last problem: it answered
  // without calling final_response)."
  if (last_problem) message += " (last problem: " + *last_problem + ")";
  throw rt::RuntimeError(message + ".");
}

// The reference points into replies, so the vector must outlive it.
const Json& first_reply(const std::vector<Json>& replies) {
  if (replies.empty()) throw rt::RuntimeError("list index out of range");
  return replies.front();
}

namespace {
bool fits(const Json& v, ReplyKind kind) {
  switch (kind) {
    case ReplyKind::TEXT:
      return v.is_string();
    case ReplyKind::NUMBER:
      return v.is_number();
    case ReplyKind::LIST:
      return v.is_array();
    case ReplyKind::TEXT_LIST:
      // An empty list fits, as all_of is true when there is nothing to test.
      return v.is_array() &&
             std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
  }
  return false;
}
}  // namespace

const Json* reply_member(const Json& reply, std::string_view key, ReplyKind kind, bool required,
                         std::string_view error_log) {
  // Logs, then returns the error for the caller to throw. The KeyError below does not pass through
  // here and so logs nothing.
  const auto invalid = [&]() {
    if (!error_log.empty()) logging::error("{}", error_log);
    return rt::ValueError("Invalid '" + std::string(key) + "' in AI response");
  };
  if (!reply.is_object()) throw invalid();
  const auto it = reply.find(std::string(key));
  if (it == reply.end()) {
    if (required) throw rt::KeyError("'" + std::string(key) + "'");
    return nullptr;
  }
  // A member that is present but null fails this check and raises ValueError, unlike in
  // ReplyReader::member, where null counts as absent.
  if (!fits(*it, kind)) throw invalid();
  return &*it;
}

std::vector<std::string> reply_texts(const Json& reply, std::string_view key,
                                     std::string_view error_log) {
  std::vector<std::string> out;
  const Json* list = reply_member(reply, key, ReplyKind::TEXT_LIST, false, error_log);
  // An absent member and an empty list both give an empty result, so the caller cannot tell them
  // apart.
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const auto& item : *list) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace velkor::ai::model_call
