// The three model proxies. A later change registers their handlers here; until then they answer
// 501 (script rules can answer them already).
#include "tools/backend-emulator/internal.hpp"

namespace velkor::tools::backend_emulator {

std::optional<net::ServerReply> model_proxy(Emulator::Impl&, const std::string& id, Call&) {
  if (id != "openai_proxy" && id != "generic_proxy" && id != "gemini_proxy") return std::nullopt;
  return json_reply(
      501, Json{{"success", false}, {"payload", "Model proxy not available in this emulator"}});
}

}  // namespace velkor::tools::backend_emulator
