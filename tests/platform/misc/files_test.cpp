#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/misc/misc.hpp"
#include "support/temp_project.hpp"

namespace fs = std::filesystem;
namespace misc = velkor::platform::misc;
using velkor::testing::TempProject;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AtomicWrite, CreatesWithModeAndReplaces) {
  TempProject project;
  fs::path f = project.root() / "settings.yaml";
  misc::atomic_write_file(f, "one\n");
  EXPECT_EQ(TempProject::read(f), "one\n");
  EXPECT_EQ(mode_of(f), 0600u);
  fs::permissions(f, fs::perms(0644));
  misc::atomic_write_file(f, "two\n");
  EXPECT_EQ(TempProject::read(f), "two\n");
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(project.root()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, LinkKeptAndItsTargetReplaced) {
  TempProject project;
  fs::create_directory(project.root() / "real");
  TempProject::write(project.root() / "real" / "s.yaml", "old");
  fs::create_symlink("real/s.yaml", project.root() / "link.yaml");
  misc::atomic_write_file(project.root() / "link.yaml", "new");
  EXPECT_TRUE(fs::is_symlink(project.root() / "link.yaml"));
  EXPECT_EQ(TempProject::read(project.root() / "real" / "s.yaml"), "new");
}

TEST(AtomicWrite, FailureLeavesNoTemporaryAndOldFile) {
  TempProject project;
  fs::create_directory(project.root() / "dir");  // a directory in place of the file
  EXPECT_THROW(misc::atomic_write_file(project.root() / "dir", "x"),
               velkor::platform::runtime::FileError);
  EXPECT_TRUE(fs::is_directory(project.root() / "dir"));
  EXPECT_EQ(std::distance(fs::directory_iterator(project.root()), fs::directory_iterator()), 1);
  TempProject::write(project.root() / "plain", "p");
  EXPECT_THROW(misc::atomic_write_file(project.root() / "plain" / "sub", "x"),
               velkor::platform::runtime::FileError);  // ENOTDIR
}

}  // namespace
