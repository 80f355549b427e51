/*
 * Constructing the object makes a uniquely named folder, notes the process's working directory and
 * HOME, and then points both at the folder; destroying it goes back and deletes the folder with
 * all it holds. Both settings belong to the whole process, so objects that overlap must end in the
 * reverse order of their making.
 */
#pragma once
// A fresh temporary folder that is the working directory and HOME for the scope of a test.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace velkor::testing {

class TempProject {
 public:
  TempProject() {
    // mkdtemp replaces the six X's in place, so tmpl holds the real path afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkor-project-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    old_cwd_ = std::filesystem::current_path();
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    std::filesystem::current_path(root_);
    ::setenv("HOME", root_.c_str(), 1);
  }
  ~TempProject() {
    std::error_code ec;
    // Leaves the folder before it is removed; the error_code overload keeps a failure from
    // throwing out of the destructor.
    std::filesystem::current_path(old_cwd_, ec);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::filesystem::remove_all(root_, ec);
  }
  TempProject(const TempProject&) = delete;
  TempProject& operator=(const TempProject&) = delete;

  const std::filesystem::path& root() const { return root_; }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path old_cwd_;
  std::optional<std::string> old_home_;
};

}  // namespace velkor::testing
