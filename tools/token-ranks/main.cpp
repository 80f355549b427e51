// Converts tiktoken's encoders/o200k_base.json and model_to_encoding.json into the compact ranks
// file (platform/tokens/ranks_format.hpp) and a source file holding that file's SHA-256. Every
// check of the pinned data happens here; any failure stops the build with a message.
//
// usage: velkor-token-ranks --json FILE --models FILE --json-sha256 HEX --canonical-sha256 HEX
//                           --out FILE --digest-source FILE

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/misc/misc.hpp"
#include "platform/tokens/ranks_format.hpp"

namespace misc = velkor::platform::misc;
namespace format = velkor::platform::tokens::format;

namespace {

// The package's special tokens, ascending id: checked against its data, then written as is.
constexpr std::pair<std::string_view, std::uint32_t> SPECIALS[] = {{"<|endoftext|>", 199999},
                                                                   {"<|endofprompt|>", 200018}};

// Carries the message of a failed check up to main, which prints it and returns 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string base64_decode(std::string_view s) {
  auto bytes = format::base64_decode(s);
  if (!bytes) throw Failure("bad base64 token: " + std::string(s));
  // The explicit move takes the string out of the optional; returning *bytes alone would copy it.
  return std::move(*bytes);
}

// The pieces are views into s, so the text behind it must outlive them.
std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    // Blanks at the end leave j equal to i, and the test keeps that empty piece out.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Copies the value's bytes in the machine's own order, as put_u64 does, so the reader of the file
// must use the same byte order.
void put_u32(std::string& out, std::uint32_t v) {
  out.append(reinterpret_cast<const char*>(&v), 4);
}
void put_u64(std::string& out, std::uint64_t v) {
  out.append(reinterpret_cast<const char*>(&v), 8);
}

// rank -> token bytes, from the "<label> <offset> <b64> <b64> ..." lines.
std::map<std::uint32_t, std::string> parse_ranks(const std::string& text) {
  std::map<std::uint32_t, std::string> ranks;
  std::unordered_map<std::string, std::uint32_t> seen;
  std::size_t pos = 0;
  // The <= lets a last line without a newline be read like the others. Text ending in a newline
  // yields one more, empty line, which is skipped below.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const auto fields = split_blanks(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    if (fields.empty()) continue;
    if (fields.size() < 2) throw Failure("bpe_ranks line without an offset");
    std::uint64_t offset = 0;
    for (char c : fields[1]) {
      // The limit is tested before the multiplication: offset is at most 4294967295 there, and ten
      // times that plus 9 fits easily in 64 bits. One more digit then throws, so a long number
      // cannot wrap round.
      if (c < '0' || c > '9' || offset > 0xFFFFFFFFull)
        throw Failure("bad bpe_ranks offset: " + std::string(fields[1]));
      offset = offset * 10 + static_cast<std::uint64_t>(c - '0');
    }
    for (std::size_t i = 2; i < fields.size(); ++i) {
      // Tokens on a line are numbered upwards from its offset: "! 100 YQ== Yg==" gives "a" rank
      // 100 and "b" rank 101. The label in the first field is not used.
      const std::uint64_t rank = offset + (i - 2);
      // Keeps the rank within 32 bits and leaves room for the rank + 1 that add_tokens and
      // add_table compute.
      if (rank >= 0xFFFFFFF0ull) throw Failure("rank out of range");
      std::string token = base64_decode(fields[i]);
      if (token.empty()) throw Failure("empty token at rank " + std::to_string(rank));
      // Copies the token, which is moved into ranks just after. add_table relies on this check,
      // because it inserts without comparing tokens.
      if (!seen.emplace(token, static_cast<std::uint32_t>(rank)).second)
        throw Failure("token " + std::string(fields[i]) + " occurs twice");
      if (!ranks.emplace(static_cast<std::uint32_t>(rank), std::move(token)).second)
        throw Failure("rank " + std::to_string(rank) + " occurs twice");
    }
  }
  return ranks;
}

struct Args {
  std::string json, models, json_sha256, canonical_sha256, out, digest_source;
};

using Ranks = std::map<std::uint32_t, std::string>;

