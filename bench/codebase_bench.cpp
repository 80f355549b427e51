// Codebase knowledge at scale: the scan of a generated 50,000-file tree (and /usr/include), the
// peak memory of scans of files too large to count, the count of long runs of one byte, the
// content types' text-or-not verdicts against libmagic alone on both trees, the listing of that
// tree with 50,000 summaries, the summaries writer, the loader, the selection and the job's own
// overhead with an instant model.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/store/store.hpp"
#include "platform/tokens/tokens.hpp"
#include "support/bench_timing.hpp"
#include "support/bench_tree.hpp"
#include "support/fake_app.hpp"
#include "support/program_main.hpp"
#include "support/temp_project.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/codebase/render_codebase.hpp"
#include "velkor/codebase/scan_codebase.hpp"
#include "velkor/codebase/summarise_codebase.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/codebase_tree.hpp"
#include "velkor/utils/path_patterns.hpp"
#include "velkor/utils/summaries.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = velkor::platform::runtime;
namespace sc = velkor::summarise_codebase;
using Json = nlohmann::ordered_json;
using velkor::env::SummariesMap;
using velkor::env::SummaryEntry;

// A smoke run uses a hundredth of the tree.
const int FILES = velkor::testing::bench_size(50000, 500);
// Both sizes keep 20 files to a folder: 50,000 over 2,500 in a full run, 500 over 25 in a smoke
// run, so the shape of the tree stays the same.
const int FOLDERS = velkor::testing::bench_size(2500, 25);

// The tree is made on the first call and shared by the benchmarks that ask for it, so a run
// filtered to others does not pay for it. The first call should come before a timed loop, as it
// does in the callers here.
velkor::testing::BenchTree& bench_tree() {
  static velkor::testing::BenchTree tree(FILES, FOLDERS);
  return tree;
}

// Scans `root` with default-constructed patterns and hands back a shared tree. A scan that gives
// no node becomes an empty one, so callers can use the pointer without a test.
velkor::env::CodebaseTree scan_of(const fs::path& root) {
  auto node = velkor::scan_codebase::detail::scan_tree(root, root, velkor::utils::PathPatterns());
  return std::make_shared<velkor::env::CodebaseNode>(node ? std::move(*node)
                                                          : velkor::env::CodebaseNode{});
}

// Copies the figures of the last scan into the counters. They describe one scan, not the sum of
// the iterations, so nothing else may scan between the measured loop and this call.
void report_split(benchmark::State& state) {
  const auto s = velkor::scan_codebase::detail::last_scan_stats();
  state.counters["files"] = static_cast<double>(s.files);
  state.counters["walk_s"] = s.walk_seconds;
  state.counters["read_s_cpu"] = s.read_seconds;
  state.counters["hash_s_cpu"] = s.hash_seconds;
  state.counters["type_s_cpu"] = s.type_seconds;
  state.counters["tokens_s_cpu"] = s.token_seconds;
  state.counters["memo_hits"] = static_cast<double>(s.memo_hits);
  state.counters["unchanged"] = static_cast<double>(s.unchanged);
  state.counters["fanout"] = static_cast<double>(s.width);
  // The size worked out from the cores: 8 of them give 12, and 28 or more give 32. The standard
  // lets hardware_concurrency return 0 when it does not know, which gives 4.
  state.counters["pool"] =
      static_cast<double>(std::min(32u, std::thread::hardware_concurrency() + 4));
}

// Silences the log and counts one short text, so that whatever the token counter sets up on first
// use is paid before the timed loop and not by its first iteration.
void warm_up() {
  velkor::platform::runtime::logging::set_off();
  (void)velkor::ai::llm::count_tokens("warm the ranks");
}

// Times scans of `root` in one of two states. With `warm`, one untimed scan fills the memo and the
// iterations reuse it. Without, the memo is emptied before each iteration, so files are worked
// through again.
void scan_bench(benchmark::State& state, const fs::path& root, bool warm) {
  warm_up();
  if (warm) {
    // The tree was just made: its files' stat data is kept only by a scan outside the racy
    // window, as a project's files are.
    std::this_thread::sleep_for(velkor::scan_codebase::detail::RACY_WINDOW +
                                std::chrono::milliseconds(100));
    scan_of(root);
  }
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      // Each scan fills the memo again, so one clearing before the loop would leave the second and
      // third iterations measuring the warm case.
      velkor::scan_codebase::detail::clear_memo();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(scan_of(root));
  }
  report_split(state);
}

