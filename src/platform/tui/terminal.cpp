// The terminal driver: its own /dev/tty descriptor, raw mode, modes with their undo, start-up
// queries, input reading, signals and the window size.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/terminal_internal.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui::detail {

namespace asio = boost::asio;

namespace {

// Leading bytes close whatever a cut-short frame left open (a string, a link, a synchronized
// update).
constexpr std::string_view RESTORE_PREFIX = "\x1b\\\x1b[0m\x1b]8;;\x1b\\\x1b[?2026l\x1b[r";
// Asks for the kitty keyboard flags, the state of synchronized output and the device attributes
// (DA1). DA1 stays last: replies come in order, so its answer shows that a kitty reply is no
// longer to be expected.
constexpr std::string_view QUERIES = "\x1b[?u\x1b[?2026$p\x1b[c";
// Alternate screen, no auto-wrap, hidden cursor, bracketed paste, mouse buttons with SGR
// coordinates, and xterm's modified keys. A mode added here needs its undo in MODE_UNDO.
constexpr std::string_view MODE_SET =
    "\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[>4;2m";
// The undo of each mode, pushed so that the restore (LIFO) writes them in the order terminals
// expect: auto-wrap and the cursor back before the alternate screen is left.
constexpr const char* MODE_UNDO[] = {"\x1b[?1049l", "\x1b[?25h",   "\x1b[?7h",  "\x1b[?2004l",
                                     "\x1b[?1000l", "\x1b[?1006l", "\x1b[>4;0m"};

// Writes directly, past the output queue, and returns when everything is out or the descriptor
// fails. It sleeps and retries on EAGAIN because the descriptor may already be non-blocking when
// the modes are entered again after a suspend.
void write_all_blocking(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = ::write(fd, s.data(), s.size());
    if (w < 0 && (errno == EINTR)) continue;
    if (w < 0 && errno == EAGAIN) {
      usleep(1000);
      continue;
    }
    if (w <= 0) return;  // EIO after a hang-up and the like: ignored
    s.remove_prefix(static_cast<std::size_t>(w));
  }
}

