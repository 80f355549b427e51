// Fuzz entry of the shell-command policy: any text, under one of a few configurations and project
// roots, must give a verdict (or the configuration's ValueError) without crashing or hanging.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/runtime/errors.hpp"
#include "velkor/ai/tools/tool_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ts = velkor::ai::tools::tool_support;
  using ts::Json;
  static const Json configs[] = {
      Json(),
      Json::parse(R"({"linting": {"check": "make lint", "fix": "sed -i s/x/y/ a.txt"},
                      "testing": {"command": "make test"}, "building": {"command": "make build"}})"),
      Json::parse(R"({"testing": {"command": "pytest -q | tail -5"}})"),
      Json::parse(R"({"testing": {"command": "a'b"}, "linting": {"check": null}})"),
  };
  if (size == 0) return 0;
  static const std::filesystem::path roots[] = {"/home/u/proj", "/"};
  const Json& config = configs[data[0] % 4];
  const std::filesystem::path& root = roots[(data[0] / 4) % 2];
  const std::string_view command(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    const auto [blocked, message] = ts::is_command_blocked(command, config, root);
    if (blocked != message.has_value()) __builtin_trap();
  } catch (const velkor::platform::runtime::ValueError&) {
    // Invalid UTF-8 or a configuration the policy refuses.
  }
  return 0;
}
