// Runs the summaries writer on its own loop and kills itself with SIGKILL at the point given:
//   writer_kill_child <db path> <events> <point>
// point "opened": right after the open; "mid": once about half of the events are queued and a
// transaction has committed;
// "stop": after every event is written and the stop event is queued.

#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "velkor/codebase/summarise_codebase.hpp"

namespace rt = velkor::platform::runtime;
namespace sc = velkor::summarise_codebase;
using Json = nlohmann::ordered_json;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string path = argv[1];
  const int events = std::atoi(argv[2]);
  const std::string point = argv[3];
  rt::run_until_complete([&]() -> rt::Async<void> {
    sc::detail::EventQueue queue;
    rt::Event opened;
    sc::detail::WriterLedger ledger;
    auto writer =
        rt::spawn(sc::detail::db_writer(queue, path, {.opened = &opened, .ledger = &ledger}));
    co_await opened.wait();
    if (point == "opened") std::raise(SIGKILL);
    for (int i = 0; i < events; ++i) {
      const std::string key = "f" + std::to_string(i) + ".py";
      queue.put_nowait(
          Json{{"type", "update"},
               {"rel_path", key},
               {"entry",
                {{"checksum", std::string(64, 'a')},
                 {"data",
                  {{"summary", std::string(2000, 's')}, {"filepath", key}, {"num_lines", i}}}}}});
      // Let the writer take some in between, so several transactions commit.
      if (i % 100 == 99) co_await rt::sleep(0.01);
      if (point == "mid" && i == events / 2) {
        // After a commit, however slow the machine, so the store has entries to keep (or, if
        // none comes within 60 s, at once).
        for (int wait = 0; ledger.stored.empty() && wait < 6000; ++wait) co_await rt::sleep(0.01);
        std::raise(SIGKILL);
      }
    }
    queue.put_nowait(Json{{"type", "stop"}});
    if (point == "stop") std::raise(SIGKILL);
    co_await writer.join();
  }());
  return 0;
}