// Runs input, signals, the escape timer and queued output as callbacks on the runtime loop, from
// start() until stop(). Each callback holds its own copy of alive_ and tests it before touching
// the object, since a cancelled handler can still be run after the destructor. Once stopped, a
// driver cannot be started again, as its descriptor is closed.
class Terminal final : public Backend {
 public:
  explicit Terminal(const TerminalOptions& o)
      : opt_(o),
        decoder_(o.escape_timeout),
        desc_(runtime::loop()),
        signals_(runtime::loop()),
        esc_timer_(runtime::loop()) {
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0)
      throw runtime::RuntimeError(std::string("no terminal: cannot open /dev/tty: ") +
                                  std::strerror(errno));
    // These attributes are what the restore later puts back, so they are read before any mode
    // changes. On failure the descriptor is closed by hand, because the destructor does not run
    // when a constructor throws; errno is saved first, as close() may change it.
    if (tcgetattr(fd_, &saved_) != 0) {
      int e = errno;
      ::close(fd_);
      fd_ = -1;
      throw runtime::RuntimeError(std::string("no terminal: /dev/tty: ") + std::strerror(e));
    }
    const char* ct = std::getenv("COLORTERM");
    std::string c = ct ? text::lower(ct) : "";
    truecolor_ = c == "truecolor" || c == "24bit";
  }

  ~Terminal() override {
    stop();
    *alive_ = false;
  }

  void start(App& app) override {
    app_ = &app;
    // ON is taken at its word; AUTO waits for the terminal's reply in handle().
    if (opt_.synchronized_output == TerminalOptions::Sync::ON) app.set_synchronized_output(true);
    enter_modes();
    // From here desc_ owns the descriptor, which is why stop() closes through it when it is open
    // and calls close() itself when start() never ran.
    desc_.assign(fd_);
    read();
    signals_.add(SIGTERM);
    signals_.add(SIGHUP);
    signals_.add(SIGINT);
    signals_.add(SIGQUIT);
    signals_.add(SIGWINCH);
    signals_.add(SIGTSTP);
    signals_.add(SIGCONT);
    wait_signal();
  }

  // Only one async_write runs at a time, since two at once could mix their bytes. done may be
  // empty; it also runs after a failed write, but not for items still queued when the driver
  // stops.
  void write(std::string bytes, std::function<void()> done) override {
    pending_.push_back({std::move(bytes), std::move(done)});
    if (!writing_) next_write();
  }

  std::pair<int, int> size() const override {
    winsize ws{};
    if (fd_ >= 0 && ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
      return {ws.ws_col, ws.ws_row};
    return {80, 24};
  }

  bool truecolor() const override { return truecolor_; }

  void stop() override {
    if (stopped_ || fd_ < 0) return;
    // Set before the cancels, so that handlers woken by them return without starting new work. It
    // also makes a second call, such as the destructor's, do nothing.
    stopped_ = true;
    boost::system::error_code ec;
    signals_.cancel(ec);
    esc_timer_.cancel();
    if (desc_.is_open()) {
      desc_.cancel(ec);
      // Asio may have made the descriptor non-blocking; back in blocking mode, the restore bytes
      // are not cut short by a full terminal buffer.
      int flags = fcntl(fd_, F_GETFL);
      if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    }
    restore_now();
    disarm_restore();
    if (desc_.is_open()) {
      desc_.close(ec);
    } else {
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  struct Pending {
    std::string bytes;
    std::function<void()> done;
  };

  // Must follow every change to undo_ or kitty_. The undos go newest first, so the alternate
  // screen, pushed first, is left last. The kitty flags are cleared after that because the
  // protocol keeps separate flags for the main and the alternate screen.
  void update_restore() {
    std::string r(RESTORE_PREFIX);
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) r += *it;
    if (kitty_) r += "\x1b[=0u";
    set_restore_bytes(r);
  }

  void enter_modes() {
    // Starts from the saved attributes and not the current ones, so entering again after a suspend
    // gives the same result.
    termios raw = saved_;
    raw.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | ICRNL | INLCR | IGNCR | IXON | ISTRIP | PARMRK);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Without ISIG, Ctrl-C and Ctrl-Z arrive as input bytes instead of raising signals; without
    // ICANON, bytes arrive before a line is complete.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Needed on re-entry: the undos would otherwise pile up, and an old kitty_ or da1_seen_ would
    // make handle() ignore the new kitty reply.
    undo_.clear();
    kitty_ = false;
    da1_seen_ = false;
    // Armed before the first change, so a fatal signal from here on finds something to restore.
    // For the same reason the undos are registered before the mode sequences are written.
    arm_restore(fd_, &saved_);
    update_restore();
    tcsetattr(fd_, TCSADRAIN, &raw);
    std::string out(MODE_SET);
    for (const char* undo : MODE_UNDO) undo_.emplace_back(undo);
    update_restore();
    out += QUERIES;
    write_all_blocking(fd_, out);
  }

  void read() {
    auto alive = alive_;
    desc_.async_read_some(
        asio::buffer(buf_), [this, alive](const boost::system::error_code& ec, std::size_t n) {
          if (!*alive || stopped_) return;
          if (ec) return;  // hang-up or closed: SIGHUP ends the run
          handle(decoder_.feed(std::string_view(buf_, n), KeyDecoder::Clock::now()));
          read();
        });
  }

  void handle(std::vector<InputEvent> events) {
    for (auto& ev : events) {
      switch (ev.kind) {
        case InputEvent::REPLY_KITTY:
          // A flags reply before the DA1 reply: the terminal speaks the kitty keyboard protocol.
          if (!da1_seen_ && !kitty_) {
            kitty_ = true;
            // Pops the flags that the write below pushes; it is registered first, so an exit in
            // between still undoes them.
            undo_.emplace_back("\x1b[<u");
            update_restore();
            write("\x1b[>1u", nullptr);
          }
          break;
        case InputEvent::REPLY_DA1:
          da1_seen_ = true;
          break;
        case InputEvent::REPLY_SYNC:
          // In a mode report 0 means not recognised and 4 permanently reset, so only 1 to 3 turn
          // synchronized output on.
          if (opt_.synchronized_output == TerminalOptions::Sync::AUTO && ev.value >= 1 &&
              ev.value <= 3)
            app_->set_synchronized_output(true);
          break;
        default:
          app_->deliver_input(std::move(ev));
      }
    }
    // A trailing escape byte may be a key of its own or the start of a sequence; the timer settles
    // it if no more input comes.
    arm_escape_timer();
  }

  void arm_escape_timer() {
    auto d = decoder_.deadline();
    if (!d) return;
    auto alive = alive_;
    // Setting a new expiry cancels the wait before it, whose handler then gets an error and
    // returns, so only the latest deadline counts.
    esc_timer_.expires_at(*d);
    esc_timer_.async_wait([this, alive](const boost::system::error_code& ec) {
      if (!*alive || stopped_ || ec) return;
      handle(decoder_.expire(KeyDecoder::Clock::now()));
    });
  }

  void next_write() {
    if (pending_.empty() || stopped_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // asio::buffer only refers to the bytes, so the shared item, held by the handler, keeps them
    // in place until the write ends.
    auto item = std::make_shared<Pending>(std::move(pending_.front()));
    pending_.pop_front();
    auto alive = alive_;
    asio::async_write(desc_, asio::buffer(item->bytes),
                      [this, alive, item](const boost::system::error_code&, std::size_t) {
                        // Write errors (EIO after a hang-up) are ignored: the run ends through its
                        // signal.
                        if (!*alive) return;
                        // writing_ is still true here, so a write() made by the callback just
                        // joins the queue and next_write() picks it up.
                        if (item->done) item->done();
                        next_write();
                      });
  }

  void wait_signal() {
    auto alive = alive_;
    signals_.async_wait([this, alive](const boost::system::error_code& ec, int sig) {
      if (!*alive || stopped_ || ec) return;
      switch (sig) {
        case SIGWINCH:
          app_->resized();
          break;
        case SIGTSTP:
          // Leave the terminal as the shell expects it, then really stop.
          restore_now();
          suspended_ = true;
          // The signal set catches SIGTSTP, so its default stop does not happen; SIGSTOP cannot be
          // caught. The flag is set beforehand, so a SIGCONT without a suspend does not enter the
          // modes again.
          kill(getpid(), SIGSTOP);
          break;
        case SIGCONT:
          if (suspended_) {
            suspended_ = false;
            enter_modes();
            app_->repaint_all();
          }
          break;
        default:
          // The shell's convention for death by signal: SIGTERM, 15, exits with 143. Returning
          // here leaves the wait unarmed, so later signals no longer reach this handler.
          app_->exit(128 + sig);
          return;
      }
      wait_signal();
    });
  }

  TerminalOptions opt_;
  KeyDecoder decoder_;
  int fd_ = -1;
  termios saved_{};
  bool truecolor_ = false;
  bool stopped_ = false;
  bool kitty_ = false;
  bool da1_seen_ = false;
  bool suspended_ = false;
  bool writing_ = false;
  std::vector<std::string> undo_;
  std::deque<Pending> pending_;
  App* app_ = nullptr;
  asio::posix::stream_descriptor desc_;
  asio::signal_set signals_;
  asio::steady_timer esc_timer_;
  char buf_[65536];
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

// Throws RuntimeError when /dev/tty cannot be opened or is refused by tcgetattr;
// terminal_available() lets a caller ask first.
std::unique_ptr<Backend> make_terminal(const TerminalOptions& options) {
  return std::make_unique<Terminal>(options);
}

}  // namespace velkor::platform::tui::detail

namespace velkor::platform::tui {

// The checks the driver's constructor makes, without entering any mode.
bool terminal_available() {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  termios modes{};
  const bool ok = tcgetattr(fd, &modes) == 0;
  ::close(fd);
  return ok;
}

}  // namespace velkor::platform::tui
