// velkor-backend-emulator: the emulator as a program, for e2e tests and demos.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/net/http.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "tools/backend-emulator/emulator.hpp"

namespace be = velkor::tools::backend_emulator;

namespace {

// Goes to standard error after a bad command line, and to standard output, followed by kHelp, when
// help is asked for.
const char* kUsage =
    "usage: velkor-backend-emulator [--host 127.0.0.1] [--port N] [--key-file F] [--seed F]\n"
    "                               [--env-file F] [--max-recorded N] [--verbose] [--help]\n";

// What --help adds to the usage line. The env file's names are those of client_env(); a test
// holds the two together.
const char* kHelp =
    "\n"
    "A local stand-in for velkor's backend on one loopback port: sign-in and token refresh, the\n"
    "document store, the backend functions (payments, credit codes, analytics and the three\n"
    "model proxies, which answer from scripted lanes), the product README and the package\n"
    "index. Once it serves it prints \"velkor-backend-emulator listening on\n"
    "http://127.0.0.1:<port>\"; SIGTERM or SIGINT stops it (and removes the env file).\n"
    "\n"
    "options:\n"
    "  --host H          the loopback address to listen on (127.0.0.1)\n"
    "  --port N          the port; 0 (the default) takes a free one, named in the ready line\n"
    "  --key-file F      the sealed-box key pair, made there (mode 0600) when missing; without\n"
    "                    it each run has a fresh pair\n"
    "  --seed F          a JSON seed loaded before serving (below)\n"
    "  --env-file F      writes the client settings there (mode 0600) once it listens\n"
    "  --max-recorded N  requests kept for GET /__emulator/requests (10000)\n"
    "  --verbose         one line per request on standard error\n"
    "  --help            this text\n"
    "\n"
    "The env file holds K='V' lines; `set -a; . F; set +a` puts them into a shell:\n"
    "  FIREBASE_AUTH_EMULATOR_HOST, FIRESTORE_EMULATOR_HOST   this emulator's host:port\n"
    "  VELKOR_FUNCTIONS_BASE_URL, VELKOR_SITE_URL, VELKOR_PACKAGE_INDEX_URL   its addresses\n"
    "  VELKOR_SEALED_BOX_SERVER_PUBLIC_KEY_B64   its public key\n"
    "  VELKOR_FIREBASE_API_KEY, VELKOR_FIREBASE_PROJECT_ID, VELKOR_AUTH_HEADER_NAME,\n"
    "  VELKOR_ENCRYPTED_AUTH_KEY, VELKOR_ENCRYPTION_HEADER_NAME, VELKOR_API_VERSION\n"
    "                    the client settings it accepts\n"
    "\n"
    "The seed is a JSON object; every key is optional:\n"
    "  users          [{\"email\", \"uid\", \"password\", \"refresh_token\", \"email_verified\",\n"
    "                   \"disabled\", \"id_token_expires_in\", \"billing\": {\"balance\",\n"
    "                   \"stripe_customer_id\", \"stripe_payment_method_id\"}}]   (email "
    "required)\n"
    "  credit_codes   [{\"code\", \"amount\", \"uses\"}]   matched in any letter case\n"
    "  documents      {\"<collection>/<id>\": {\"fields\": {<typed values>}}}\n"
    "  readme         the README text, or {\"body_text\", \"content_type\"}\n"
    "  package_index  {\"status\", \"body\" | \"body_text\"}\n"
    "  script         reply rules: [{\"match\": {\"route\", ...}, <action>, \"times\"}]\n"
    "  model_scripts  lanes of model answers: [{\"proxy\", \"match\", \"billing\", \"steps\",\n"
    "                   \"then\"}]; each answer's billing cost is taken off the balance\n"
    "  model_settings {\"shape_check\": \"reject\" | \"record\"}\n"
    "A seed that cannot be used is refused with the key at fault and the reason.\n"
    "\n"
    "A model lane (model_scripts, or POST /__emulator/model-scripts) answers model calls:\n"
    "  proxy    generic_proxy, openai_proxy or gemini_proxy (none: any)\n"
    "  match    what the request must fit, each member optional: model, llm_family, kind\n"
    "           (text, tools or structured), format (the reply schema's name; \"\" for none),\n"
    "           prompt_contains\n"
    "  billing  {\"input_tokens\", \"output_tokens\", \"cost\"} for every answer\n"
    "  steps    each answer takes the next step; then: \"exhausted\" (the default) or\n"
    "           \"repeat_last\"\n"
    "A step holds one of text, tool_calls ([{\"name\", \"arguments\"}], text beside them\n"
    "allowed), structured (the reply schema's fields), refusal, nothing, no_candidates,\n"
    "payload, body or body_text with status, error with status; and may add billing, times\n"
    "(0: for ever), delay_ms, id, thought, grounded, case (\"camel\").\n"
    "The formats and the fields of their structured steps:\n"
    "  Summaries      {\"summaries\": [{\"filepath\", \"summary\", \"short_summary\",\n"
    "                   \"dependencies\": [...], \"functions\": [{\"name\", \"summary\"}]}]}   "
    "/init\n"
    "  FileSummaryModel {\"summary\", \"short_summary\", \"dependencies\": [...],\n"
    "                 \"functions\": [{\"name\", \"summary\"}]}   the retry of one file that a\n"
    "                 Summaries answer left out, asked for alone (kind structured); without a\n"
    "                 lane for it each retry goes unanswered and the file stays unsummarised\n"
    "  Selections     {\"files\": [<path>]}   a goal's file selection\n"
    "  Questions      {\"questions\": [<question>]}   clarification; [] ends it\n"
    "  ClarifiedGoal  {\"clarified_goal\"}   the restatement (kind structured)\n"
    "  Proposal       {\"text\", \"files\": [<path>], \"dev_time\": <hours, a whole number>}\n"
    "  GoalDeltas     {\"deltas\": [{\"filepath\", \"deleted\", \"explanation\"}]}   after the\n"
    "                 edits, tool steps of the tools the code-writing step offers:\n"
    "                 fetch_summaries {\"filepaths\"}, view_file {\"filepath\"},\n"
    "                 save_file {\"filepath\", \"contents\"},\n"
    "                 patch_file {\"filepath\", \"old_string\", \"new_string\"},\n"
    "                 remove_file {\"filepath\"},\n"
    "                 pattern_replace {\"filepath\", \"regex_pattern\", \"replace_string\"},\n"
    "                 open_shell {\"command\", \"reason\"} (not safe_shell)\n"
    "  FailedTestList {\"tests\": [{\"test_id\", \"why_failed\"}]}   failing tests\n"
    "  FinalCommands  {\"commands\": [{\"command\", \"explanation\"}]}\n"
    "A structured step must fit its format's schema (2, not 2.5, for a whole number). In a tool\n"
    "loop a misfit is answered to the model as a bad call of final_response, and a lane that\n"
    "repeats it makes the loop give up after 100 calls, naming the last problem; elsewhere it\n"
    "fails that model's call. Either way the next model of the list is tried.\n"
    "Every model call of a goal, in its order: kind, format, the tools it offers, its answer.\n"
    "  summaries      structured, Summaries; the goal's re-summarising, at its start: one\n"
    "                 call per group of the files changed or added since they were last\n"
    "                 summarised (the /init call, FileSummaryModel retries as there); none\n"
    "                 when nothing changed; an unanswered call leaves its files unsummarised\n"
    "                 and the goal goes on\n"
    "  selection      tools, Selections; again after answered questions\n"
    "  questions      tools, Questions; a round per answer, until []\n"
    "  restatement    structured, ClarifiedGoal; after each answered round\n"
    "  proposal       tools, Proposal\n"
    "                 these three offer fetch_summaries {\"filepaths\"}, view_file\n"
    "                 {\"filepath\"} and safe_shell {\"command\"}\n"
    "  code           tools, GoalDeltas; the tools named under GoalDeltas above\n"
    "  failing tests  structured, FailedTestList; only when the test command fails\n"
    "  test repair    tools, format \"\"; one loop per failing test (prompt_contains\n"
    "                 \"fix the following test\"); tools fetch_summaries, view_file,\n"
    "                 patch_file, save_file, remove_file, pattern_replace, open_shell; a\n"
    "                 text step ends it: PASSED or DELETED, anything else leaves it failing\n"
    "  lint repair    tools, format \"\"; when the lint check still fails after the fix\n"
    "                 command (prompt_contains \"linting assistant\"); tools view_file,\n"
    "                 patch_file, pattern_replace, open_shell; a text step ends it: SUCCESS,\n"
    "                 or the files that still fail, separated by commas\n"
    "  build repair   tools, format \"\"; when the build command fails (prompt_contains\n"
    "                 \"build assistant\"); the lint repair's four tools; a text step ends it:\n"
    "                 SUCCESS, anything else leaves the build failing\n"
    "  headline       text, format \"\"; before a commit, its first line (prompt_contains\n"
    "                 \"single-line summaries\"); a text step answers; unanswered, the headline\n"
    "                 is the goal's text and nothing says so\n"
    "A repair's word is checked, not taken: after the last repair session the check runs again\n"
    "(the test command, the lint check, the build command) and that run decides, so a PASSED\n"
    "or SUCCESS that changed nothing leaves the check failed and the goal not completed.\n"
    "A call that no lane answers (none matches, or its lane is exhausted) gets status 500 with\n"
    "\"No scripted model reply for this request\"; velkor tries the next model of its list, and\n"
    "when none answered it shows \"Failed to call generic proxy: Server error '500 Internal\n"
    "Server Error' for url 'http://127.0.0.1:<port>/functions/v1_generic_proxy'\" (OpenAI and\n"
    "openai_proxy, Gemini and gemini_proxy for the other two): a goal's step ends the goal with\n"
    "\"Failed to complete goal: <that>\", a repair counts as a failed check, and the headline\n"
    "falls back as above.\n"
    "The chat's calls are kind tools and format \"\"; their tool steps call fetch_summaries\n"
    "{\"filepaths\": [<path>]}, view_file {\"filepath\"} and safe_shell {\"command\"}, and a\n"
    "text step answers. One lane:\n"
    "  {\"proxy\": \"generic_proxy\",\n"
    "   \"match\": {\"kind\": \"tools\", \"format\": \"\", \"prompt_contains\": \"hello.txt\"},\n"
    "   \"steps\": [{\"tool_calls\": [{\"name\": \"view_file\",\n"
    "                             \"arguments\": {\"filepath\": \"hello.txt\"}}]},\n"
    "             {\"text\": \"It holds a greeting.\"}]}\n"
    "\n"
    "The seed in full, the reply rules and the /__emulator/ control endpoints:\n"
    "docs/DEVELOPING.md, \"The backend emulator\".\n";

// The 2 is meant to be returned as the exit status. Bad arguments, keys and seeds end with 2; a
// failure to listen or to write the env file ends with 1.
int usage_error(const std::string& message) {
  std::cerr << "velkor-backend-emulator: " << message << "\n" << kUsage;
  return 2;
}

// Writes text to a new file with mode 0600, atomically (temporary file, fsync, rename).
void write_private(const std::string& path, const std::string& text) {
  // The temporary file lies beside the target because rename replaces a file in one step only
  // within one file system. The process id keeps two emulators writing the same path from sharing
  // it.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  // The mode is given at creation, so a new file is private from its first moment, before any
  // secret is written to it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw velkor::platform::runtime::FileError(errno, tmp);
  // A short write counts as a failure and is not continued. The fsync comes before the rename so
  // that, after a crash, the final name does not stand for contents that had not reached the disk.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // Saved at once, because close and unlink may overwrite errno before the error is thrown.
  int err = errno;
  ::close(fd);
  // When writing failed, the rename is not tried and an existing target keeps its old contents. In
  // either failure the temporary file is removed.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // With ok still true it was the rename that failed, so its errno is the one to report.
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    throw velkor::platform::runtime::FileError(err, path);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream is not bound to set errno, so ENOENT stands in when it is 0.
  if (!in) throw velkor::platform::runtime::FileError(errno ? errno : ENOENT, path);
  std::ostringstream s;
  // For an empty file this sets the fail bit on s, but str() still gives "", so an empty file
  // reads as empty text and not as an error.
  s << in.rdbuf();
  return s.str();
}

// The first run with a path makes the pair and later runs read it back, so the public key handed
// to clients stays the same across restarts.
be::KeyPair load_or_create_keys(const std::string& path) {
  // Only existence is tested. A file that is there but cannot be read goes on to read_file and
  // throws, and so is not replaced by a new pair.
  if (::access(path.c_str(), F_OK) != 0) {
    auto k = be::make_key_pair();
    be::Json j = {{"public_key_b64", k.public_key_b64}, {"secret_key_b64", k.secret_key_b64}};
    // Saved before it is returned: if the file cannot be written, the program stops instead of
    // serving with a key that the next run would not have.
    write_private(path, j.dump(2) + "\n");
    return k;
  }
  // Broken JSON or a missing member throws; main reports it and exits with 2.
  auto j = be::Json::parse(read_file(path));
  return {j.at("public_key_b64").get<std::string>(), j.at("secret_key_b64").get<std::string>()};
}

// An empty file name means that the option was not given; main tests for that before each use.
struct Args {
  be::Options options;
  std::string key_file, seed_file, env_file;
};

// Reads the command line into `args`; the exit status of a usage error, else nothing.
std::optional<int> parse_args(int argc, char** argv, Args& args) {
  be::Options& options = args.options;
  // Arguments are taken from left to right, and an option given twice keeps its last value.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the value, so the loop does not read it as an option. The value is taken as it
    // stands, even when it begins with dashes: "--seed --verbose" names a seed file called
    // "--verbose".
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--verbose") {
      options.verbose = true;
      continue;
    }
    // Ends the reading at once: arguments after it are not looked at, but a fault before it has
    // already been reported. The 0 is a status like the others and makes main stop without
    // serving.
    if (a == "--help" || a == "-h") {
      std::cout << kUsage << kHelp;
      return 0;
    }
    // Names are checked before a value is asked for, so an unknown option at the end of the line
    // is reported as unknown and not as lacking a value. A new option with a value must be added
    // here as well as below.
    if (a != "--host" && a != "--port" && a != "--key-file" && a != "--seed" && a != "--env-file" &&
        a != "--max-recorded") {
      return usage_error("unknown argument: " + a);
    }
    auto v = value();
    if (!v) return usage_error(a + " needs a value");
    // Whatever the number parsing throws becomes a usage error, so no exception leaves this
    // function for a bad number.
    try {
      if (a == "--host") options.host = *v;
      if (a == "--port") {
        auto p = velkor::platform::text::parse_int(*v);
        // The range is checked before the cast to 16 bits. Otherwise 65536 would wrap to 0, which
        // asks for any free port instead of failing.
        if (p < 0 || p > 65535) return usage_error("bad port");
        options.port = static_cast<std::uint16_t>(p);
      }
      if (a == "--max-recorded") {
        auto n = velkor::platform::text::parse_int(*v);
        // Also keeps negative numbers from the cast below, where -1 would become the largest
        // size_t.
        if (n < 1) return usage_error("--max-recorded must be at least 1");
        options.max_recorded = static_cast<std::size_t>(n);
      }
    } catch (const std::exception& e) {
      return usage_error(e.what());
    }
    if (a == "--key-file") args.key_file = *v;
    if (a == "--seed") args.seed_file = *v;
    if (a == "--env-file") args.env_file = *v;
  }
  // Checked after the loop, so it judges the host that will be used, whether it is the default or
  // the last one given.
  if (!velkor::platform::net::is_loopback_address(options.host)) {
    return usage_error("--host takes a loopback address only");
  }
  return std::nullopt;
}

