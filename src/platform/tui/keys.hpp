#pragma once
// Key, paste and input events, and the decoder of terminal input bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::platform::tui {

// ---- keys and input ----
struct KeyEvent {
  KeyEvent() = default;
  explicit KeyEvent(std::string k, std::string ch = {})
      : key(std::move(k)), character(std::move(ch)) {}

  std::string key;        // "enter", "up", "ctrl+s", "a", "A", " "
  std::string character;  // the printable character, when there is one

  void prevent_default() { prevented_ = true; }
  void stop() { stopped_ = true; }
  bool default_prevented() const { return prevented_; }
  bool stopped() const { return stopped_; }

 private:
  bool prevented_ = false;
  bool stopped_ = false;
};

struct PasteEvent {
  std::string text;
  bool truncated = false;

  void prevent_default() { prevented_ = true; }
  bool default_prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

// What the byte decoder produces.
struct InputEvent {
  enum Kind : std::uint8_t { KEY, PASTE, WHEEL, REPLY_DA1, REPLY_KITTY, REPLY_SYNC };
  Kind kind = KEY;
  std::string key;         // KEY
  std::string character;   // KEY: printable character
  std::string text;        // PASTE
  bool truncated = false;  // PASTE
  int delta = 0;           // WHEEL: -1 up, +1 down
  int x = 0, y = 0;        // WHEEL: 0-based cell
  int value = 0;           // REPLY_KITTY flags, REPLY_SYNC DECRQM state
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// A byte-at-a-time decoder of terminal input. Time is passed in, so the same bytes give the same
// events whether they arrive at once or one by one.
class KeyDecoder {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t MAX_CSI = 64;
  static constexpr std::size_t MAX_STRING = 4096;
  static constexpr std::size_t MAX_PASTE = 16u << 20;
  static constexpr std::chrono::milliseconds PASTE_TIMEOUT{2000};

  explicit KeyDecoder(std::chrono::milliseconds escape_timeout = std::chrono::milliseconds(50));
  ~KeyDecoder();
  KeyDecoder(KeyDecoder&&) noexcept;
  KeyDecoder& operator=(KeyDecoder&&) noexcept;
  // Decodes bytes arriving at `now`; first expires what was pending too long.
  std::vector<InputEvent> feed(std::string_view bytes, Clock::time_point now);
  // Ends what is pending when its deadline has passed (a lone ESC, a paste without its end marker).
  std::vector<InputEvent> expire(Clock::time_point now);
  // When expire() should be called next, if anything is pending.
  std::optional<Clock::time_point> deadline() const;

 private:
  class Machine;  // the state machine, in the decoder's source
  std::unique_ptr<Machine> m_;
};

// Paste text as it enters a widget: CR LF and lone CR become LF; NUL, ESC, the other C0 controls
// but TAB and LF, DEL and C1 controls removed; invalid UTF-8 becomes U+FFFD.
std::string clean_paste(std::string_view raw);

}  // namespace velkor::platform::tui