// First here means an empty memo, not a cold disk: the scan before the loop brings the files into
// the page cache, so the figure leaves out the speed of the disk.
void BM_ScanFirst(benchmark::State& state) {
  auto& t = bench_tree();
  // Decimal megabytes: 250,000,000 bytes show as 250.
  state.counters["MB"] = static_cast<double>(t.bytes) / 1e6;
  scan_of(t.root);  // page cache warm
  scan_bench(state, t.root, false);
}
void BM_ScanWarm(benchmark::State& state) {
  scan_bench(state, bench_tree().root, true);
}

// Adds up the sizes of the regular files below `root`. Errors go to `ec` and are not thrown, and a
// root that cannot be opened gives the end iterator at once, so the answer is 0.
std::size_t folder_bytes(const fs::path& root) {
  std::size_t out = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) out += it->file_size(ec);
  return out;
}

// The system's headers; a smoke run takes one folder of them, as the sanitizers make the whole
// tree take minutes.
std::string usr_include() {
  return velkor::testing::bench_size<std::string>("/usr/include", "/usr/include/linux");
}

void BM_ScanUsrIncludeFirst(benchmark::State& state) {
  const std::string root = usr_include();
  // A machine without these headers reports the benchmark as skipped with the missing path, and
  // the rest of the run goes on.
  if (!fs::exists(root)) return state.SkipWithError(("no " + root).c_str());
  state.counters["MB"] = static_cast<double>(folder_bytes(root)) / 1e6;
  // Untimed, for the page cache; scan_bench clears the memo that this scan leaves behind.
  scan_of(root);
  scan_bench(state, root, false);
}
void BM_ScanUsrIncludeWarm(benchmark::State& state) {
  const std::string root = usr_include();
  if (!fs::exists(root)) return state.SkipWithError(("no " + root).c_str());
  scan_bench(state, root, true);
}

// ---- files too large to count ----