// Loads the seed file into the emulator; false (said on standard error) when it cannot be read
// or is no valid seed.
bool apply_seed_file(be::Emulator& emulator, const std::string& seed_file) {
  // The inner try covers only the reading, so that a file that cannot be opened and a file with
  // bad contents get different messages.
  try {
    std::string text;
    try {
      text = read_file(seed_file);
    } catch (const std::exception& e) {
      std::cerr << "velkor-backend-emulator: cannot read seed file " << seed_file << ": "
                << e.what() << "\n";
      return false;
    }
    // The text layer's decoder names the line and column.
    auto seed = velkor::platform::text::loads(text);
    // The text layer's value and the emulator's Json are different types, so the seed is written
    // out and parsed again to pass from one to the other. Errors from apply_seed land in the same
    // catch as syntax errors.
    emulator.apply_seed(be::Json::parse(velkor::platform::text::dumps(seed)));
  } catch (const std::exception& e) {
    std::cerr << "velkor-backend-emulator: invalid seed file " << seed_file << ": " << e.what()
              << "\n";
    return false;
  }
  return true;
}

// The K='V' lines of the client's variables, always quoted, so the file reads the same whatever
// the value.
std::string env_file_text(const be::Emulator& emulator) {
  // Must run after start(), because the values hold the emulator's address and, with port 0, the
  // number is known only then.
  std::string text;
  for (const auto& [k, v] : emulator.client_env()) {
    // A single quote cannot stand inside single quotes in a shell. Each one closes the quoted
    // text, adds a quote within double quotes and opens the text again: it's becomes 'it'"'"'s'.
    text += k + "='" + velkor::platform::text::replace(v, "'", "'\"'\"'") + "'\n";
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  // A status here is final, be it 2 for a usage error or 0 after the help text.
  if (auto status = parse_args(argc, argv, args)) return *status;
  be::Options& options = args.options;

  // Signals are taken by sigwait below, so every thread must have them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A thread inherits the signal mask of the one that starts it, so this must come before the
  // emulator is made and started. A signal that arrives during start-up is not lost: it stays
  // pending until sigwait takes it, and the program then stops in the normal way.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::unique_ptr<be::Emulator> emulator;
  try {
    // Without a key file options.keys keeps its default.
    if (!args.key_file.empty()) options.keys = load_or_create_keys(args.key_file);
    emulator = std::make_unique<be::Emulator>(options);
  } catch (const std::exception& e) {
    std::cerr << "velkor-backend-emulator: " << e.what() << "\n";
    return 2;
  }
  // Loaded before start(), so the first request already meets the whole seed, and a bad seed ends
  // the program before it has listened at all.
  if (!args.seed_file.empty() && !apply_seed_file(*emulator, args.seed_file)) return 2;
  try {
    // Reported apart from the construction above, with exit status 1, so that a script can tell a
    // port that cannot be had from bad input.
    emulator->start();
  } catch (const std::exception& e) {
    std::cerr << "cannot listen on " << options.host << ":" << options.port << ": " << e.what()
              << "\n";
    return 1;
  }
  // Written between listening and the ready line: earlier the port might not be known, and later a
  // script that waits for the line could look for the file before it is there.
  if (!args.env_file.empty()) {
    try {
      write_private(args.env_file, env_file_text(*emulator));
    } catch (const std::exception& e) {
      std::cerr << "velkor-backend-emulator: " << e.what() << "\n";
      return 1;
    }
  }
  // The flush of std::endl matters: when output goes to a pipe, a waiting parent would otherwise
  // not see the line until the buffer filled or the program ended.
  std::cout << "velkor-backend-emulator listening on " << emulator->base_url() << std::endl;
  int sig = 0;
  // The main thread sleeps here for the whole run. Both signals remain blocked afterwards, so a
  // second one cannot cut short the stop and the removal of the env file below.
  sigwait(&signals, &sig);
  emulator->stop();
  // The settings name a server that is gone: a later run must not source them.
  if (!args.env_file.empty()) ::unlink(args.env_file.c_str());
  // Being stopped by either signal is the normal end, hence 0 and not a signal status.
  return 0;
}
