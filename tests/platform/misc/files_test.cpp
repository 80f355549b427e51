#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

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

TEST(ReadFile, WholeContentBinarySafe) {
  TempProject project;
  std::string bytes("a\r\n\0\xff", 5);
  for (int i = 0; i < 20000; ++i) bytes += static_cast<char>(i * 7);  // past any first read size
  TempProject::write(project.root() / "f.bin", bytes);
  EXPECT_EQ(misc::read_file(project.root() / "f.bin"), bytes);
  TempProject::write(project.root() / "empty", "");
  EXPECT_EQ(misc::read_file(project.root() / "empty"), "");
  // A file whose reported size is 0 is still read whole.
  EXPECT_NE(misc::read_file("/proc/self/status").find("Name:"), std::string::npos);
}

TEST(ReadFile, ErrorsCarryErrnoAndPath) {
  TempProject project;
  fs::create_directory(project.root() / "dir");
  fs::create_symlink("nowhere", project.root() / "broken");
  TempProject::write(project.root() / "plain", "p");
  const struct {
    std::string name;
    int errnum;
  } cases[] = {{"missing", ENOENT}, {"dir", EISDIR}, {"broken", ENOENT}, {"plain/sub", ENOTDIR}};
  for (const auto& c : cases) {
    const std::string path = (project.root() / c.name).string();
    try {
      misc::read_file(path);
      ADD_FAILURE() << c.name;
    } catch (const velkor::platform::runtime::FileError& e) {
      EXPECT_EQ(e.errnum(), c.errnum) << c.name;
      EXPECT_EQ(e.path(), path);
    }
  }
  try {
    misc::read_file("x-missing");
    ADD_FAILURE();
  } catch (const velkor::platform::runtime::FileError& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'x-missing'");
  }
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(misc::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(misc::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(misc::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  const auto raw = misc::sha256("abc");
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
}

}  // namespace
