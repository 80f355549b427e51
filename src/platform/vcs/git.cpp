// Git through its command line.

#include <string>
#include <utility>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "platform/vcs/vcs.hpp"

namespace velkor::platform::vcs {

namespace {

// The function-local static is the one program name for all repositories: run_git copies it into
// each argument list, and set_git_program replaces it for later runs.
std::string& program_slot() {
  static std::string program = "git";
  return program;
}

bool blank(std::string_view s) {
  return text::strip(s).empty();
}

// git's message without its advice lines.
std::string error_details(const process::RunResult& result) {
  const std::string& source = blank(result.stderr_text) ? result.stdout_text : result.stderr_text;
  std::string kept;
  std::size_t pos = 0;
  // The bound is inclusive, so an empty source still passes once and adds a lone line break. The
  // final strip removes it, and error_text then gets empty details and ends its sentence with a
  // full stop.
  while (pos <= source.size()) {
    std::size_t end = source.find('\n', pos);
    if (end == std::string::npos) end = source.size();
    std::string_view line(source.data() + pos, end - pos);
    if (!line.starts_with("hint: ")) {
      kept.append(line);
      kept.push_back('\n');
    }
    pos = end + 1;
  }
  return text::strip(kept);
}

std::string error_text(const std::string& subcommand, int status, const std::string& details) {
  std::string text = "git " + subcommand + " failed with exit status " + std::to_string(status);
  if (details.empty()) return text + ".";
  return text + ": " + details;
}

// A run that left no exit code is reported as status -1.
int status_of(const process::RunResult& result) {
  return result.returncode.value_or(-1);
}

// One line of output without its line break.
std::string first_line(const std::string& out) {
  // Without a line break find returns npos, and substr then keeps the whole text. "main\r\n"
  // becomes "main\r" here and "main" below.
  std::string line = out.substr(0, out.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The directory is held by reference while the coroutine runs, so the string, or the Repository
// that owns it, must outlive the awaited call.
runtime::Async<process::RunResult> run_git(const std::string& directory,
                                           std::vector<std::string> args,
                                           process::RunOptions options = {}) {
  std::vector<std::string> argv{program_slot(), "-C", directory};
  for (auto& arg : args) argv.push_back(std::move(arg));
  co_return co_await process::run(std::move(argv), std::move(options));
}

// Runs git and raises GitCommandError on a non-zero status.
runtime::Async<process::RunResult> checked(const std::string& directory, std::string subcommand,
                                           std::vector<std::string> args,
                                           process::RunOptions options = {}) {
  process::RunResult result = co_await run_git(directory, std::move(args), std::move(options));
  // An empty returncode also compares unequal to 0, so a run without an exit code throws too. The
  // subcommand only labels the error; args must hold it again for git itself.
  if (result.returncode != 0)
    throw GitCommandError(subcommand, status_of(result), error_details(result));
  co_return result;
}

// The "--" ends git's options, so a path such as "-n" is read as a path. With no paths, ls-files
// gets no pathspec and lists everything under the directory.
std::vector<std::string> with_paths(std::vector<std::string> head, std::vector<std::string> paths) {
  head.emplace_back("--");
  for (auto& p : paths) head.push_back(std::move(p));
  return head;
}

// The NUL-separated names that ls-files printed.
std::vector<std::string> nul_separated(const std::string& out) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t end = out.find('\0', pos);
    // With -z each name ends in NUL, so "a\0b\0" gives "a" and "b"; a tail without its NUL is
    // dropped as incomplete.
    if (end == std::string::npos) break;
    names.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

runtime::Async<std::vector<std::string>> list_files(const std::string& directory,
                                                    std::vector<std::string> options,
                                                    std::vector<std::string> paths) {
  // --literal-pathspecs is an option of git itself and must stand before the subcommand; it makes
  // "*.txt" match only a file of that very name. -z also turns off the quoting of unusual names.
  std::vector<std::string> head{"--literal-pathspecs", "ls-files", "-z"};
  for (auto& option : options) head.push_back(std::move(option));
  process::RunResult result =
      co_await checked(directory, "ls-files", with_paths(std::move(head), std::move(paths)));
  co_return nul_separated(result.stdout_text);
}

}  // namespace

// The base is initialised first, so error_text reads the subcommand and output before the members
// move them away.
GitCommandError::GitCommandError(std::string subcommand, int status, std::string output)
    : Error(error_text(subcommand, status, output)),
      subcommand_(std::move(subcommand)),
      status_(status),
      output_(std::move(output)) {}

runtime::Async<Repository> Repository::open(std::string directory) {
  process::RunOptions options;
  // git's messages in English, so "not a git repository" can be recognised.
  options.env_extra["LC_ALL"] = "C";
  // Uses run_git instead of checked, because the status and message must be examined before a
  // general error is thrown.
  process::RunResult result =
      co_await run_git(directory, {"rev-parse", "--show-toplevel"}, std::move(options));
  // Git uses 128 for fatal errors in general, so the text must match as well; any other 128
  // becomes a GitCommandError below.
  if (result.returncode == 128 &&
      result.stderr_text.find("not a git repository") != std::string::npos)
    throw NotARepository("Not a git repository: " + text::repr(directory));
  if (result.returncode != 0)
    throw GitCommandError("rev-parse", status_of(result), error_details(result));
  std::string top = first_line(result.stdout_text);
  // The directory is moved only here, after the git call and the error text have used it.
  co_return Repository(std::move(directory), std::move(top));
}

runtime::Async<void> Repository::add(std::vector<std::string> paths) const {
  co_await checked(directory_, "add", with_paths({"--literal-pathspecs", "add"}, std::move(paths)));
}

runtime::Async<void> Repository::remove_from_index(std::vector<std::string> paths) const {
  co_await checked(
      directory_, "rm",
      with_paths({"--literal-pathspecs", "rm", "--cached", "--quiet"}, std::move(paths)));
}

runtime::Async<std::vector<std::string>> Repository::tracked(std::vector<std::string> paths) const {
  co_return co_await list_files(directory_, {"--cached"}, std::move(paths));
}

runtime::Async<std::vector<std::string>> Repository::ignored(std::vector<std::string> paths) const {
  // --others picks untracked files, --ignored narrows them to those matching an ignore rule, and
  // --exclude-standard supplies git's usual rules.
  co_return co_await list_files(directory_, {"--others", "--ignored", "--exclude-standard"},
                                std::move(paths));
}

runtime::Async<void> Repository::commit(std::string message) const {
  process::RunOptions options;
  // The message goes through standard input, which "-F -" reads, so it never appears among the
  // arguments. Verbatim cleanup keeps lines that start with "#".
  options.input = std::move(message);
  co_await checked(directory_, "commit", {"commit", "--quiet", "--cleanup=verbatim", "-F", "-"},
                   std::move(options));
}

runtime::Async<std::optional<std::string>> Repository::branch() const {
  process::RunResult result =
      co_await run_git(directory_, {"symbolic-ref", "--short", "-q", "HEAD"});
  // With -q, status 1 means that HEAD is not a symbolic ref, which is an answer and not a failure;
  // checked would have thrown here.
  if (result.returncode == 1) co_return std::nullopt;
  if (result.returncode != 0)
    throw GitCommandError("symbolic-ref", status_of(result), error_details(result));
  co_return first_line(result.stdout_text);
}

runtime::Async<std::string> Repository::short_head() const {
  // Before the first commit HEAD names no commit, so git fails and checked throws GitCommandError.
  process::RunResult result =
      co_await checked(directory_, "rev-parse", {"rev-parse", "--short", "HEAD"});
  co_return first_line(result.stdout_text);
}

namespace detail {
void set_git_program(std::string program) {
  program_slot() = std::move(program);
}
// The reference is to the shared string itself, so a later set_git_program changes what it shows.
const std::string& git_program() {
  return program_slot();
}
}  // namespace detail

}  // namespace velkor::platform::vcs
