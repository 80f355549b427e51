// The terminal driver over a real pseudo-terminal: the demo runs on the slave side as its
// controlling terminal; the test reads the master side and looks at the slave's attributes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/tui/pty_child.hpp"
#include "support/tui_demo.hpp"

namespace {

using tui_test::PtyChild;

// The order matters, as the tests look for this as one string: alternate screen, no autowrap,
// hidden cursor, bracketed paste, mouse reports in SGR form, modified keys, then the queries for
// keyboard flags, synchronized output and device attributes.
const std::string MODE_SET =
    "\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[>4;2m"
    "\x1b[?u\x1b[?2026$p\x1b[c";
// Ends whatever a frame may have left open: a control string, attributes, a hyperlink, a
// synchronized update and a scroll region. It is separate from the tail because the keyboard pop
// belongs between them.
const std::string RESTORE_HEAD = "\x1b\\\x1b[0m\x1b]8;;\x1b\\\x1b[?2026l\x1b[r";
// Leaving the alternate screen comes last, so the other modes are reset before the main screen
// returns.
const std::string RESTORE_TAIL =
    "\x1b[>4;0m\x1b[?1006l\x1b[?1000l\x1b[?2004l\x1b[?7h\x1b[?25h\x1b[?1049l";
const std::string RESTORE = RESTORE_HEAD + RESTORE_TAIL;
// Kitty keeps a flag stack for each screen: the pop must come before the tail leaves the alternate
// screen, and the final sequence clears the flags on the main one.
const std::string RESTORE_KITTY = RESTORE_HEAD + "\x1b[<u" + RESTORE_TAIL + "\x1b[=0u";

// Compares the four flag words and the control characters; line speeds are not looked at.
bool same_attributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The restore appears once, after the last frame: nothing but plain text follows it.
void expect_restored_once(const PtyChild& d, const std::string& restore = RESTORE) {
  EXPECT_EQ(velkor::testing::count(d.out, restore), 1)
      << "output: " << testing::PrintToString(d.out);
  // The guard matters when the count above has already failed: substr at npos would throw and hide
  // that message.
  auto at = d.out.rfind(restore);
  if (at != std::string::npos)
    EXPECT_EQ(d.out.find('\x1b', at + restore.size()), std::string::npos)
        << testing::PrintToString(d.out.substr(at));
  EXPECT_TRUE(same_attributes(d.attributes(), d.saved));
}

TEST(TuiPty, ModesRawModeAndRestoreOnQuit) {
  PtyChild d(velkor::testing::tui_demo_path());
  ASSERT_TRUE(d.wait_for("ready")) << testing::PrintToString(d.out);
  // One write of every mode and the queries comes first.
  EXPECT_EQ(d.out.rfind(MODE_SET, 0), 0u) << testing::PrintToString(d.out.substr(0, 120));
  termios raw = d.attributes();
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  // With IXON left on, the terminal line would take the \x11 sent below as its flow-control start
  // character and the demo would never read it.
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | INLCR), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  ASSERT_TRUE(d.send("\x11"));
  // On a time-out this is -1, for which WIFEXITED is false, so a hanging demo fails at the next
  // assertion.
  int st = d.wait_status();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  expect_restored_once(d);
}

TEST(TuiPty, KittyReplyPushesAndPopsTheFlags) {
  PtyChild d(velkor::testing::tui_demo_path());
  ASSERT_TRUE(d.wait_for(MODE_SET));
  // The test plays the terminal here: it reports keyboard flags 0, then the device attributes. The
  // demo answers with a push of flag 1, which is why this test expects the pop in the restore; the
  // tests that expect plain RESTORE send no such reply.
  ASSERT_TRUE(d.send("\x1b[?0u\x1b[?1;2c"));
  ASSERT_TRUE(d.wait_for("\x1b[>1u"));
  ASSERT_TRUE(d.wait_for("ready"));
  ASSERT_TRUE(d.send("\x11"));
  int st = d.wait_status();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  expect_restored_once(d, RESTORE_KITTY);
}

TEST(TuiPty, HandlerExceptionRestoresThenReports) {
  PtyChild d(velkor::testing::tui_demo_path());
  ASSERT_TRUE(d.wait_for("ready"));
  ASSERT_TRUE(d.send("\x1b[20~"));  // F9 throws from the application's key handler
  int st = d.wait_status();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  expect_restored_once(d);
  auto at = d.out.rfind(RESTORE);
  ASSERT_NE(at, std::string::npos);
  // The search starts at the restore, so a message written earlier, on the alternate screen, would
  // not count.
  EXPECT_NE(d.out.find("demo handler failed on F9", at), std::string::npos);
}

