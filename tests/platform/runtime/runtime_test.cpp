/*
 * Exercises the coroutine runtime: tasks, futures, queues, semaphores, events, worker threads,
 * time-outs and error types. Tests of awaiting code pass a coroutine lambda to on_loop, which
 * drives it to its end; the body spawns tasks, gives them turns with short sleeps or a join, then
 * judges flags held in shared_ptrs. What happens between two awaits happens in one turn of the
 * loop, and many checks depend on that. Short-lived coroutine lambdas take their state as
 * parameters, since these are copied into the coroutine's frame while captures die with the lambda
 * object.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "support/log_capture.hpp"

using namespace velkor::platform::runtime;
namespace rt = velkor::platform::runtime;

namespace {

// Runs a test body on the loop and fails the test when it throws.
template <typename F>
void on_loop(F body) {
  // A coroutine lambda reads its captures through the lambda object. Here that is the parameter
  // body, which lives until the loop is done, so test bodies may capture.
  run_until_complete(body());
}

}  // namespace

TEST(Cancelled, IsNotAStdException) {
  static_assert(!std::is_base_of_v<std::exception, Cancelled>);
  bool ordinary = false, cancelled = false;
  try {
    try {
      // The inner handler for std::exception must let this pass to the outer one: code that
      // catches ordinary errors cannot swallow a cancellation by accident.
      throw Cancelled{};
    } catch (const std::exception&) {
      ordinary = true;
    }
  } catch (const Cancelled&) {
    cancelled = true;
  }
  EXPECT_FALSE(ordinary);
  EXPECT_TRUE(cancelled);
}

TEST(Task, StartsOnALaterTurnAndSurvivesItsHandle) {
  on_loop([]() -> Async<void> {
    auto started = std::make_shared<bool>(false);
    auto finished = std::make_shared<bool>(false);
    {
      // The flags are parameters because the lambda object is a temporary that is gone at the end
      // of this statement, before the task first runs.
      auto t = spawn([](std::shared_ptr<bool> s, std::shared_ptr<bool> f) -> Async<void> {
        *s = true;
        co_await rt::sleep(0.001);
        *f = true;
      }(started, finished));
      // There was no co_await since spawn(), so the loop has had no turn; a true flag could only
      // come from spawn() itself.
      EXPECT_FALSE(*started) << "a task must not run inside spawn()";
    }  // handle dropped
    // Polled rather than slept for, so a busy machine only makes it slower.
    for (int i = 0; i < 2000 && !*finished; ++i) co_await rt::sleep(0.005);
    // The poll above gives up after 2000 waits of 5 ms, about ten seconds, and a task lost with
    // its handle would then show here.
    EXPECT_TRUE(*started);
    EXPECT_TRUE(*finished);
  });
}

TEST(Task, JoinGivesValueExceptionOrCancelled) {
  on_loop([]() -> Async<void> {
    auto ok = spawn([]() -> Async<int> { co_return 7; }());
    EXPECT_EQ(co_await ok.join(), 7);
    EXPECT_TRUE(ok.done());
    EXPECT_FALSE(ok.cancelled());

    auto bad = spawn([]() -> Async<int> {
      // Suspends once, so that the error is thrown from a resumed coroutine and not on the task's
      // first turn.
      co_await rt::sleep(0);
      throw ValueError("boom");
    }());
    bool got_value_error = false;
    try {
      co_await bad.join();
    } catch (const ValueError& e) {
      got_value_error = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(got_value_error);

    auto slow = spawn([]() -> Async<int> {
      co_await rt::sleep(10);
      co_return 1;
    }());
    // Gives the task a turn to reach its sleep; a cancel before the start is a case of its own,
    // tested below.
    co_await rt::sleep(0.001);
    EXPECT_TRUE(slow.cancel());
    bool got_cancelled = false;
    try {
      co_await slow.join();
    } catch (const Cancelled&) {
      got_cancelled = true;
    }
    EXPECT_TRUE(got_cancelled);
    // The body let Cancelled escape, and that is what makes the task count as cancelled; one that
    // catches it does not, as CancelAt shows.
    EXPECT_TRUE(slow.cancelled());
    EXPECT_FALSE(slow.cancel()) << "cancel() of a finished task reports false";
  });
}

TEST(Task, CancelledBeforeStartNeverRunsItsBody) {
  on_loop([]() -> Async<void> {
    auto ran = std::make_shared<bool>(false);
    auto t = spawn([](std::shared_ptr<bool> r) -> Async<void> {
      *r = true;
      co_return;
    }(ran));
    // Comes in the same turn as spawn(), so the body has not begun and must never begin.
    t.cancel();
    co_await rt::sleep(0.005);
    EXPECT_FALSE(*ran);
    EXPECT_TRUE(t.cancelled());
  });
}

// Each await point of the layer turns a cancellation into exactly one Cancelled, after which the
// coroutine may await again for its clean-up.
struct AwaitPoint {
  const char* name;
  // Must still be waiting when the cancel comes about 5 ms later; a wait that ended sooner would
  // log "returned" and fail the test.
  std::function<Async<void>()> wait;
};

// GoogleTest finds this by argument lookup and uses it to print the parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const AwaitPoint& p, std::ostream* os) {
  *os << p.name;
}

class CancelAt : public ::testing::TestWithParam<AwaitPoint> {};

TEST_P(CancelAt, DeliversOneCancelledAndAllowsCleanupAwaits) {
  auto point = GetParam();
  on_loop([point]() -> Async<void> {
    auto log = std::make_shared<std::vector<std::string>>();
    // The AwaitPoint is copied into the task's frame, so the std::function whose coroutine is
    // being awaited lives as long as that wait.
    auto t = spawn([](AwaitPoint p, std::shared_ptr<std::vector<std::string>> log) -> Async<void> {
      bool cancelled = false;
      try {
        co_await p.wait();
        log->push_back("returned");
      } catch (const std::exception&) {
        log->push_back("ordinary error");
      } catch (const Cancelled&) {
        // Only a flag is set here, because C++ does not allow co_await inside a handler; the
        // clean-up that awaits follows after it.
        cancelled = true;
      }
      if (cancelled) {
        log->push_back("cancelled");
        co_await rt::sleep(0.001);  // clean-up may await again
        log->push_back("cleaned up");
      }
    }(point, log));
    // Time for the task to reach its await point, so that the cancel meets a suspended wait and
    // not an unstarted task.
    co_await rt::sleep(0.005);
    t.cancel();
    co_await t.join();
    // A second Cancelled would break off the clean-up sleep, and "cleaned up" would be missing
    // from the log.
    EXPECT_EQ(*log, (std::vector<std::string>{"cancelled", "cleaned up"})) << point.name;
    EXPECT_FALSE(t.cancelled()) << "the task handled its cancellation";
  });
}

// The last argument turns each name into the end of a test name, so names must be unique and made
// of letters, digits and underscores. Some waits have nobody to end them; the others last from 50
// ms up, well past the 5 ms before the cancel.
INSTANTIATE_TEST_SUITE_P(
    Runtime, CancelAt,
    ::testing::Values(AwaitPoint{"sleep", [] { return rt::sleep(10); }},
                      AwaitPoint{"future",
                                 []() -> Async<void> {
                                   Future<int> f;
                                   co_await f.wait();
                                 }},
                      AwaitPoint{"queue_get",
                                 []() -> Async<void> {
                                   auto q = std::make_shared<Queue<int>>();
                                   co_await q->get();
                                 }},
                      AwaitPoint{"queue_join",
                                 []() -> Async<void> {
                                   auto q = std::make_shared<Queue<int>>();
                                   // This item is never marked done, which is what keeps join()
                                   // waiting.
                                   q->put_nowait(1);
                                   co_await q->join();
                                 }},
                      AwaitPoint{"semaphore",
                                 []() -> Async<void> {
                                   // With no permit to begin with, the first acquire() already has
                                   // to wait.
                                   auto s = std::make_shared<Semaphore>(0);
                                   co_await s->acquire();
                                 }},
                      AwaitPoint{"event",
                                 []() -> Async<void> {
                                   auto e = std::make_shared<Event>();
                                   co_await e->wait();
                                 }},
                      AwaitPoint{"to_thread",
                                 []() -> Async<void> {
                                   co_await to_thread([] {
                                     // The thread cannot be interrupted in its sleep; the
                                     // cancellation has to end the await, not the job.
                                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                   });
                                 }},
                      AwaitPoint{"wait_for",
                                 []() -> Async<void> { co_await wait_for(rt::sleep(10), 20); }},
                      AwaitPoint{"join",
                                 []() -> Async<void> {
                                   // The joined task sleeps for 0.2 s, so the join is still
                                   // pending when the cancel comes.
                                   auto other = spawn(rt::sleep(0.2));
                                   co_await other.join();
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Future, CompletionResumesTheWaiterOnALaterTurn) {
  on_loop([]() -> Async<void> {
    Future<std::string> f;
    auto resumed = std::make_shared<bool>(false);
    // The task gets a copy of the future, yet the result set on the outer one reaches it: copies
    // of a Future share one state.
    auto waiter = spawn([](Future<std::string> f, std::shared_ptr<bool> r) -> Async<std::string> {
      auto v = co_await f.wait();
      *r = true;
      co_return v;
    }(f, resumed));
    // Lets the waiter suspend in wait(), so that the completion has somebody to resume.
    co_await rt::sleep(0.001);
    EXPECT_TRUE(f.set_result("hello"));
    EXPECT_FALSE(*resumed) << "the waiter must not run inside set_result()";
    // The first completion wins: a second one reports false, and the waiter below still receives
    // "hello".
    EXPECT_FALSE(f.set_result("again"));
    EXPECT_EQ(co_await waiter.join(), "hello");
  });
}

TEST(Future, CancelMakesItDoneAndLaterCompletionDoesNothing) {
  on_loop([]() -> Async<void> {
    Future<int> f;
    EXPECT_TRUE(f.cancel());
    EXPECT_TRUE(f.done());
    EXPECT_TRUE(f.cancelled());
    EXPECT_FALSE(f.set_result(3));
    bool cancelled = false;
    try {
      // Nobody cancelled this task; the Cancelled comes from the future's own state, so the wait
      // after it could go on normally.
      co_await f.wait();
    } catch (const Cancelled&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
  });
}

TEST(Future, CancellingTheWaitingTaskCancelsTheFuture) {
  on_loop([]() -> Async<void> {
    Future<int> f;
    auto t = spawn([](Future<int> f) -> Async<int> { co_return co_await f.wait(); }(f));
    co_await rt::sleep(0.001);
    t.cancel();
    // The task needs a turn to end with the Cancelled before its state is judged.
    co_await rt::sleep(0.001);
    EXPECT_TRUE(f.cancelled()) << "as with asyncio, the awaited future is cancelled too";
    EXPECT_FALSE(f.set_result(1));
    EXPECT_TRUE(t.cancelled());
  });
}

TEST(Future, CancellingFutureAndItsTaskGivesOneCancelled) {
  // Both orders are tried, since either cancel may be the one that reaches the waiting task first.
  for (bool future_first : {true, false}) {
    on_loop([future_first]() -> Async<void> {
      Future<std::string> input;
      auto count = std::make_shared<int>(0);
      auto after = std::make_shared<bool>(false);
      auto t = spawn([](Future<std::string> f, std::shared_ptr<int> n,
                        std::shared_ptr<bool> a) -> Async<void> {
        try {
          co_await f.wait();
        } catch (const Cancelled&) {
          ++*n;
        }
        // A cancellation delivered twice would strike at this second await: the count would be 2
        // and the flag would stay false.
        try {
          co_await rt::sleep(0.002);
          *a = true;
        } catch (const Cancelled&) {
          ++*n;
        }
      }(input, count, after));
      co_await rt::sleep(0.001);
      // No co_await stands between the two cancels, so both arrive before the task can resume.
      if (future_first) {
        input.cancel();
        t.cancel();
      } else {
        t.cancel();
        input.cancel();
      }
      co_await t.join();
      EXPECT_EQ(*count, 1) << "future_first=" << future_first;
      EXPECT_TRUE(*after);
    });
  }
}

TEST(ToThread, RunsOnAWorkerAndResumesOnTheLoop) {
  on_loop([]() -> Async<void> {
    auto loop_id = std::this_thread::get_id();
    auto worker_id = co_await to_thread([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker_id, loop_id);
    // The coroutine goes on where it was: the result travels back to the loop's thread, so code
    // after a to_thread needs no lock against other loop code.
    EXPECT_EQ(std::this_thread::get_id(), loop_id);
    EXPECT_TRUE(on_loop_thread());
    bool rethrown = false;
    try {
      // The exception is thrown on the worker and has to be carried over to the awaiting coroutine
      // with its type kept.
      co_await to_thread([]() -> int { throw KeyError("k"); });
    } catch (const KeyError&) {
      rethrown = true;
    }
    EXPECT_TRUE(rethrown);
  });
}

TEST(IdleTrim, RunsTheReleasesOnceThePoolHasBeenIdle) {
  // Static because the callback is not unregistered at the end of the test: if it ran later,
  // locals would be gone. Atomic because the worker, the release and the test may use them from
  // different threads.
  static std::atomic<int> released{0};
  static std::atomic<bool> job_running{false};
  static std::atomic<bool> released_during_job{false};
  release_when_idle([] {
    if (job_running) released_during_job = true;
    ++released;
  });
  on_loop([]() -> Async<void> {
    // Releases may have run already, so the test looks for a rise above this count and not for a
    // fixed number.
    const int before = released.load();
    co_await to_thread([] {
      job_running = true;
      // Longer than the one-second idle time, so a trim that ignored running jobs would come in
      // the middle of this one and set released_during_job.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      job_running = false;
    });
    // The trim comes a second after the last job; ten times that before giving up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (released.load() == before && std::chrono::steady_clock::now() < deadline)
      co_await sleep(0.05);
    EXPECT_GT(released.load(), before);
  });
  EXPECT_FALSE(released_during_job.load());
}

namespace {
// Reads the kernel's count from the "Threads:" line. That label is 8 characters long, so substr(8)
// leaves a tab and the number, and stoi skips the tab. Gives -1 when there is no such line.
int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}
}  // namespace

// Idle workers leave (their caches of freed blocks go with them), and the pool makes new ones
// for the next jobs, however many come at once.
TEST(Workers, LeaveWhenIdleAndComeBackForTheNextJobs) {
  // Taken before the jobs start, and it includes whatever threads earlier tests left, so the later
  // checks are relative to it.
  const int alone = thread_count();
  on_loop([alone]() -> Async<void> {
    std::vector<Async<int>> jobs;
    for (int i = 0; i < 4; ++i)
      jobs.push_back(to_thread([i] {
        // Keeps each job busy long enough for the four to overlap, which calls for several
        // workers.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return i;
      }));
    // gather returns results by position in the input, whichever job ended first.
    EXPECT_EQ(co_await gather(std::move(jobs)), (std::vector<int>{0, 1, 2, 3}));
    // They leave a second after their last job; ten times that before giving up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The count that ended the wait is the one judged: the trim that follows the workers' leaving
    // may start a short-lived thread of its own just after.
    int count = thread_count();
    while (count > alone + 1 && std::chrono::steady_clock::now() < deadline) {
      co_await sleep(0.05);
      count = thread_count();
    }
    EXPECT_LE(count, alone + 1);  // the one that trims may still be ending
    std::vector<Async<int>> again;
    // Twice as many jobs as before, posted after the workers have left: a pool that did not start
    // new ones would leave this gather waiting.
    for (int i = 0; i < 8; ++i) again.push_back(to_thread([i] { return i * i; }));
    EXPECT_EQ(co_await gather(std::move(again)), (std::vector<int>{0, 1, 4, 9, 16, 25, 36, 49}));
  });
}

TEST(ToThread, CancelReturnsAtOnceWhileTheJobRunsToItsEnd) {
  // The job holds until the test lets it go, so "at once" means "while the job still runs",
  // however slow the machine.
  auto job_done = std::make_shared<std::atomic<bool>>(false);
  // Shared ownership, because a cancelled coroutine's frame may go while the job still runs; the
  // job holds its own copies of both pointers.
  auto release = std::make_shared<std::atomic<bool>>(false);
  on_loop([job_done, release]() -> Async<void> {
    auto t = spawn([](std::shared_ptr<std::atomic<bool>> d,
                      std::shared_ptr<std::atomic<bool>> go) -> Async<int> {
      co_return co_await to_thread([d, go] {
        // 60000 steps of 1 ms bound the job to about a minute if the test never sets the flag.
        for (int i = 0; i < 60000 && !*go; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        *d = true;
        return 5;
      });
    }(job_done, release));
    co_await rt::sleep(0.01);
    t.cancel();
    bool cancelled = false;
    try {
      co_await t.join();
    } catch (const Cancelled&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    // The join has returned although the job is still held, so the cancel did not wait for the
    // worker.
    EXPECT_FALSE(job_done->load());
    *release = true;
    // Let the job end so nothing outlives the test.
    for (int i = 0; i < 6000 && !job_done->load(); ++i) co_await rt::sleep(0.01);
    // The job reached its last steps even though its awaiter was cancelled: cancelling gives up
    // the result, not the work.
    EXPECT_TRUE(job_done->load());
  });
}

// A worker blocked for good (a read of a pipe whose writer this process holds, as a FIFO without
// a writer blocks its open) must not hold the end of the process. The test runs itself again as
// the child: the child blocks a worker, returns from main, and must be gone well within the wait.
TEST(ToThread, ProcessEndsWhileAWorkerIsBlocked) {
  // This variable tells the two roles apart. Set, the process is the child and blocks a worker;
  // unset, it is the parent that starts the child and watches it.
  constexpr const char* CHILD = "VELKOR_BLOCKED_WORKER_CHILD";
  if (std::getenv(CHILD) != nullptr) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::atomic<bool> started{false};
    // The descriptor is copied, as the worker uses it after this function has returned. The flag
    // may be a reference: the worker writes it once, and the loop below does not let the function
    // go before that.
    detail::post_to_workers([&started, fd = fds[0]] {
      started = true;
      char byte = 0;
      (void)::read(fd, &byte, 1);  // nobody ever writes
    });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;  // main returns; the worker is still in read()
  }
  const std::string filter = "--gtest_filter=ToThread.ProcessEndsWhileAWorkerIsBlocked";
  // The filter keeps the child to this one test; /proc/self/exe is the running test program,
  // wherever it was built.
  char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
  // Set just for the spawn, which hands the environment on, and removed right after it, so that
  // this process does not take itself for the child later.
  ASSERT_EQ(::setenv(CHILD, "1", 1), 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ);
  ::unsetenv(CHILD);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  pid_t reaped = 0;
  // WNOHANG gives 0 while the child runs, so this polls for up to 3000 times 10 ms, about half a
  // minute.
  for (int i = 0; i < 3000 && reaped == 0; ++i) {
    reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child must be killed and reaped before FAIL(), which returns from the test at once.
  if (reaped == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the process did not end while a worker was blocked";
  }
  // A failed waitpid() also ends the loop, with -1, and is caught here.
  ASSERT_EQ(reaped, pid);
  // A crash while the process shuts down would be a death by signal, and that does not count as
  // ending.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Queue, JoinWaitsForTaskDoneAndShutdownEndsWaits) {
  on_loop([]() -> Async<void> {
    auto q = std::make_shared<Queue<int>>();
    auto seen = std::make_shared<std::vector<int>>();
    auto consumer = spawn(
        [](std::shared_ptr<Queue<int>> q, std::shared_ptr<std::vector<int>> seen) -> Async<void> {
          // Has no end of its own: the Cancelled thrown out of get() is what finishes this task.
          for (;;) {
            int v = co_await q->get();
            // Puts time between taking an item and marking it done, so a join() that waited merely
            // for an empty queue would return before the last value is in seen.
            co_await rt::sleep(0.001);
            seen->push_back(v);
            q->task_done();
          }
        }(q, seen));
    for (int i = 0; i < 5; ++i) q->put_nowait(i);
    co_await q->join();
    EXPECT_EQ(*seen, (std::vector<int>{0, 1, 2, 3, 4}));
    consumer.cancel();
    // Lets the consumer end first; still waiting in get(), it could take the 9 that is put next.
    co_await rt::sleep(0.001);

    // A consumer that ended leaves items unfinished; shutdown releases the joiner.
    q->put_nowait(9);
    auto joiner =
        spawn([](std::shared_ptr<Queue<int>> q) -> Async<void> { co_await q->join(); }(q));
    co_await rt::sleep(0.002);
    // The 9 has nobody to mark it done, so only the shutdown can release the joiner.
    EXPECT_FALSE(joiner.done());
    q->shutdown();
    co_await joiner.join();
    bool shut = false;
    try {
      // Two gets, as the 9 is still in the queue: the first may hand it out or throw already, but
      // by the second the shutdown must show.
      co_await q->get();
      co_await q->get();
    } catch (const QueueShutDown&) {
      shut = true;
    }
    EXPECT_TRUE(shut);
    // Nothing was put into this queue, so there is no unfinished item for the mark to count
    // against.
    EXPECT_THROW(Queue<int>().task_done(), ValueError);
  });
}

TEST(Semaphore, ServesWaitersInOrderAndBoundsConcurrency) {
  on_loop([]() -> Async<void> {
    auto sem = std::make_shared<Semaphore>(2);
    auto order = std::make_shared<std::vector<int>>();
    auto active = std::make_shared<int>(0);
    auto peak = std::make_shared<int>(0);
    std::vector<Async<void>> jobs;
    for (int i = 0; i < 6; ++i) {
      // Everything the job uses is a parameter, because the lambda object is gone before the job
      // has run to its end.
      jobs.push_back([](int i, std::shared_ptr<Semaphore> s, std::shared_ptr<std::vector<int>> o,
                        std::shared_ptr<int> a, std::shared_ptr<int> p) -> Async<void> {
        // The hold gives its permit back when it goes out of scope at the end of the job; there is
        // no release() call here.
        auto hold = co_await SemaphoreHold::acquire(*s);
        o->push_back(i);
        *p = std::max(*p, ++*a);
        // Keeps the permit over several turns, so that the others have to queue. The plain ints
        // need no lock, as all the jobs run on the loop's thread.
        co_await rt::sleep(0.002);
        --*a;
      }(i, sem, order, active, peak));
    }
    co_await gather(std::move(jobs));
    EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Checks both sides: 3 would mean the bound was broken, 1 that the jobs ran one after another.
    EXPECT_EQ(*peak, 2);
    EXPECT_EQ(sem->value(), 2u);
  });
}

TEST(Semaphore, CancelledWaiterDoesNotLoseAPermit) {
  on_loop([]() -> Async<void> {
    auto sem = std::make_shared<Semaphore>(1);
    // Takes the only permit, which forces the waiter below to queue.
    co_await sem->acquire();
    auto waiter =
        spawn([](std::shared_ptr<Semaphore> s) -> Async<void> { co_await s->acquire(); }(sem));
    co_await rt::sleep(0.001);
    waiter.cancel();
    co_await rt::sleep(0.001);
    sem->release();
    // With the value at 0, the release must raise it to 1; a permit handed to the cancelled waiter
    // would leave it at 0.
    EXPECT_EQ(sem->value(), 1u);
  });
}

// Two waiters block on one primitive; `wake` frees one of them and the first is cancelled in the
// same turn, before it resumes. The first must end in Cancelled and pass the wake on, so the
// second finishes.
struct PassOnCase {
  const char* name;
  // Called twice for each case, and each call must give an independent wait on the same primitive.
  std::function<Async<void>()> wait;
  std::function<void()> wake;
  std::function<void()> check;  // after the second waiter finished
};

// A coroutine that takes a reference is fine here only because the caller awaits it at once, while
// its list of cases stays alive.
Async<void> expect_wake_passed_on(const PassOnCase& c) {
  auto first = spawn(c.wait());
  // Puts the first waiter in the queue ahead of the second, so that it is the first one the wake
  // falls to.
  co_await rt::sleep(0.001);
  auto second = spawn(c.wait());
  co_await rt::sleep(0.001);
  EXPECT_FALSE(first.done() || second.done()) << c.name;
  // The cancel must follow without a co_await: the first waiter is then already chosen for the
  // wake but has not resumed, and that is the moment under test.
  c.wake();
  first.cancel();
  bool first_cancelled = false;
  try {
    co_await first.join();
  } catch (const Cancelled&) {
    first_cancelled = true;
  }
  EXPECT_TRUE(first_cancelled) << c.name;
  bool second_done = true;
  try {
    // The limit of 5 seconds turns a lost wake into a failed check; a plain join would hang.
    co_await wait_for(second.join(), 5);
  } catch (const TimeoutError&) {
    second_done = false;
  }
  EXPECT_TRUE(second_done) << c.name << ": the wake was lost with the cancelled waiter";
  // The checks describe what the second waiter leaves behind, so they make no sense when it never
  // finished.
  if (second_done) c.check();
}

TEST(Sync, ACancelledWokenWaiterPassesTheWakeOn) {
  on_loop([]() -> Async<void> {
    auto getq = std::make_shared<Queue<int>>();
    // Room for one item, filled on the next line, so that both putters have to wait.
    auto putq = std::make_shared<Queue<int>>(1);
    putq->put_nowait(1);
    auto sem = std::make_shared<Semaphore>(0);
    auto event = std::make_shared<Event>();
    const std::vector<PassOnCase> cases{
        {"queue getter",
         [getq]() -> Async<void> {
           // The outer lambda is no coroutine; it passes its pointer to an inner one as a
           // parameter, so the frame owns the queue by itself.
           return [](std::shared_ptr<Queue<int>> q) -> Async<void> { co_await q->get(); }(getq);
         },
         [getq] { getq->put_nowait(7); }, [getq] { EXPECT_TRUE(getq->empty()); }},
        {"queue putter",
         [putq]() -> Async<void> {
           return [](std::shared_ptr<Queue<int>> q) -> Async<void> { co_await q->put(7); }(putq);
         },
         [putq] { EXPECT_EQ(putq->get_nowait(), 1); },
         [putq] {
           // Taking the 1 out made room for a single put. One item in the queue, the 7, shows that
           // the second putter got the room; the first one's put is still not carried out.
           EXPECT_EQ(putq->size(), 1u);
           EXPECT_EQ(putq->get_nowait(), 7);
         }},
        {"semaphore acquirer",
         [sem]() -> Async<void> {
           return [](std::shared_ptr<Semaphore> s) -> Async<void> { co_await s->acquire(); }(sem);
         },
         [sem] { sem->release(); },
         [sem] {
           // The cancelled one kept no permit: one release gives exactly one back.
           EXPECT_EQ(sem->value(), 0u);
           // The wake's permit is held by the second waiter, which does not return it, so the
           // value goes from 0 to 1 here.
           sem->release();
           EXPECT_EQ(sem->value(), 1u);
         }},
        {"event waiter",
         [event]() -> Async<void> {
           return [](std::shared_ptr<Event> e) -> Async<void> { co_await e->wait(); }(event);
         },
         [event] { event->set(); }, [event] { EXPECT_TRUE(event->is_set()); }},
    };
    for (const auto& c : cases) co_await expect_wake_passed_on(c);
  });
}

TEST(Sync, ACancelledTaskTakesNoFreePermit) {
  // A task whose cancellation is still pending (its future was completed before the cancel
  // reached it) must not take a free permit on its way out.
  on_loop([]() -> Async<void> {
    // One permit is free, so acquire() would have no need to wait; a pending cancellation must
    // still stop it.
    auto sem = std::make_shared<Semaphore>(1);
    Future<void> ready;
    auto task = spawn([](Future<void> f, std::shared_ptr<Semaphore> s) -> Async<void> {
      co_await f.wait();
      co_await s->acquire();
      s->release();
    }(ready, sem));
    co_await rt::sleep(0.001);
    // Completing the future and cancelling the task happen in one turn, so the task resumes with
    // both a result and a cancellation waiting.
    ready.set_result();
    task.cancel();
    EXPECT_THROW(co_await task.join(), Cancelled);
    // A permit taken on the way out would leave 0, because the Cancelled would skip the release().
    EXPECT_EQ(sem->value(), 1u);
  });
}

TEST(Sync, EventSetThenClearedStillWakesItsWaiters) {
  on_loop([]() -> Async<void> {
    auto event = std::make_shared<Event>();
    auto waiter = spawn([](std::shared_ptr<Event> e) -> Async<void> { co_await e->wait(); }(event));
    co_await rt::sleep(0.001);
    // Set and cleared before the waiter gets a turn: one that looked at the flag again on resuming
    // would find it false and go back to waiting.
    event->set();
    event->clear();
    bool woke = true;
    try {
      co_await wait_for(waiter.join(), 5);
    } catch (const TimeoutError&) {
      woke = false;
    }
    EXPECT_TRUE(woke)
        << "a set() while waiting must end the wait even if cleared before it resumes";
  });
}

TEST(WaitFor, TimesOutCancelsTheInnerAndPassesResults) {
  on_loop([]() -> Async<void> {
    EXPECT_EQ(co_await wait_for([]() -> Async<int> { co_return 3; }(), 1), 3);
    auto inner_cancelled = std::make_shared<bool>(false);
    bool timed_out = false;
    try {
      co_await wait_for(
          [](std::shared_ptr<bool> c) -> Async<void> {
            try {
              co_await rt::sleep(10);
            } catch (const Cancelled&) {
              *c = true;
              // Thrown on, so that the inner coroutine ends as cancelled and not as if it had
              // finished normally.
              throw;
            }
          }(inner_cancelled),
          0.01);
    } catch (const TimeoutError&) {
      timed_out = true;
    }
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(*inner_cancelled);
    bool inner_error = false;
    try {
      // The inner error comes after one turn, far inside the limit of 5 seconds, and must keep its
      // type instead of becoming a time-out.
      co_await wait_for(
          []() -> Async<void> {
            co_await rt::sleep(0);
            throw RuntimeError("inner");
          }(),
          5);
    } catch (const RuntimeError&) {
      inner_error = true;
    }
    EXPECT_TRUE(inner_error) << "an inner error comes at once, not after the time-out";
    // A negative limit is refused as a bad argument, even around a wait that would end at once.
    EXPECT_THROW(co_await wait_for(rt::sleep(0), -1), ValueError);
  });
}

TEST(Combinators, FirstFinishedAndGather) {
  on_loop([]() -> Async<void> {
    std::vector<Task<int>> tasks;
    for (double d : {0.05, 0.005, 0.03}) {
      tasks.push_back(spawn([](double d) -> Async<int> {
        co_await rt::sleep(d);
        co_return static_cast<int>(d * 1000);
      }(d)));
    }
    // The result is an index into tasks: 0.005 is the shortest sleep and stands at position 1.
    EXPECT_EQ(co_await first_finished(tasks), 1u);
    // The other two are still asleep; for the finished one cancel() has no effect.
    for (auto& t : tasks) t.cancel();

    std::vector<Async<int>> aws;
    for (int i = 0; i < 4; ++i) {
      aws.push_back([](int i) -> Async<int> {
        // The sleeps run from 4 ms for i = 0 down to 1 ms for i = 3, so the jobs tend to finish in
        // reverse, yet the squares must come in input order.
        co_await rt::sleep(0.001 * (4 - i));
        co_return i* i;
      }(i));
    }
    auto squares = co_await gather(std::move(aws));
    EXPECT_EQ(squares, (std::vector<int>{0, 1, 4, 9}));
  });
}

TEST(BackgroundTask, LogsAnExceptionNobodyAwaited) {
  // Set up before the loop runs, so that it is in place when the task fails.
  velkor::testing::LogCapture log;
  on_loop([]() -> Async<void> {
    background_task(
        []() -> Async<void> {
          // Makes the task fail on a later turn, when the code that started it is long past and
          // nobody holds a handle to join.
          co_await rt::sleep(0);
          throw ValueError("lost?");
        }(),
        "worker");
    co_await rt::sleep(0.005);
  });
  auto out = log.text();
  EXPECT_NE(out.find("[ERROR] Task exception was never retrieved in task worker"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ValueError: lost?"), std::string::npos) << out;
}

TEST(PostToLoop, RunsFromAnyThreadOnTheLoop) {
  on_loop([]() -> Async<void> {
    Future<bool> f;
    // The inner lambda runs on the loop and records where it is; both are mutable because
    // set_result() changes the copy of f they hold.
    std::thread th(
        [f]() mutable { post_to_loop([f]() mutable { f.set_result(on_loop_thread()); }); });
    EXPECT_TRUE(co_await f.wait());
    // A std::thread destroyed unjoined ends the program. The wait is short: the thread has nothing
    // to do but post.
    th.join();
  });
}

TEST(Errors, KindsMessagesAndCauseChains) {
  struct Case {
    int err;
    const char* path;
    const char* kind;
    const char* text;
  };
  // The errno picks the kind, and a path that contains a single quote is put in double quotes, as
  // the third row shows.
  for (const auto& c : std::vector<Case>{
           {ENOENT, "x", "FileNotFoundError", "[Errno 2] No such file or directory: 'x'"},
           {EACCES, "/etc/shadow", "PermissionError",
            "[Errno 13] Permission denied: '/etc/shadow'"},
           {EISDIR, "it's", "IsADirectoryError", "[Errno 21] Is a directory: \"it's\""},
           {EEXIST, "d", "FileExistsError", "[Errno 17] File exists: 'd'"},
       }) {
    FileError e(c.err, c.path);
    EXPECT_STREQ(e.kind(), c.kind);
    EXPECT_STREQ(e.what(), c.text);
    EXPECT_EQ(e.errnum(), c.err);
  }
  RuntimeError outer("outer");
  outer.set_cause(std::make_exception_ptr(KeyError("inner")));
  auto chain = describe_chain(std::make_exception_ptr(outer));
  // The cause stands before the error it led to. A missing KeyError would give npos, the largest
  // value, and fail this check too.
  EXPECT_LT(chain.find("KeyError: inner"), chain.find("RuntimeError: outer"));
  EXPECT_NE(chain.find("direct cause"), std::string::npos);
  EXPECT_EQ(describe(std::make_exception_ptr(Cancelled{})), "CancelledError");
  static_assert(std::is_base_of_v<std::exception, HttpStatusError>);
  static_assert(std::is_base_of_v<Error, RequestError>);
}

TEST(Errors, WithCauseKeepsTheKind) {
  bool caught = false;
  try {
    // with_cause() must return the type it was given. An error cut down to its base would land in
    // the empty handler for Error, which leaves caught false.
    throw with_cause(TimeoutError("slow"), std::make_exception_ptr(KeyError("inner")));
  } catch (const TimeoutError& e) {
    caught = true;
    EXPECT_STREQ(e.kind(), "TimeoutError");
    EXPECT_EQ(describe(e.cause()), "KeyError: inner");
  } catch (const Error&) {
  }
  EXPECT_TRUE(caught) << "the cause must not slice the error to its base";
  const FileError f = with_cause(FileError(ENOENT, "x"), std::make_exception_ptr(KeyError("k")));
  EXPECT_EQ(f.errnum(), ENOENT);
}

TEST(ParallelFor, EveryIndexOnceAndTheFirstErrorRethrown) {
  EXPECT_GE(usable_cpus(), 1u);
  // Built by size, since atomics can be neither copied nor moved; each one starts at 0.
  std::vector<std::atomic<int>> hits(5000);
  parallel_for(hits.size(), 8, [&](std::size_t i) { ++hits[i]; });
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
  // With a count of 0 the function must not be called at all.
  parallel_for(0, 8, [](std::size_t) { FAIL(); });
  // Index 10 may run on another thread than the caller's, but its ValueError has to come out of
  // this call.
  EXPECT_THROW(parallel_for(1000, 4,
                            [](std::size_t i) {
                              if (i == 10) throw ValueError("boom");
                            }),
               ValueError);
}

TEST(ParallelFor, NestedFanOutsOnThePoolDoNotDeadlock) {
  // More concurrent callers than pool threads, each fanning out again.
  std::atomic<int> total{0};
  // This lambda object is a temporary that lives to the end of the full statement, so its
  // references hold for the whole run of the loop.
  run_until_complete([&]() -> Async<void> {
    std::vector<Async<void>> calls;
    for (int c = 0; c < 64; ++c)
      calls.push_back(to_thread([&] { parallel_for(200, 64, [&](std::size_t) { ++total; }); }));
    // 64 callers may take every pool thread while their inner loops want more. Should they wait
    // for each other, the limit makes it an error instead of a hang.
    co_await wait_for(gather(std::move(calls)), 600.0);
  }());
  EXPECT_EQ(total.load(), 64 * 200);
}

TEST(Errors, ErrorTextOfAnyException) {
  EXPECT_EQ(error_text(KeyError("no such key")), "no such key");
  EXPECT_EQ(error_text(std::runtime_error("plain")), "plain");
  struct Case {
    std::exception_ptr error;
    const char* text;
  };
  // What is not a std::exception gets a fixed text, and a null pointer gives an empty one, so
  // callers can pass an exception_ptr without testing it.
  for (const auto& c : std::vector<Case>{
           {std::make_exception_ptr(FileError(ENOENT, "x")),
            "[Errno 2] No such file or directory: 'x'"},
           {std::make_exception_ptr(std::logic_error("logic")), "logic"},
           {std::make_exception_ptr(Cancelled{}), "cancelled"},
           {std::make_exception_ptr(42), "unknown error"},
           {nullptr, ""},
       })
    EXPECT_EQ(error_text(c.error), c.text);
}

TEST(LoopThread, CheckPassesOnTheLoopAndBeforeIt) {
  assert_on_loop_thread();  // set-up before the loop runs, on the thread that will run it
  on_loop([]() -> Async<void> {
    assert_on_loop_thread();
    // A worker's job that posts back is on the loop again when it runs.
    co_await to_thread([] { post_to_loop([] { assert_on_loop_thread(); }); });
  });
}

TEST(LoopThreadDeathTest, CallOffTheLoopAborts) {
  // In this style the child starts the test program afresh instead of going on from a bare fork,
  // which matters because earlier tests may have left worker threads behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two ways to be off the loop: a thread made by hand here, and one of the pool's workers below,
  // which runs while the loop is active.
  EXPECT_DEATH(
      { std::thread([] { assert_on_loop_thread(); }).join(); },
      "called off the event loop's thread");
  EXPECT_DEATH(
      { run_until_complete(to_thread([] { assert_on_loop_thread(); })); },
      "called off the event loop's thread");
}
