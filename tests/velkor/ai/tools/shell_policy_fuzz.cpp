// Fuzz entry of the shell-command policy: any text, under one of a few configurations and project
// roots (one that does not exist, "/", and a real project whose links lead in, out and round in a
// cycle, and whose names a wildcard turns into sed scripts that run or read commands and into
// uniq's output operand), must give a verdict (or the configuration's ValueError) without crashing
// or hanging. An allowed command's text to run holds no word the shell would expand, and read again
// it is allowed with the same text: the words that run are the words checked.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/shell_policy.hpp"

namespace {

// Made once per process and left for the system's temporary-file clean-up: the fuzzer may end
// at any input.
std::filesystem::path linked_project() {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "velkor-policy-fuzz-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return "/nonexistent-fuzz-root";
  const fs::path root = fs::path(dir) / "proj";
  std::error_code ec;
  fs::create_directories(root / "src" / "deep", ec);
  fs::create_directories(root / ".git", ec);
  fs::create_directories(fs::path(dir) / "outside", ec);
  std::ofstream(root / "a.txt") << "a\n";
  std::ofstream(fs::path(dir) / "outside" / "x") << "x\n";
  fs::create_directory_symlink("../outside", root / "out", ec);
  fs::create_symlink("../a.txt", root / "src" / "in", ec);
  fs::create_directory_symlink("../..", root / "src" / "deep" / "up", ec);
  fs::create_symlink("loop", root / "loop", ec);
  // "sed s*^** a.txt" would run s,^,,e; "sed 1r* a.txt" read out/x; "uniq [AM]*" write M.
  for (const char* name : {"s,^,,e", "s,x,,w", "1rout", "1wa.txt", "A", "M"}) {
    std::ofstream(root / name) << "x\n";
  }
  fs::create_symlink("../outside/x", root / "1rqx", ec);
  return root;
}

}  // namespace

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
  static const std::filesystem::path roots[] = {"/home/u/proj", "/", linked_project()};
  const Json& config = configs[data[0] % 4];
  const std::filesystem::path& root = roots[(data[0] / 4) % 3];
  const std::string_view command(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    const auto decision = ts::check_command(command, config, root);
    if (decision.blocked != decision.message.has_value()) __builtin_trap();
    if (decision.blocked || decision.run_text.empty()) return 0;
    const auto split = velkor::platform::text::command_words(decision.run_text);
    for (std::size_t i = 0; i < split.words.size(); ++i) {
      if (split.unquoted_glob[i] || split.unquoted_brace[i] || split.tilde[i]) __builtin_trap();
    }
    const auto again = ts::check_command(decision.run_text, config, root);
    if (again.blocked || again.run_text != decision.run_text) __builtin_trap();
  } catch (const velkor::platform::runtime::ValueError&) {
    // Invalid UTF-8 or a configuration the policy refuses.
  }
  return 0;
}
