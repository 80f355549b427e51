#include <string>

#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/tool_support.hpp"
#include "velkor/ai/tools/verbose_message.hpp"
#include "velkor/core/app.hpp"

namespace velkor::ai::tools::tool_support {

namespace rt = platform::runtime;
namespace text = platform::text;

namespace {

bool flag(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && platform::misc::truthy(*it);
}

const Json& member(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) throw rt::KeyError(text::repr(key));
  return *it;
}

// A progress line shows a value's text form: a text unchanged, anything else as JSON.
std::string text_form(const Json& v) {
  return v.is_string() ? v.get<std::string>() : text::dumps(v);
}

std::string result_text(const Json& record) {
  return text::dumps(record, {.indent = 2});
}

}  // namespace

std::string process_shell_output(env::App& app, const Json& output) {
  if (!output.is_object()) throw rt::ValueError("the run record must be a mapping");
  if (flag(output, "timed_out") || flag(output, "error")) {
    verbose_message::verbose_message(app, text_form(member(output, "stderr")));
  } else {
    verbose_message::verbose_message(
        app, "Executed shell command: `" + text_form(member(output, "command")) + "`");
  }
  return result_text(output);
}

std::string shell_error(std::string_view command, std::string_view err_msg) {
  Json record = Json::object();
  record["command"] = text::repair_utf8(command);
  record["stdout"] = "";
  record["stderr"] = text::repair_utf8(err_msg);
  record["returncode"] = nullptr;
  record["error"] = true;
  return result_text(record);
}

}  // namespace velkor::ai::tools::tool_support