// The ranks of the JSON file, checked: its digest, the pattern and special tokens the tokenizer
// is built for, every single byte a token, and the canonical form's digest.
Ranks read_checked_ranks(const Args& a) {
  const std::string raw = misc::read_file(a.json);
  // The digest is taken over the raw bytes before parsing, so a changed file is reported as such
  // and not as a parse error.
  const std::string digest = misc::sha256_hex(raw);
  if (digest != a.json_sha256)
    throw Failure(a.json + " has sha256 " + digest + ", expected " + a.json_sha256 +
                  " (run deps/install)");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(raw);
  } catch (const std::exception& e) {
    throw Failure(a.json + ": " + e.what());
  }
  // The reads below depend on these members being present.
  for (const char* key : {"pat_str", "special_tokens", "bpe_ranks"})
    if (!j.is_object() || !j.contains(key)) throw Failure(std::string("missing member ") + key);
  if (!j["pat_str"].is_string() || j["pat_str"].get<std::string>() != format::PATTERN)
    throw Failure("pat_str differs from the pattern of ranks_format.hpp");
  nlohmann::json expected_specials = nlohmann::json::object();
  for (const auto& [text, id] : SPECIALS) expected_specials[text] = id;
  // Whole objects are compared, so a missing, extra or renumbered special token fails alike.
  if (j["special_tokens"] != expected_specials)
    throw Failure("special_tokens differ: " + j["special_tokens"].dump());
  if (!j["bpe_ranks"].is_string()) throw Failure("bpe_ranks is not text");
  auto ranks = parse_ranks(j["bpe_ranks"].get<std::string>());

  // One flag per byte value. The cast to unsigned char matters where char is signed: byte 0x80
  // would otherwise give a negative index. Byte pair encoding starts from single bytes, so with
  // all 256 present no input is without a token.
  std::vector<bool> bytes(256);
  for (const auto& [rank, token] : ranks)
    if (token.size() == 1) bytes[static_cast<unsigned char>(token[0])] = true;
  if (std::count(bytes.begin(), bytes.end(), true) != 256)
    throw Failure("not every single byte is a token");

  // One line per token, such as "YQ== 100", in the map's ascending order. The digest therefore
  // depends on the ranks themselves and not on how the JSON file groups them into lines.
  std::string canonical;
  for (const auto& [rank, token] : ranks)
    canonical += format::base64_encode(token) + " " + std::to_string(rank) + "\n";
  const std::string canonical_digest = misc::sha256_hex(canonical);
  if (canonical_digest != a.canonical_sha256)
    throw Failure("canonical ranks have sha256 " + canonical_digest + ", expected " +
                  a.canonical_sha256);
  return ranks;
}

