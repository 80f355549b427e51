// Fuzz entry of the model families' reply reading: the first byte picks the family and whether a
// reply schema is expected, the rest is a reply payload as JSON text. Reading, the usage checks and
// one round of tool-call dispatch (no tool allowed, so none runs) must end in a value or in one of
// the system's own errors: never a crash, a hang, or a JSON library error text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/gemini.hpp"
#include "velkor/ai/generic.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/ai/openai.hpp"
#include "velkor/core/reply_schemas.hpp"

namespace {

namespace ai = velkor::ai;
namespace rt = velkor::platform::runtime;
using Json = ai::model_call::Json;

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const nlohmann::json::exception&) {
    __builtin_trap();  // a JSON library text would reach a log line or the model
  } catch (const std::exception&) {
    // The system's own errors (KeyError, ValueError, RuntimeError).
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    rt::logging::set_off();
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  Json payload;
  try {
    payload = velkor::platform::text::loads(
        std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } catch (const std::exception&) {
    return 0;
  }
  const velkor::platform::schema::RecordType* schema =
      (mode & 1) ? &velkor::reply_schemas::Selections : nullptr;
  ai::model_call::UsageTotals totals;
  totals.add_if_usage(payload);
  (void)totals.as_usage();
  switch ((mode >> 1) % 3) {
    case 0: {
      const ai::model_call::ReplyReader r("OpenAI");
      guarded([&] { (void)ai::openai::collate_text(payload); });
      guarded([&] { (void)r.billing(r.payload(payload)); });
      guarded([&] { (void)r.single_usage(r.payload(payload)); });
      guarded([&] {
        (void)rt::run_until_complete(ai::openai::detail::invoke_tool_calls(payload, {}, schema));
      });
      break;
    }
    case 1: {
      guarded([&] { (void)ai::generic::output_text(payload); });
      guarded([&] { (void)ai::generic::output_refused(payload); });
      guarded([&] {
        (void)rt::run_until_complete(ai::generic::detail::invoke_tool_calls(payload, {}, schema));
      });
      break;
    }
    default: {
      guarded([&] {
        Json usage;
        Json response = ai::gemini::make_response(payload, usage);
        (void)ai::gemini::response_text(response);
        ai::gemini::detail::add_search_cost(response, usage);
        guarded([&] { (void)ai::model_call::ReplyReader("Gemini").billing_record(usage); });
        (void)rt::run_until_complete(ai::gemini::detail::invoke_tool_calls(response, {}, schema));
      });
      break;
    }
  }
  return 0;
}
