#pragma once
// Git repository access through the git command line: argv only, never a shell; paths after "--"
// with literal pathspecs. Each call runs git asynchronously in its own process group, so the loop
// keeps turning and a cancellation stops git (which removes its lock files on SIGTERM).

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/async.hpp"
#include "platform/runtime/errors.hpp"

namespace velkor::platform::vcs {

// The directory lies in no git repository.
class NotARepository : public runtime::Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "NotARepository"; }
};

// A git command that ended with a non-zero status. The text is "git <subcommand> failed with exit
// status <N>: <details>" (the details are git's message without its "hint: " lines), or "git
// <subcommand> failed with exit status <N>." when git said nothing else.
class GitCommandError : public runtime::Error {
 public:
  GitCommandError(std::string subcommand, int status, std::string output);
  const char* kind() const noexcept override { return "GitCommandError"; }
  const std::string& subcommand() const noexcept { return subcommand_; }
  int status() const noexcept { return status_; }
  // git's message as reported in the text (stderr, or stdout when stderr is blank).
  const std::string& output() const noexcept { return output_; }

 private:
  std::string subcommand_;
  int status_;
  std::string output_;
};

// A handle on the repository that holds a directory. Paths given to its operations are relative to
// that directory, as git reads pathspecs relative to "-C <directory>".
class Repository {
 public:
  // Finds the repository that holds `directory`, searching its parents. NotARepository "Not a git
  // repository: '<dir>'" when there is none; FileError when git cannot start; GitCommandError for
  // any other failure.
  static runtime::Async<Repository> open(std::string directory);

  const std::string& directory() const noexcept { return directory_; }
  // The top of the working tree, as git prints it.
  const std::string& top() const noexcept { return top_; }

  // Stages the paths (one git call; an ignored file that git does not track is refused).
  runtime::Async<void> add(std::vector<std::string> paths) const;
  // Removes the paths from the index; the working tree is untouched.
  runtime::Async<void> remove_from_index(std::vector<std::string> paths) const;
  // Of `paths`, those git tracks (in the index), as git lists them: relative to the directory.
  runtime::Async<std::vector<std::string>> tracked(std::vector<std::string> paths) const;
  // Of `paths`, the files that git does not track and an ignore rule matches.
  runtime::Async<std::vector<std::string>> ignored(std::vector<std::string> paths) const;
  // Commits the index with the message stored exactly as given; hooks run.
  runtime::Async<void> commit(std::string message) const;
  // The checked-out branch (also on an unborn branch); nullopt on a detached HEAD.
  runtime::Async<std::optional<std::string>> branch() const;
  // The abbreviated id of HEAD.
  runtime::Async<std::string> short_head() const;

 private:
  Repository(std::string directory, std::string top)
      : directory_(std::move(directory)), top_(std::move(top)) {}
  std::string directory_;
  std::string top_;
};

namespace detail {
// The program run as git ("git", found on PATH, by default). Tests only.
void set_git_program(std::string program);
const std::string& git_program();
}  // namespace detail

}  // namespace velkor::platform::vcs