// The models of the models file that use o200k_base, sorted.
std::vector<std::string> o200k_model_names(const std::string& models_path) {
  const nlohmann::json models = nlohmann::json::parse(misc::read_file(models_path));
  std::vector<std::string> names;
  // A name whose value is not the text o200k_base, or not text at all, compares unequal and is
  // left out.
  for (const auto& [name, enc] : models.items())
    if (enc == "o200k_base") names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// The file's sections and header figures, in the layout of ranks_format.hpp.
struct Layout {
  std::uint32_t count = 0, longest = 0, slots = 1;
  std::string token_bytes, offsets, table_bytes, specials, model_bytes;
};

// Every rank's bytes back to back and their offsets (a missing rank is empty).
void add_tokens(Layout& l, const Ranks& ranks) {
  // The highest rank plus one, not the number of tokens, since ranks may have gaps.
  l.count = ranks.empty() ? 0 : ranks.rbegin()->first + 1;
  for (std::uint32_t r = 0; r < l.count; ++r) {
    // A token's length is the next offset minus its own, hence the extra offset after the loop.
    // Ranks 0 "a" and 2 "bc" give offsets 0, 1, 1, 3: rank 1 is missing and has length 0.
    put_u32(l.offsets, static_cast<std::uint32_t>(l.token_bytes.size()));
    auto it = ranks.find(r);
    if (it == ranks.end()) continue;
    l.token_bytes += it->second;
    l.longest = std::max(l.longest, static_cast<std::uint32_t>(it->second.size()));
  }
  put_u32(l.offsets, static_cast<std::uint32_t>(l.token_bytes.size()));
}

// The open-addressing table from a token's hash to its rank + 1, at most half full.
void add_table(Layout& l, const Ranks& ranks) {
  // A reference, so the doubling below also sets the figure that assemble writes to the header.
  // The result is a power of two: 3 tokens need 2 * 3 + 2 = 8 slots.
  std::uint32_t& slots = l.slots;
  while (slots < 2 * ranks.size() + 2) slots <<= 1;
  std::vector<std::uint32_t> table(slots, 0);
  for (const auto& [rank, token] : ranks) {
    // With a power of two the mask acts as a remainder. A taken slot sends the search to the next
    // one, wrapping at the end, and it must stop because at least half the slots stay empty.
    std::size_t s = format::hash_bytes(token.data(), token.size()) & (slots - 1);
    while (table[s] != 0) s = (s + 1) & (slots - 1);
    // Adding 1 keeps 0 free as the mark of an empty slot; rank 0 is stored as 1.
    table[s] = rank + 1;
  }
  for (std::uint32_t v : table) put_u32(l.table_bytes, v);
}

// Both lists start with their count. A special token is id, length, text, and a model is length,
// text. Nothing is padded between entries: after the 13 bytes of "<|endoftext|>" the next id
// starts at byte 4 + 8 + 13 = 25, so numbers may sit unaligned.
void add_names(Layout& l, const std::vector<std::string>& names) {
  put_u32(l.specials, static_cast<std::uint32_t>(std::size(SPECIALS)));
  for (const auto& [text, id] : SPECIALS) {
    put_u32(l.specials, id);
    put_u32(l.specials, static_cast<std::uint32_t>(text.size()));
    l.specials += text;
  }
  put_u32(l.model_bytes, static_cast<std::uint32_t>(names.size()));
  for (const auto& n : names) {
    put_u32(l.model_bytes, static_cast<std::uint32_t>(n.size()));
    l.model_bytes += n;
  }
}

// The header, the section table and the sections, each aligned to 8 bytes.
std::string assemble(const Layout& l) {
  // This order is the file's section order, for the table and the contents alike.
  const std::string* sections[format::SECTION_COUNT] = {&l.token_bytes, &l.offsets, &l.table_bytes,
                                                        &l.specials, &l.model_bytes};
  std::string file(format::MAGIC, sizeof format::MAGIC);
  put_u32(file, format::VERSION);
  put_u32(file, l.count);
  put_u32(file, l.longest);
  put_u32(file, l.slots);
  // HEADER_SIZE has to cover the magic, the four numbers and the section table, because the
  // offsets are counted from it while the contents are appended at the file's real size.
  std::uint64_t at = format::HEADER_SIZE;
  for (const auto* s : sections) {
    // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays. The second loop must round the
    // same way, or the offsets in the table would miss their sections.
    at = (at + 7) & ~std::uint64_t{7};  // keep every section aligned
    put_u64(file, at);
    put_u64(file, s->size());
    at += s->size();
  }
  for (const auto* s : sections) {
    file.resize((file.size() + 7) & ~std::size_t{7}, '\0');
    file += *s;
  }
  return file;
}

// Reads and checks first, then builds the whole file in memory, and writes last, so a failed check
// leaves both outputs untouched. The digest written to the source file is taken from the same
// bytes that go to a.out.
void run(const Args& a) {
  const Ranks ranks = read_checked_ranks(a);
  const std::vector<std::string> names = o200k_model_names(a.models);
  Layout layout;
  add_tokens(layout, ranks);
  add_table(layout, ranks);
  add_names(layout, names);
  const std::string file = assemble(layout);
  misc::atomic_write_file(a.out, file, 0644);
  misc::atomic_write_file(a.digest_source,
                          "// Generated by velkor-token-ranks: the SHA-256 of o200k_base.ranks.\n"
                          "namespace velkor::platform::tokens::detail {\n"
                          "extern const char RANKS_SHA256[] = \"" +
                              misc::sha256_hex(file) + "\";\n}\n",
                          0644);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  // Maps each option to the field of a that it fills, so the loops below need no case per option.
  std::map<std::string, std::string*> opts = {{"--json", &a.json},
                                              {"--models", &a.models},
                                              {"--json-sha256", &a.json_sha256},
                                              {"--canonical-sha256", &a.canonical_sha256},
                                              {"--out", &a.out},
                                              {"--digest-source", &a.digest_source}};
  for (int i = 1; i < argc; ++i) {
    auto it = opts.find(argv[i]);
    // An unknown option and a last option without a value end here alike. Otherwise the next
    // argument is taken as the value whatever it looks like, and a repeated option keeps its last
    // value.
    if (it == opts.end() || i + 1 >= argc) {
      std::fprintf(stderr, "velkor-token-ranks: bad argument %s\n", argv[i]);
      return 2;
    }
    *it->second = argv[++i];
  }
  // An option given as an empty string counts as missing.
  for (const auto& [name, value] : opts)
    if (value->empty()) {
      std::fprintf(stderr, "velkor-token-ranks: %s is required\n", name.c_str());
      return 2;
    }
  // Bad usage returns 2 above, and a failure during the work returns 1. Catching std::exception
  // also covers the JSON errors that o200k_model_names lets through.
  try {
    run(a);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkor-token-ranks: %s\n", e.what());
    return 1;
  }
  return 0;
}
