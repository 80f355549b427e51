/*
 * Feeds terminal byte sequences to the key decoder and compares the events that come out, mostly
 * after flattening them to short strings. Time is an argument of feed and expire, so the tests
 * step through time-outs with made-up time points and never sleep. A table covers single
 * sequences, further tests cover limits and time-outs, and seeded random input checks chunking and
 * pastes. Bytes that could still grow into a longer sequence yield nothing until more input or a
 * late enough time point settles them.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/tui/tui.hpp"

namespace tui = velkor::platform::tui;
using Clock = tui::KeyDecoder::Clock;
using namespace std::chrono_literals;

namespace {

// Events as short strings: "k:name", "p:text", "w:delta", "r:kind".
std::vector<std::string> describe(const std::vector<tui::InputEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) {
    switch (e.kind) {
      case tui::InputEvent::KEY:
        out.push_back("k:" + e.key);
        break;
      case tui::InputEvent::PASTE:
        // The suffix keeps a truncated paste from comparing equal to a complete one.
        out.push_back("p:" + e.text + (e.truncated ? "(cut)" : ""));
        break;
      case tui::InputEvent::WHEEL:
        out.push_back("w:" + std::to_string(e.delta));
        break;
      default:
        // The kind is printed as its enum number, so renumbering the enum breaks expected strings
        // such as "r:5:2", where 2 is the value.
        out.push_back("r:" + std::to_string(e.kind) + ":" + std::to_string(e.value));
        break;
    }
  }
  return out;
}

// Feeds bytes at once, then lets the escape time-out pass.
std::vector<std::string> decode(std::string_view bytes) {
  tui::KeyDecoder d;
  auto t0 = Clock::time_point{} + 1h;
  auto evs = d.feed(bytes, t0);
  // A lone ESC comes out only here: feed holds it back, and 60 ms is past the limit that
  // EscapeTimeout brackets between 40 and 50 ms.
  auto rest = d.expire(t0 + 60ms);
  evs.insert(evs.end(), rest.begin(), rest.end());
  return describe(evs);
}

struct Case {
  std::string bytes;
  std::vector<std::string> events;
};

TEST(KeyDecoder, TableOfSequences) {
  // Modifier parameters are 1 plus a bit sum: 5 is 1+4 for ctrl, 6 is 1+1+4 for ctrl+shift. Wheel
  // button 68 is 64 plus a modifier bit, so it still gives -1, while button 0 gives no event. The
  // older mouse form adds 32, making '`' (96) button 64. The literal is split between "\x1b" and
  // "a" because a hex escape would swallow the letter, and the NUL row needs a counted string.
  const std::vector<Case> cases = {
      {"\r", {"k:enter"}},
      {"\n", {"k:ctrl+j"}},
      {"\t", {"k:tab"}},
      {"\x7f", {"k:backspace"}},
      {"\x08", {"k:ctrl+h"}},
      {std::string(1, '\0'), {"k:ctrl+space"}},
      {"\x01\x03\x11\x12\x13\x1a",
       {"k:ctrl+a", "k:ctrl+c", "k:ctrl+q", "k:ctrl+r", "k:ctrl+s", "k:ctrl+z"}},
      {"\x1c\x1d\x1e\x1f", {"k:ctrl+\\", "k:ctrl+]", "k:ctrl+^", "k:ctrl+_"}},
      {"a A  \xc3\xa9", {"k:a", "k: ", "k:A", "k: ", "k: ", "k:é"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"k:up", "k:down", "k:right", "k:left"}},
      {"\x1bOA\x1bOD", {"k:up", "k:left"}},
      {"\x1b[1;5A\x1b[1;2D\x1b[1;6A", {"k:ctrl+up", "k:shift+left", "k:ctrl+shift+up"}},
      {"\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[7~\x1b[4~\x1b[8~",
       {"k:home", "k:end", "k:home", "k:end", "k:home", "k:home", "k:end", "k:end"}},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[3;5~",
       {"k:insert", "k:delete", "k:pageup", "k:pagedown", "k:ctrl+delete"}},
      {"\x1bOP\x1bOQ\x1bOR\x1bOS", {"k:f1", "k:f2", "k:f3", "k:f4"}},
      {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[1;2Q", {"k:f1", "k:f2", "k:f3", "k:f4", "k:shift+f2"}},
      {"\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
       {"k:f5", "k:f6", "k:f7", "k:f8", "k:f9", "k:f10", "k:f11", "k:f12"}},
      {"\x1b[Z", {"k:shift+tab"}},
      {"\x1b[13;5u\x1b[27;5;13~\x1b[13;2u\x1b[57414u",
       {"k:ctrl+enter", "k:ctrl+enter", "k:shift+enter", "k:enter"}},
      {"\x1b[115;5u\x1b[106;5u\x1b[114;5u\x1b[113;5u",
       {"k:ctrl+s", "k:ctrl+j", "k:ctrl+r", "k:ctrl+q"}},
      {"\x1b[9u\x1b[27u\x1b[127u\x1b[97;2u\x1b[97:65;2u",
       {"k:tab", "k:escape", "k:backspace", "k:A", "k:A"}},
      {"\x1b[115;5:3u", {}},
      {"\x1b"
       "a\x1b\r\x1b[A",
       {"k:alt+a", "k:alt+enter", "k:up"}},
      {"\x1b\x1b[A", {"k:alt+up"}},
      {"\x1b", {"k:escape"}},
      {"\x1b[200~one\rtwo\x1b[201~", {"p:one\ntwo"}},
      {"\x1b[200~a\x1b[Ab\x03\tc\xc2\x85\x1b[201~x", {"p:a[Ab\tc", "k:x"}},
      {"\x1b[<64;10;5M\x1b[<65;10;5M\x1b[<0;1;1M\x1b[<68;1;1m", {"w:-1", "w:1", "w:-1"}},
      {"\x1b[M`!!\x1b[Ma!!\x1b[M !!", {"w:-1", "w:1"}},
      {"\x1b[?1;2c\x1b[?0u\x1b[?2026;2$y", {"r:3:0", "r:4:0", "r:5:2"}},
      {"\x1b[99;99;99Yx", {"k:x"}},
      {"\x1b]52;c;aGVsbG8=\x07y\x1b]2;title\x1b\\z", {"k:y", "k:z"}},
      {"\xff\xc3(", {"k:\xef\xbf\xbd", "k:\xef\xbf\xbd", "k:("}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode(c.bytes), c.events) << "bytes: " << testing::PrintToString(c.bytes);
}

TEST(KeyDecoder, KittyShiftedKeyIsNeverAControl) {
  // The shifted sub-field of "CSI code:shifted;mods u" passes the same check as the code; a
  // control, a surrogate, a private-use or an out-of-range value gives the base key shifted.
  struct Row {
    std::string bytes, key, character;
  };
  // Several values sit on range edges: 133 is a C1 control, 55296 the first surrogate, 57344 the
  // first private-use code and 1114112 one past the last code point. Modifier 6 adds ctrl, which
  // leaves the character empty though the name keeps the shifted letter. Key 49 with a rejected
  // sub-field stays "1", as the decoder does not assume a keyboard layout.
  const std::vector<Row> rows = {
      {"\x1b[97:27;2u", "A", "A"},
      {"\x1b[97:10;2u", "A", "A"},
      {"\x1b[97:13;2u", "A", "A"},
      {"\x1b[97:127;2u", "A", "A"},
      {"\x1b[97:133;2u", "A", "A"},
      {"\x1b[97:55296;2u", "A", "A"},
      {"\x1b[97:57344;2u", "A", "A"},
      {"\x1b[97:1114112;2u", "A", "A"},
      {"\x1b[97:99999999999;2u", "A", "A"},
      {"\x1b[49:27;2u", "1", "1"},
      {"\x1b[97:27;6u", "ctrl+A", ""},
      {"\x1b[49:33;2u", "!", "!"},
      {"\x1b[97:233;2u", "\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& r : rows) {
    tui::KeyDecoder d;
    // No expire call is needed, since the final "u" completes the sequence.
    auto evs = d.feed(r.bytes, Clock::time_point{} + 1h);
    ASSERT_EQ(evs.size(), 1u) << testing::PrintToString(r.bytes);
    EXPECT_EQ(evs[0].key, r.key) << testing::PrintToString(r.bytes);
    EXPECT_EQ(evs[0].character, r.character) << testing::PrintToString(r.bytes);
  }
  // A C1 control as the code itself is not a key either.
  EXPECT_EQ(decode("\x1b[133ux"), (std::vector<std::string>{"k:x"}));
}

TEST(KeyDecoder, OverLongSequencesAreAbandoned) {
  // The "A" must still be consumed as the end of the abandoned sequence, yielding neither an up
  // key nor a letter; only "b" is ordinary input again.
  std::string csi = "\x1b[" + std::string(100, '1') + "A" + "b";
  EXPECT_EQ(decode(csi), (std::vector<std::string>{"k:b"}));
  // With no terminator, about 5000 - 4096 = 904 bytes are left to become keys, which is under the
  // bound of 1000.
  std::string osc = "\x1b]" + std::string(5000, 'x');
  auto evs = decode(osc);
  EXPECT_LT(evs.size(), 1000u);  // after 4 KiB the rest is ordinary input, not a growing buffer
}

TEST(KeyDecoder, EscapeTimeout) {
  tui::KeyDecoder d;
  auto t0 = Clock::time_point{} + 1h;
  // ESC may be a key, an alt prefix or the start of a sequence, so it is held and a deadline is
  // set.
  EXPECT_TRUE(d.feed("\x1b", t0).empty());
  ASSERT_TRUE(d.deadline().has_value());
  EXPECT_TRUE(d.expire(t0 + 40ms).empty());
  EXPECT_EQ(describe(d.expire(t0 + 50ms)), (std::vector<std::string>{"k:escape"}));
  // ESC, then a key after the time-out: two keys, not alt.
  EXPECT_TRUE(d.feed("\x1b", t0 + 1s).empty());
  // feed settles the overdue ESC by itself before it reads the new byte, with no expire call
  // between. Without the 60 ms gap the same bytes give alt+a.
  EXPECT_EQ(describe(d.feed("a", t0 + 1s + 60ms)), (std::vector<std::string>{"k:escape", "k:a"}));
  // An incomplete sequence is dropped after the time-out.
  EXPECT_TRUE(d.feed("\x1b[1;", t0 + 2s).empty());
  // Unlike a lone ESC, a partial sequence yields no event, and its bytes do not turn up in front
  // of the "q" below.
  EXPECT_TRUE(d.expire(t0 + 3s).empty());
  EXPECT_EQ(describe(d.feed("q", t0 + 3s)), (std::vector<std::string>{"k:q"}));
  EXPECT_FALSE(d.deadline().has_value());
}

TEST(KeyDecoder, PasteWithoutEndMarkerEndsAfterTwoSeconds) {
  tui::KeyDecoder d;
  auto t0 = Clock::time_point{} + 1h;
  EXPECT_TRUE(d.feed("\x1b[200~lost", t0).empty());
  // An open paste outlasts the short escape time-out, so a slow paste is not split.
  EXPECT_TRUE(d.expire(t0 + 1900ms).empty());
  EXPECT_EQ(describe(d.expire(t0 + 2s)), (std::vector<std::string>{"p:lost"}));
  // The decoder must have left paste mode, or this return would be taken as pasted text instead of
  // enter.
  EXPECT_EQ(describe(d.feed("\r", t0 + 3s)), (std::vector<std::string>{"k:enter"}));
}

TEST(KeyDecoder, SameEventsAtOnceOrByteByByte) {
  std::mt19937 rng(12345);
  // Each piece is complete in itself, so nothing is left waiting at the end of a round and neither
  // decoder needs expire.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           " ",
                                           "\r",
                                           "\n",
                                           "\x1b[A",
                                           "\x1b[13;5u",
                                           "\x1b[27;5;13~",
                                           "\x1bOQ",
                                           "\x1b[3;5~",
                                           "\xe4\xb8\xad",
                                           "\xf0\x9f\xa4\x98",
                                           "\x1b"
                                           "b",
                                           "\x1b[<64;3;3M",
                                           "\x1b[?1;2c",
                                           "\x1b]2;t\x07",
                                           "\xff",
                                           "\x13",
                                           "\x1b[200~x\ry\x1b[A\x1b[201~"};
  for (int round = 0; round < 200; ++round) {
    std::string bytes;
    int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) bytes += pieces[rng() % pieces.size()];
    auto t0 = Clock::time_point{} + 1h;
    tui::KeyDecoder whole, single;
    auto a = whole.feed(bytes, t0);
    std::vector<tui::InputEvent> b;
    for (char c : bytes) {
      // The view points at the loop variable, so the decoder has to keep its own copy of bytes it
      // holds between calls. Both decoders get the same time point, which rules out time-outs as a
      // source of difference.
      auto evs = single.feed(std::string_view(&c, 1), t0);
      b.insert(b.end(), evs.begin(), evs.end());
    }
    EXPECT_EQ(describe(a), describe(b)) << testing::PrintToString(bytes);
  }
}

TEST(KeyDecoder, AnythingBetweenPasteMarkersIsOnePaste) {
  std::mt19937 rng(777);
  for (int round = 0; round < 200; ++round) {
    std::string inner;
    // The length runs from 0 to 63, so an empty paste must also give one event.
    int n = static_cast<int>(rng() % 64);
    for (int i = 0; i < n; ++i) {
      char c = static_cast<char>(rng() % 256);
      inner += c;
    }
    // The end marker itself cannot be inside a paste.
    for (std::size_t p; (p = inner.find("\x1b[201~")) != std::string::npos;) inner.erase(p, 1);
    // The erase loop repeats because removing an ESC can form a new marker: ESC ESC "[201~"
    // becomes ESC "[201~".
    auto evs = decode("\x1b[200~" + inner + "\x1b[201~");
    ASSERT_EQ(evs.size(), 1u) << testing::PrintToString(inner);
    // Only the prefix is compared, since cleaning changes the random content.
    EXPECT_EQ(evs[0].substr(0, 2), "p:");
  }
}

TEST(CleanPaste, LineEndsAndControls) {
  EXPECT_EQ(tui::clean_paste("a\r\nb\rc\nd"), "a\nb\nc\nd");
  // The count of 6 carries the string past its NUL. The bytes c2 9b encode a C1 control and
  // vanish, while the invalid ff becomes the replacement character.
  EXPECT_EQ(tui::clean_paste(std::string("x\0\x1b\x07\x7f\t", 6) + "\xc2\x9b"
                                                                   "y\xff"),
            "x\ty\xef\xbf\xbd");
}

}  // namespace