// A project of the three files that once took 6.2 GiB to scan: 2 GiB and 64 MiB of NUL bytes
// (sparse, as the same bytes), and a 20 MiB single line; and one holding a file of NUL bytes
// just at the counted-size limit, the worst a counted file can be (one piece).
struct HugeFiles {
  // The three projects are folders below `root`, so removing `root` removes them all. `nul_bytes`
  // keeps the size really written, which a smoke run lowers, for the counter to report.
  fs::path root, empty, huge, at_limit;
  std::size_t nul_bytes = 0;
  HugeFiles() {
    // mkdtemp writes the chosen name over the six X's in place, so it needs a string it can
    // change, and `root` can only be taken from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "velkor-bench-huge-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    empty = root / "empty";
    huge = root / "huge";
    at_limit = root / "at-limit";
    for (const auto& d : {empty, huge, at_limit}) fs::create_directories(d);
    std::ofstream(huge / "sparse.bin").close();
    // The 2 is given a wide unsigned type before the shift, as 2 << 30 is 2,147,483,648, one more
    // than a 32-bit int can hold. Growing the file this way writes no data.
    fs::resize_file(huge / "sparse.bin", std::uintmax_t{2} << 30);
    std::ofstream(huge / "nul.bin").close();
    fs::resize_file(huge / "nul.bin", std::uintmax_t{64} << 20);
    std::string line;
    // Appends words numbered by the length so far: word0 at 0, word6 at 6, word12 at 12, word19 at
    // 19. No newline is ever added. A word has at most 7 characters with its space, so the line
    // passes 20 MiB by 6 at most.
    while (line.size() < (std::size_t{20} << 20))
      line += "word" + std::to_string(line.size() % 97) + " ";
    std::ofstream(huge / "line.txt", std::ios::binary) << line;
    // A smoke run keeps it small: sanitizers make the one long merge slow.
    nul_bytes =
        velkor::testing::bench_size<std::size_t>(velkor::env::MAX_COUNTED_FILE_BYTES(), 256 << 10);
    // These bytes are really written, unlike the two sparse files, and in a full run their number
    // is the limit itself.
    std::ofstream(at_limit / "nul.bin", std::ios::binary) << std::string(nul_bytes, '\0');
  }
  ~HugeFiles() {
    // With an error code, a failed removal is ignored; an exception leaving a destructor would end
    // the program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The peak resident size is a high-water mark of the whole process, so it is reset before each of
// the three scans. The scan of an empty folder gives what the process holds anyway, and the other
// two are reported as the excess over it: a peak of 212 MiB against 180 gives 32.
void BM_ScanHugeFiles(benchmark::State& state) {
  warm_up();
  // Static, so the files are made once, even if the library calls this function again, and are
  // removed at exit.
  static HugeFiles files;
  double empty = 0, huge = 0, at_limit = 0;
  for (auto _ : state) {
    // Without a reset the peak would still hold the memory of earlier benchmarks, so the figures
    // would mean nothing and the benchmark is skipped.
    if (!velkor::testing::reset_peak())
      return state.SkipWithError("cannot reset the peak resident size");
    scan_of(files.empty);
    empty = velkor::testing::peak_mib();
    velkor::testing::reset_peak();
    scan_of(files.huge);
    huge = velkor::testing::peak_mib();
    velkor::testing::reset_peak();
    scan_of(files.at_limit);
    at_limit = velkor::testing::peak_mib();
  }
  velkor::testing::report_nproc(state);
  state.counters["peak_MiB_empty"] = empty;
  state.counters["over_empty_MiB_huge3"] = huge - empty;
  state.counters["nul_file_MiB"] = static_cast<double>(files.nul_bytes) / (1 << 20);
  state.counters["over_empty_MiB_nul_file"] = at_limit - empty;
}

// A run of NUL bytes is one piece: the count is the merge of that piece alone. Best of the runs.
void BM_CountNulRuns(benchmark::State& state) {
  warm_up();
  // A full run counts runs of 1 MiB and 8 MiB, a smoke run 64 KiB and 512 KiB.
  const std::size_t small = velkor::testing::bench_size<std::size_t>(1 << 20, 64 << 10);
  const std::string one(small, '\0'), eight(8 * small, '\0');
  // A start far above any real time in seconds, so the first run replaces it.
  double best_one = 1e9, best_eight = 1e9;
  for (auto _ : state) {
    auto start = velkor::testing::BenchClock::now();
    benchmark::DoNotOptimize(velkor::ai::llm::count_file_bytes_tokens(one));
    best_one = std::min(best_one, velkor::testing::us_since(start) / 1e6);
    start = velkor::testing::BenchClock::now();
    benchmark::DoNotOptimize(velkor::ai::llm::count_file_bytes_tokens(eight));
    best_eight = std::min(best_eight, velkor::testing::us_since(start) / 1e6);
  }
  velkor::testing::report_nproc(state);
  state.counters["run_KiB"] = static_cast<double>(small) / 1024;
  state.counters["s_run"] = best_one;
  state.counters["s_8x_run"] = best_eight;
  // Tells how the time grows with the length: a ratio near 8 means linear growth, while quadratic
  // growth would come near 64.
  state.counters["ratio_8x"] = best_eight / best_one;
}

// Every file below `root` (links to folders not followed), the page cache warmed.
std::vector<fs::path> regular_files(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Folders that may not be opened are passed over instead of ending the walk. A link to a regular
  // file is listed too, as the test looks at the link's target.
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) out.push_back(it->path());
  return out;
}

// The type as libmagic alone decided it before the text test: its answer, else the name's.
std::string libmagic_type(const std::string& bytes, const fs::path& path) {
  // The content is asked first and the name only if libmagic has no answer. A name without a known
  // type falls back to text/plain, so there is a type for every file.
  if (auto type = velkor::platform::misc::mime_from_content(bytes)) return *type;
  return velkor::platform::misc::mime_from_name(path.filename().string()).value_or("text/plain");
}

// The text-or-not verdict of the content types against libmagic alone, over every file below
// `root`: each file whose verdict differs is printed with both types. Times the content step of
// each (on the bytes the scan hands it), per file and per text file.
void compare_verdicts(benchmark::State& state, const fs::path& root) {
  namespace misc = velkor::platform::misc;
  warm_up();
  // The files are listed and their first bytes read before the loop, so that the two timed steps
  // work on memory and not on the disk.
  const auto files = regular_files(root);
  std::vector<std::string> heads;
  heads.reserve(files.size());
  for (const auto& f : files) {
    // A file that cannot be read keeps its place with empty bytes. Skipping it would shift the
    // later entries, and heads[i] would no longer belong to files[i].
    std::string bytes;
    try {
      bytes = misc::read_regular_file(f);
    } catch (const std::exception&) {
    }
    // The smaller of the two sizes is taken because resize also grows a string: a file of 3 bytes
    // would otherwise be filled up with NUL bytes and look binary.
    bytes.resize(std::min(bytes.size(), misc::MIME_SNIFF_BYTES + 1));
    heads.push_back(std::move(bytes));
  }
  using Clock = std::chrono::steady_clock;
  double new_s = 0, magic_s = 0, new_text_s = 0;
  std::size_t differ = 0, text_files = 0;
  for (auto _ : state) {
    // The totals start again in each iteration, so the counters describe one pass over the files
    // however many passes are run.
    differ = text_files = 0;
    new_s = magic_s = new_text_s = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto t0 = Clock::now();
      // The time from t0 to t1 belongs to the content types, and that from t1 to t2 to libmagic
      // with its fallback to the name. Everything after t2 is untimed.
      const auto content = misc::content_type(heads[i]);
      const auto t1 = Clock::now();
      const std::string old_type = libmagic_type(heads[i], files[i]);
      const auto t2 = Clock::now();
      new_s += std::chrono::duration<double>(t1 - t0).count();
      magic_s += std::chrono::duration<double>(t2 - t1).count();
      if (content.kind == misc::ContentType::Kind::TEXT) {
        ++text_files;
        new_text_s += std::chrono::duration<double>(t1 - t0).count();
      }
      const std::string new_type = velkor::scan_codebase::get_mime_type(files[i]);
      // Only the verdict counts: two different types that are both text, or both not text, are no
      // difference.
      if (velkor::utils::is_text_mime(new_type) == velkor::utils::is_text_mime(old_type)) continue;
      ++differ;
      std::fprintf(stderr, "verdict differs: %s: now %s, libmagic alone %s\n", files[i].c_str(),
                   new_type.c_str(), old_type.c_str());
    }
  }
  // At least 1, so an empty tree does not divide by zero. For the averages below, 0.5 s over
  // 50,000 files is 10 microseconds each.
  const double n = static_cast<double>(std::max<std::size_t>(files.size(), 1));
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["differ"] = static_cast<double>(differ);
  state.counters["text_files"] = static_cast<double>(text_files);
  state.counters["types_us"] = new_s / n * 1e6;
  state.counters["text_us"] =
      new_text_s / static_cast<double>(std::max<std::size_t>(text_files, 1)) * 1e6;
  state.counters["libmagic_us"] = magic_s / n * 1e6;
}

