// Fuzz entry of the emulator's model proxies: the first byte picks the proxy, the shape-check mode
// and the scripted step; the rest is the opened request envelope as JSON text. The shape check,
// the lane match and the rendering must answer (or raise an ordinary error, which the server turns
// into a 400) without crashing, hanging or growing without bound.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/text.hpp"
#include "tools/backend-emulator/internal.hpp"

namespace {

namespace emu = velkor::tools::backend_emulator;
using Json = emu::Json;

const Json& steps() {
  static const Json s = Json::parse(R"([
    {"text": "hello"},
    {"tool_calls": [{"name": "view_file", "arguments": {"filepath": "a.txt"}},
                    {"name": "final_response", "arguments_text": "{", "id": null}]},
    {"structured": {"files": ["a.txt"]}},
    {"refusal": "no"},
    {"nothing": true},
    {"thought": "hmm", "text": "T", "grounded": true, "case": "camel"},
    {"no_candidates": true, "billing": null},
    {"tool_calls": [{"name": 5, "arguments_raw": [1]}], "id": null}
  ])");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static emu::Emulator::Impl im;
  if (size == 0) return 0;
  static const char* const proxies[] = {"openai_proxy", "generic_proxy", "gemini_proxy"};
  const std::string proxy = proxies[data[0] % 3];
  im.shape_reject = (data[0] / 3) % 2 == 0;
  Json payload;
  try {
    payload = velkor::platform::text::loads(
        std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } catch (const std::exception&) {
    return 0;
  }
  const Json& all = steps();
  Json lane = {{"steps", Json::array({all[(data[0] / 6) % all.size()]})}, {"then", "repeat_last"}};
  im.model_lanes.clear();
  im.model_lanes.push_back(emu::parse_lane(lane, "lane-1"));
  // The conversation state a long run builds up stays bounded.
  if (im.openai_responses.size() > 256) im.openai_responses.clear();
  if (im.generic_messages.size() > 256) im.generic_messages.clear();
  if (im.gemini_parts.size() > 256) im.gemini_parts.clear();
  (void)emu::describe_model_request(proxy, payload);
  (void)emu::check_model_request(im, proxy, payload);
  velkor::platform::net::ServerRequest req;
  req.method = "POST";
  Json record = {{"payload", payload}, {"model", nullptr}};
  emu::Call call{req, "", {}, "functions." + proxy, record};
  try {
    auto reply = emu::model_proxy(im, proxy, call);
    if (!reply || reply->status == 0) __builtin_trap();
  } catch (const std::exception&) {
    // The server answers these with 400.
  }
  return 0;
}
