// The build-time ranks converter on tiny inputs: what it accepts and each refusal's message.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/misc/misc.hpp"
#include "platform/tokens/ranks_format.hpp"
#include "support/temp_project.hpp"

namespace misc = velkor::platform::misc;
namespace fs = std::filesystem;
using velkor::testing::TempProject;

namespace {

// Spells tokens with the encoder from ranks_format.hpp, so the inputs and the expected canonical
// text agree on alphabet and padding.
std::string b64(std::string_view s) {
  return velkor::platform::tokens::format::base64_encode(s);
}

// The number after "!" is the rank of the line's first token and each later token takes the next
// one, so byte c gets rank c and a token appended to this line gets 256.
std::string singles() {
  std::string line = "! 0";
  // The explicit length of 1 keeps byte 0 a one-byte token; built from a plain C string it would
  // be empty.
  for (int c = 0; c < 256; ++c) line += " " + b64(std::string(1, static_cast<char>(c)));
  return line;
}

// Digest of one "base64 rank" line per token. `extra` is appended as given, so callers must list
// it by rising rank, above 255.
std::string canonical_of(const std::vector<std::pair<std::string, int>>& extra) {
  std::string s;
  for (int c = 0; c < 256; ++c)
    s += b64(std::string(1, static_cast<char>(c))) + " " + std::to_string(c) + "\n";
  for (const auto& [tok, rank] : extra) s += b64(tok) + " " + std::to_string(rank) + "\n";
  return misc::sha256_hex(s);
}

// An input the converter accepts if `ranks` is sound. Refusal cases start from it and change one
// thing, so that the expected message can have only one cause.
nlohmann::ordered_json source(const std::string& ranks) {
  return {{"pat_str", std::string(velkor::platform::tokens::format::PATTERN)},
          {"special_tokens", {{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}}},
          {"bpe_ranks", ranks}};
}

TEST(TokenRanksConverter, TinyInputs) {
  // YWI= is the base64 of "ab", which follows the 256 single bytes and so ranks 256.
  const std::string good_canonical = canonical_of({{"ab", 256}});
  auto wrong_special = source(singles() + " YWI=");
  wrong_special["special_tokens"]["<|endofprompt|>"] = 200017;
  auto wrong_pattern = source(singles() + " YWI=");
  wrong_pattern["pat_str"] = std::string(velkor::platform::tokens::format::PATTERN) + "|x";
  auto missing = source(singles());
  missing.erase("bpe_ranks");
  // YQ== is "a", already present at rank 97, and "! 255" restarts at the rank byte 0xff holds. For
  // the missing byte, substr(8) drops "! 0" and " AA==", and the new "! 1" leaves the other 255
  // bytes at their usual ranks. The last case pins "ab" at 257 while its input gives 256.
  const struct {
    std::string name;
    nlohmann::ordered_json json;
    std::string canonical;  // empty: any
    std::string error;      // empty: accepted
    bool tamper = false;    // pin a digest of other bytes
  } cases[] = {
      {"good", source(singles() + " YWI="), good_canonical, ""},
      {"two lines with a gap", source(singles() + "\n! 300 YWI= YmM="),
       canonical_of({{"ab", 300}, {"bc", 301}}), ""},
      {"duplicate token", source(singles() + " YQ=="), "", "token YQ== occurs twice"},
      {"duplicate rank", source(singles() + "\n! 255 YWI="), "", "rank 255 occurs twice"},
      {"bad base64", source(singles() + " Y"), "", "bad base64 token: Y"},
      {"missing member", missing, "", "missing member bpe_ranks"},
      {"wrong special token", wrong_special, "", "special_tokens differ"},
      {"wrong pattern", wrong_pattern, "", "pat_str differs from the pattern of ranks_format.hpp"},
      {"missing single byte", source("! 1" + singles().substr(8)), "",
       "not every single byte is a token"},
      {"json differs from the pin", source(singles() + " YWI="), good_canonical, "has sha256",
       true},
      {"canonical digest differs", source(singles() + " YWI="), canonical_of({{"ab", 257}}),
       "canonical ranks have sha256"},
  };
  TempProject project;
  const fs::path bin = fs::path(std::getenv("VELKOR_BINARY_DIR")) / "bin" / "velkor-token-ranks";
  TempProject::write(project.root() / "models.json",
                     R"({"gpt-x": "o200k_base", "old": "r50k_base"})");
  for (const auto& c : cases) {
    // Dumped once, so that the bytes written and the bytes hashed for the pin are the same.
    const std::string json = c.json.dump();
    TempProject::write(project.root() / "in.json", json);
    // An accepted case leaves this file behind; without the removal the next refusal would fail
    // its check that no output exists.
    fs::remove(project.root() / "out.ranks");
    const std::string pin = misc::sha256_hex(c.tamper ? json + " " : json);
    const std::string cmd =
        bin.string() + " --json " + (project.root() / "in.json").string() + " --models " +
        (project.root() / "models.json").string() + " --json-sha256 " + pin +
        " --canonical-sha256 " + (c.canonical.empty() ? std::string(64, '0') : c.canonical) +
        " --out " + (project.root() / "out.ranks").string() + " --digest-source " +
        (project.root() / "digest.cpp").string() + " 2> " + (project.root() / "err").string();
    const int status = std::system(cmd.c_str());
    const std::string err = TempProject::read(project.root() / "err");
    if (c.error.empty()) {
      EXPECT_EQ(status, 0) << c.name << ": " << err;
      const std::string out = misc::read_file(project.root() / "out.ranks");
      EXPECT_EQ(out.substr(0, 8), std::string(velkor::platform::tokens::format::MAGIC, 8));
      EXPECT_NE(TempProject::read(project.root() / "digest.cpp").find(misc::sha256_hex(out)),
                std::string::npos);
    } else {
      // WIFEXITED tells a refusal with exit code 1 from a converter killed by a signal.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.name;
      EXPECT_NE(err.find("velkor-token-ranks: "), std::string::npos) << c.name;
      EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
      EXPECT_FALSE(fs::exists(project.root() / "out.ranks")) << c.name;
    }
  }
}

}  // namespace