void BM_VerdictsBenchTree(benchmark::State& state) {
  compare_verdicts(state, bench_tree().root);
}
void BM_VerdictsUsrInclude(benchmark::State& state) {
  const std::string root = usr_include();
  if (!fs::exists(root)) return state.SkipWithError(("no " + root).c_str());
  compare_verdicts(state, root);
}

Json summary(const std::string& path, std::size_t summary_chars) {
  return velkor::testing::bench_summary(path, summary_chars);
}

// Argument 0 renders the whole tree; argument 1 adds 50 target files, a focus pattern and an
// ignore pattern. The tree and the summaries are static, so both arguments share one costly setup.
void BM_Render(benchmark::State& state) {
  warm_up();
  auto& t = bench_tree();
  static const auto tree = scan_of(t.root);
  static const SummariesMap map = [&] {
    SummariesMap m;
    for (const auto& f : t.files)
      m.emplace(f, SummaryEntry{std::optional<std::string>("c"), summary(f, 200)});
    return m;
  }();
  std::optional<std::vector<std::string>> targets, focus, ignore;
  if (state.range(0)) {
    // Needs at least 50 files in the tree; the smoke run has 500.
    targets.emplace(t.files.begin(), t.files.begin() + 50);
    focus = std::vector<std::string>{"src/**"};
    ignore = std::vector<std::string>{"**/*.min.js"};
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(
        velkor::render_codebase::render_codebase(tree, map, targets, focus, ignore));
}

// Times the writer on 10,000 events of one kind. Each iteration has a new project and database, so
// no run starts from the rows another one left.
void write_events(benchmark::State& state, bool deletes) {
  warm_up();
  for (auto _ : state) {
    state.PauseTiming();
    velkor::testing::TempProject project;
    const std::string path = (project.root() / "kv.db").string();
    if (deletes) {
      // The keys to be deleted are put in first, under the names f0 to f9999 that the events use,
      // and in one transaction. This handle goes out of scope before the writer opens the same
      // path.
      auto db = velkor::platform::store::KvStore::open_writer(path);
      db.begin();
      for (int i = 0; i < 10000; ++i) db.put("f" + std::to_string(i), Json::object());
      db.commit();
    }
    // The entry is built once while the clock is stopped: a checksum of 64 characters and a
    // summary asked for at 2,150.
    const Json entry = {{"checksum", std::string(64, 'a')}, {"data", summary("f", 2150)}};
    state.ResumeTiming();
    rt::run_until_complete([&]() -> rt::Async<void> {
      sc::detail::EventQueue queue;
      auto writer = rt::spawn(sc::detail::db_writer(queue, path));
      // No co_await stands between the puts, so this coroutine queues the whole load without
      // giving up its turn.
      for (int i = 0; i < 10000; ++i) {
        const std::string key = "f" + std::to_string(i);
        queue.put_nowait(deletes ? Json{{"type", "delete"}, {"rel_path", key}}
                                 : Json{{"type", "update"}, {"rel_path", key}, {"entry", entry}});
      }
      // The stop event goes in last, behind the 10,000 others, as the join below waits for the
      // writer to end. The queue is local to this coroutine, so the join must also come before it
      // returns.
      queue.put_nowait(Json{{"type", "stop"}});
      co_await writer.join();
    }());
  }
}
void BM_Write10kUpdates(benchmark::State& state) {
  write_events(state, false);
}
void BM_Write10kDeletes(benchmark::State& state) {
  write_events(state, true);
}

void BM_Load10kSummaries(benchmark::State& state) {
  warm_up();
  velkor::testing::TempProject project;
  {
    // The folder has to exist before the database is opened. The loader is given no path, so the
    // database must lie where the project keeps it.
    fs::create_directories(project.root() / ".velkor");
    auto db = velkor::platform::store::KvStore::open_writer(
        (project.root() / std::string(velkor::env::CODEBASE_SUMMARIES_DB)).string());
    db.begin();
    for (int i = 0; i < 10000; ++i)
      db.put("f" + std::to_string(i),
             Json{{"checksum", std::string(64, 'a')}, {"data", summary("f", 2150)}});
    db.commit();
  }
  for (auto _ : state) benchmark::DoNotOptimize(velkor::utils::load_codebase_summaries());
}

// Measures the selection when nothing has changed. The call before the loop brings the map up to
// date, and the same map then serves the iterations.
void BM_SelectUpToDate(benchmark::State& state) {
  warm_up();
  auto& t = bench_tree();
  static const auto tree = scan_of(t.root);
  SummariesMap map;
  sc::detail::select_files(tree.get(), t.root, map);  // every checksum current
  for (auto _ : state) benchmark::DoNotOptimize(sc::detail::select_files(tree.get(), t.root, map));
}

void BM_JobOverhead10k(benchmark::State& state) {
  warm_up();
  for (auto _ : state) {
    state.PauseTiming();
    velkor::testing::TempProject project;
    auto tree = std::make_shared<velkor::env::CodebaseNode>();
    // `dir` refers to an element of the vector, so nothing more may be added to tree->children
    // while it is in use.
    auto& dir = tree->children.emplace_back();
    dir.name = "src";
    for (int i = 0; i < 10000; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      fs::create_directories(project.root() / "src");
      std::ofstream(project.root() / "src" / name, std::ios::binary) << "line " << i << "\n";
      dir.children.push_back({name, velkor::env::CodebaseNode::Kind::FILE, {}, "text/plain", 3});
    }
    velkor::testing::FakeApp app;
    app.codebase_structure = tree;
    // The model answers every batch at once, one record per file of the batch.
    sc::detail::ScopedModelCaller instant([](const velkor::ai::llm::ModelList&, std::string prompt,
                                             velkor::ai::model_call::ModelParams) {
      return velkor::testing::instant_batch_answer(std::move(prompt));
    });
    state.ResumeTiming();
    rt::run_until_complete(sc::summarise_codebase(app));
  }
}

// The scans use real time because the library's default is the CPU time of the main thread, which
// would miss work done on other threads. The fixed count keeps the library from repeating long
// runs.
BENCHMARK(BM_ScanFirst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ScanWarm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ScanUsrIncludeFirst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ScanUsrIncludeWarm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ScanHugeFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CountNulRuns)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_VerdictsBenchTree)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_VerdictsUsrInclude)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// Each Arg registers a separate run, read in the function as state.range(0).
BENCHMARK(BM_Render)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write10kUpdates)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Write10kDeletes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Load10kSummaries)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SelectUpToDate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// One iteration is enough here, as each would write 10,000 files again in its untimed part.
BENCHMARK(BM_JobOverhead10k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

VELKOR_BENCHMARK_MAIN()
