// Runs a summaries job over a project of files a group each and kills itself with SIGKILL in the
// middle of the pass, once the store holds some of its summaries:
//   job_kill_child <project root> <files>
// The files f<i>.txt (content "content <i>\n") are written first; the model answers each batch
// with the record of its one file (as the job tests' model double does).

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.hpp"
#include "platform/store/store.hpp"
#include "velkor/codebase/model_double.hpp"
#include "velkor/codebase/summarise_codebase.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/settings.hpp"

namespace fs = std::filesystem;
namespace rt = velkor::platform::runtime;
namespace sc = velkor::summarise_codebase;
using Json = nlohmann::ordered_json;

namespace {

class QuietApp : public velkor::env::App {
 public:
  using App::App;
  void print(std::string_view, std::string_view) override {}
};

// The rows the store has committed so far, as a reader sees them.
std::int64_t committed_rows(const std::string& db) {
  try {
    return velkor::platform::store::KvStore::open_reader(db).size();
  } catch (const std::exception&) {
    return 0;
  }
}

// Answers a batch with its file's record; the call numbered `kill_at` kills the process instead,
// once the store has committed a row.
rt::Async<std::vector<Json>> answer(std::string prompt, int call, int kill_at, std::string db) {
  if (call == kill_at) {
    // After a commit, however slow the machine (or, if none comes within 60 s, at once).
    for (int wait = 0; committed_rows(db) == 0 && wait < 6000; ++wait) co_await rt::sleep(0.01);
    std::raise(SIGKILL);
  }
  Json list = Json::array();
  for (const auto& path : sc::testing::batch_paths(prompt))
    list.push_back(sc::testing::summary_for(path));
  co_return std::vector<Json>{Json{{"summaries", list}}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const fs::path root = argv[1];
  const int files = std::atoi(argv[2]);
  fs::current_path(root);
  const std::string db = (root / std::string(velkor::env::CODEBASE_SUMMARIES_DB)).string();
  auto tree = std::make_shared<velkor::env::CodebaseNode>();
  for (int i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    std::ofstream(root / name, std::ios::binary) << "content " << i << "\n";
    tree->children.push_back(
        {name, velkor::env::CodebaseNode::Kind::FILE, {}, "text/plain", 20000});
  }
  QuietApp app(root);
  app.codebase_structure = tree;
  int calls = 0;
  sc::detail::ScopedModelCaller model([&calls, files, db](const velkor::ai::llm::ModelList&,
                                                          std::string prompt,
                                                          velkor::ai::model_call::ModelParams) {
    return answer(std::move(prompt), ++calls, files / 2, db);
  });
  rt::run_until_complete(sc::summarise_codebase(app));
  return 0;
}