TEST(TuiPty, SignalsRestore) {
  struct Case {
    int sig;
    bool signalled;  // killed by the signal (or a sanitizer's failure exit) rather than 128+sig
  };
  // SIGTERM (15) must end as exit status 143 and SIGHUP (1) as 129, while SIGSEGV has to remain
  // visible as a crash.
  for (Case c : {Case{SIGTERM, false}, Case{SIGHUP, false}, Case{SIGSEGV, true}}) {
    SCOPED_TRACE(strsignal(c.sig));
    PtyChild d(velkor::testing::tui_demo_path());
    ASSERT_TRUE(d.wait_for("ready"));
    kill(d.pid(), c.sig);
    int st = d.wait_status();
    ASSERT_NE(st, -1);
    if (c.signalled) {
      // The default action, or the sanitizer's report chained to: a failure either way.
      EXPECT_TRUE(WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) != 0)) << st;
    } else {
      ASSERT_TRUE(WIFEXITED(st)) << st;
      EXPECT_EQ(WEXITSTATUS(st), 128 + c.sig);
    }
    // Only the count is checked, not what follows the restore, since a sanitizer's report may
    // contain escape codes of its own.
    EXPECT_EQ(velkor::testing::count(d.out, RESTORE), 1) << testing::PrintToString(d.out);
    EXPECT_TRUE(same_attributes(d.attributes(), d.saved));
  }
}

TEST(TuiPty, StopAndContinue) {
  PtyChild d(velkor::testing::tui_demo_path());
  ASSERT_TRUE(d.wait_for("ready"));
  std::size_t mark = d.out.size();
  kill(d.pid(), SIGTSTP);
  // Passing true makes waitpid report a stop as well as an end; a stopped child is not marked as
  // exited, so the destructor still kills it if an assertion fails.
  int st = d.wait_status(true);
  ASSERT_TRUE(WIFSTOPPED(st)) << st;
  EXPECT_NE(d.out.find(RESTORE, mark), std::string::npos);
  EXPECT_TRUE(same_attributes(d.attributes(), d.saved));
  // The mark moves past the first start and the stop, so the waits below can be met only by what
  // the demo writes after SIGCONT.
  mark = d.out.size();
  kill(d.pid(), SIGCONT);
  ASSERT_TRUE(d.wait_for(MODE_SET, mark)) << testing::PrintToString(d.out.substr(mark));
  ASSERT_TRUE(d.wait_for("\x1b[2J", mark));
  ASSERT_TRUE(d.wait_for("ready", mark));
  EXPECT_EQ(d.attributes().c_lflag & ICANON, 0u);
  ASSERT_TRUE(d.send("\x11"));
  st = d.wait_status();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // One restore after the mark belongs to the quit; the one for the stop lies before it.
  EXPECT_EQ(velkor::testing::count(d.out.substr(mark), RESTORE), 1);
  EXPECT_TRUE(same_attributes(d.attributes(), d.saved));
}

TEST(TuiPty, WindowChangeRelaysOut) {
  PtyChild d(velkor::testing::tui_demo_path());
  ASSERT_TRUE(d.wait_for("ready"));
  // At 80x24 the box (inside the 3-row band) is row 23; at 30 rows it is row 29.
  EXPECT_NE(d.out.find("\x1b[23;2H"), std::string::npos) << testing::PrintToString(d.out);
  std::size_t mark = d.out.size();
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  // Setting the size on the master makes the kernel send SIGWINCH to the terminal's foreground
  // process group, so the test sends no signal itself.
  ASSERT_EQ(ioctl(d.master(), TIOCSWINSZ, &ws), 0);
  ASSERT_TRUE(d.wait_for("\x1b[2J", mark));
  ASSERT_TRUE(d.wait_for("\x1b[29;2H", mark)) << testing::PrintToString(d.out.substr(mark));
  // 3J would erase the user's scrollback; a resize may clear only the visible screen.
  EXPECT_EQ(d.out.find("\x1b[3J", mark), std::string::npos);
  ASSERT_TRUE(d.send("\x11"));
  EXPECT_TRUE(WIFEXITED(d.wait_status()));
}

// Forks by hand, because PtyChild would give the demo the controlling terminal that has to be
// absent here. Pipes take its output and its error text separately.
TEST(TuiPty, NoTerminalIsAClearErrorAndWritesNothing) {
  int out_pipe[2], err_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  ASSERT_EQ(pipe(err_pipe), 0);
  std::string path = velkor::testing::tui_demo_path();
  pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal: /dev/tty cannot be opened
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must drop its write ends: while one is open, slurp never sees the end of the file
  // and the test hangs.
  close(out_pipe[1]);
  close(err_pipe[1]);
  auto slurp = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return s;
  };
  // Stdout is read to its end before stderr is touched, which relies on the error text fitting in
  // the pipe's buffer; a child blocked on stderr would keep stdout open.
  std::string out = slurp(out_pipe[0]);
  std::string err = slurp(err_pipe[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("no terminal"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

}  // namespace
