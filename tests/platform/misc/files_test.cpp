/*
 * Runs the file helpers against real files, folders and links: atomic writes, a folder handle that
 * refuses symbolic links, binary and text reading, SHA-256, and the resolver that keeps paths
 * inside a project root. Resolver tests work in two steps: resolve_confined turns a spelling into
 * a place, and require_unprotected or spelling_error then judges that place. Failures are checked
 * by exception type together with errno or message, since callers see the path as they gave it and
 * not where it led. Directory entry counts show that failed or finished writes leave no temporary
 * behind. The last test switches on a shared failure hook and must switch it off again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "support/temp_project.hpp"

namespace fs = std::filesystem;
namespace misc = velkor::platform::misc;
using velkor::testing::TempProject;

namespace {

// Gives the permission bits, with setuid, setgid and sticky but without the file type. Links are
// followed, so a link gives its target's mode. A failed stat leaves the zeroed struct as it is,
// and the resulting 0 matches none of the modes expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AtomicWrite, CreatesWithModeAndReplaces) {
  TempProject project;
  fs::path f = project.root() / "settings.yaml";
  misc::atomic_write_file(f, "one\n");
  EXPECT_EQ(TempProject::read(f), "one\n");
  EXPECT_EQ(mode_of(f), 0600u);
  // Widened on purpose: the second write must bring the mode back to 0600 and not carry over what
  // the old file had. atomic_replace_file, tested at the end, does the reverse and keeps the mode.
  fs::permissions(f, fs::perms(0644));
  misc::atomic_write_file(f, "two\n");
  EXPECT_EQ(TempProject::read(f), "two\n");
  EXPECT_EQ(mode_of(f), 0600u);
  // One entry means that the temporary became the file and no copy stayed beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(project.root()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, LinkKeptAndItsTargetReplaced) {
  TempProject project;
  fs::create_directory(project.root() / "real");
  TempProject::write(project.root() / "real" / "s.yaml", "old");
  // The link's text is relative, so it counts from the folder that holds the link, not from the
  // working directory.
  fs::create_symlink("real/s.yaml", project.root() / "link.yaml");
  misc::atomic_write_file(project.root() / "link.yaml", "new");
  // Renaming a new file onto the link's own path would replace the link and leave real/s.yaml old,
  // so the writer has to find the target first.
  EXPECT_TRUE(fs::is_symlink(project.root() / "link.yaml"));
  EXPECT_EQ(TempProject::read(project.root() / "real" / "s.yaml"), "new");
}

TEST(AtomicWrite, FailureLeavesNoTemporaryAndOldFile) {
  TempProject project;
  fs::create_directory(project.root() / "dir");  // a directory in place of the file
  EXPECT_THROW(misc::atomic_write_file(project.root() / "dir", "x"),
               velkor::platform::runtime::FileError);
  EXPECT_TRUE(fs::is_directory(project.root() / "dir"));
  // Only dir itself may be there: whatever the failed write made beside it has to be gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(project.root()), fs::directory_iterator()), 1);
  TempProject::write(project.root() / "plain", "p");
  EXPECT_THROW(misc::atomic_write_file(project.root() / "plain" / "sub", "x"),
               velkor::platform::runtime::FileError);  // ENOTDIR
}

// Every file and every folder on the way is reached without following a link: each operation,
// on a link to an outside file, a dangling link, a linked folder on the way and the folder itself
// as a link, is refused naming the link, and outside nothing is created or changed.
TEST(NoLinkFolder, RefusesEveryLinkAndLeavesTheOutsideAlone) {
  TempProject project;
  const fs::path outside = project.root() / "outside";
  fs::create_directories(outside);
  TempProject::write(outside / "secret.txt", "secret\n");
  fs::create_directories(project.root() / "p" / "state");
  const fs::path state = project.root() / "p" / "state";
  fs::create_symlink(outside / "secret.txt", state / "to_file");
  // An open that creates files and follows links would make outside/new.txt through this one. The
  // entry count of outside further down would then be 2.
  fs::create_symlink(outside / "new.txt", state / "dangling");
  fs::create_symlink(outside, state / "sub");

  auto folder = misc::NoLinkFolder::open(project.root() / "p", "state", false);
  ASSERT_TRUE(folder);
  struct Case {
    std::string rel, shown;
  };
  // The message names the link that stopped the walk, not the path asked for: sub/secret.txt stops
  // at sub, so state/sub is shown. The folder's own name is put in front.
  const std::vector<Case> cases = {{"to_file", "state/to_file"},
                                   {"dangling", "state/dangling"},
                                   {"sub/secret.txt", "state/sub"},
                                   {"sub/new.txt", "state/sub"}};
  using Op = std::function<void(const misc::NoLinkFolder&, const std::string&)>;
  // The first member is the verb expected in the message; creating and appending are reported as
  // write too. Should open_append succeed against expectation, its descriptor is closed at once.
  const std::vector<std::pair<std::string, Op>> ops = {
      {"write", [](const auto& f, const auto& rel) { f.write_atomic(rel, "x"); }},
      {"write", [](const auto& f, const auto& rel) { (void)f.create_new(rel, "x"); }},
      {"write", [](const auto& f, const auto& rel) { ::close(f.open_append(rel)); }},
      {"read", [](const auto& f, const auto& rel) { (void)f.read(rel); }},
  };
  for (const auto& c : cases) {
    for (const auto& [verb, op] : ops) {
      SCOPED_TRACE(verb + " " + c.rel);
      try {
        op(*folder, c.rel);
        ADD_FAILURE() << "no refusal";
      } catch (const misc::LinkRefusedError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Refusing to " + verb + " " + c.shown + ": it is a symbolic link.");
      }
    }
    // The check can also be made alone, before any file operation, and refuses the same four
    // paths.
    EXPECT_THROW(folder->refuse_link(c.rel), misc::LinkRefusedError);
  }
  EXPECT_EQ(TempProject::read(outside / "secret.txt"), "secret\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

  // The folder itself as a link, dangling or not.
  fs::create_symlink(outside, project.root() / "p" / "linked");
  // Its target does not exist, so opening with create set would make outside/none if the link were
  // followed; the check after the loop rules that out.
  fs::create_symlink(outside / "none", project.root() / "p" / "gone");
  // A link is refused whether or not the folder may be created. The verb is write in both cases,
  // even when create is false.
  for (const std::string name : {"linked", "gone"}) {
    for (const bool create : {false, true}) {
      try {
        (void)misc::NoLinkFolder::open(project.root() / "p", name, create);
        ADD_FAILURE() << name << " opened";
      } catch (const misc::LinkRefusedError& e) {
        EXPECT_EQ(std::string(e.what()), "Refusing to write " + name + ": it is a symbolic link.");
      }
    }
  }
  EXPECT_FALSE(fs::exists(outside / "none"));
}

TEST(NoLinkFolder, WritesReadsAndAppendsBelowTheFolder) {
  TempProject project;
  // Without create, a missing folder gives an empty result and no exception. The next call, with
  // create set, makes it.
  EXPECT_FALSE(misc::NoLinkFolder::open(project.root(), "state", false));
  auto folder = misc::NoLinkFolder::open(project.root(), "state", true);
  ASSERT_TRUE(folder);
  // The handle reports the physical path, so the expected root is made canonical too; the
  // temporary folder may itself be reached through a link.
  EXPECT_EQ(folder->real_path(), fs::canonical(project.root()) / "state");
  EXPECT_EQ(folder->read("goal.txt"), std::nullopt);
  // A missing folder on the way counts as a missing file: nullopt, not an error.
  EXPECT_EQ(folder->read("a/b/goal.txt"), std::nullopt);
  folder->write_atomic("goal.txt", "one", 0644);
  EXPECT_EQ(folder->read("goal.txt"), "one");
  EXPECT_EQ(mode_of(project.root() / "state" / "goal.txt"), 0644u);
  // nullopt as the mode keeps what the existing file has, here the 0644 set by the first write.
  folder->write_atomic("goal.txt", "two", std::nullopt);
  EXPECT_EQ(TempProject::read(project.root() / "state" / "goal.txt"), "two");
  EXPECT_EQ(mode_of(project.root() / "state" / "goal.txt"), 0644u);
  // Missing folders on the way are made by the write.
  folder->write_atomic("deep/er/file", "d");
  EXPECT_EQ(TempProject::read(project.root() / "state" / "deep" / "er" / "file"), "d");
  EXPECT_TRUE(folder->create_new("new.json", "{}"));
  // The second call finds the name taken, returns false and leaves the first content in place, as
  // the read below confirms.
  EXPECT_FALSE(folder->create_new("new.json", "other"));
  EXPECT_EQ(folder->read("new.json"), "{}");
  // The first round creates the file and the second must add to it. A descriptor that started at
  // offset 0 without append mode would overwrite the first line, and the content would be one line
  // only.
  for (int i = 0; i < 2; ++i) {
    const int fd = folder->open_append("log.txt");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "line\n", 5), 5);
    ::close(fd);
  }
  EXPECT_EQ(folder->read("log.txt"), "line\nline\n");
  EXPECT_TRUE(folder->exists("deep/er"));
  EXPECT_FALSE(folder->exists("deep/none"));
  EXPECT_NO_THROW(folder->refuse_link("goal.txt"));
  // A handle on a lower folder takes paths relative to itself, while shown still builds them from
  // the top folder's name, so messages stay the same whichever handle is used.
  auto sub = folder->folder("deep/er", false);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->shown("file"), "state/deep/er/file");
  EXPECT_EQ(sub->read("file"), "d");
  EXPECT_FALSE(folder->folder("deep/none", false));
  try {
    (void)folder->read("deep");
    ADD_FAILURE() << "a folder read";
  } catch (const velkor::platform::runtime::FileError& e) {
    // The error carries the shown path, state/deep, and not the absolute one.
    EXPECT_EQ(e.errnum(), EISDIR);
    EXPECT_EQ(e.path(), "state/deep");
  }
  // A path with .. or an absolute path is a wrong argument, not a file error, hence ValueError and
  // no errno.
  EXPECT_THROW((void)folder->read("../x"), velkor::platform::runtime::ValueError);
  EXPECT_THROW(folder->write_atomic("/etc/x", "x"), velkor::platform::runtime::ValueError);
  // Nothing but what was asked for: no temporary is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(project.root() / "state"))
    names.push_back(e.path().filename().string());
  // A directory iterator gives its entries in no fixed order, so the names are sorted before they
  // are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"deep", "goal.txt", "log.txt", "new.json"}));
}

TEST(ReadFile, WholeContentBinarySafe) {
  TempProject project;
  // The length 5 keeps the NUL and the byte after it. CR LF is there because this reader must not
  // translate line ends, unlike read_text.
  std::string bytes("a\r\n\0\xff", 5);
  // The cast keeps the low 8 bits, so i = 37 gives 259, stored as 3. As 7 is odd, each run of 256
  // steps yields every byte value once. The file ends up 20005 bytes long.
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
  // A broken link gives ENOENT for its missing target, while plain/sub gives ENOTDIR because a
  // regular file stands where a folder is needed.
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
    // Called with a bare name to fix the whole message, which has the form of Python's OSError:
    // number, system text, quoted path.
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
  // A million bytes are exactly 15625 blocks of 64, so the padding needs a block of its own; the
  // two short inputs fit in one block together with theirs.
  EXPECT_EQ(misc::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  const auto raw = misc::sha256("abc");
  // The first and last bytes match the ba and ad at the ends of the hex form, so both forms use
  // the same byte order.
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
}

// "sha256" in any case takes the direct code, other names OpenSSL's EVP: both fed in pieces.
TEST(Sha256, HasherByNameFedInPieces) {
  const struct {
    std::string_view algorithm, digest;
  } cases[] = {
      {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"SHA256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const auto& c : cases) {
    auto hasher = misc::Hasher::create(c.algorithm);
    ASSERT_TRUE(hasher) << c.algorithm;
    hasher->update("a");
    // An empty piece must leave the state unchanged: the three updates together have to give the
    // digest of abc.
    hasher->update("");
    hasher->update("bc");
    EXPECT_EQ(hasher->hex_digest(), c.digest) << c.algorithm;
  }
  // An unknown name gives an empty result and no exception, so callers must test the hasher before
  // use.
  EXPECT_FALSE(misc::Hasher::create("no-such-digest"));
}

}  // namespace

namespace confined {

using misc::PathError;

// Gives the PathError message, or an empty string if both steps accept the path. Resolving comes
// first because the protection check works on the place it returns; the path is passed again only
// so that messages can quote the caller's spelling. Exceptions of unrelated types are not caught
// and fail the test. By default only the two folder names are protected and no particular folders
// are.
std::string refusal(const fs::path& root, const std::string& path,
                    std::vector<std::string> names = {".git", ".velkor"},
                    std::vector<fs::path> folders = {}) {
  try {
    auto place = misc::resolve_confined(root, path, {std::move(names), std::move(folders)});
    misc::require_unprotected(place, path);
  } catch (const PathError& e) {
    return e.what();
  }
  return "";
}

TEST(ConfinedPath, RefusesWhatLeadsOutsideOrIntoProtectedPlaces) {
  TempProject project;
  const fs::path root = project.root();
  // Its path starts with the same characters as the root's, so comparing plain string prefixes
  // would take it for a place inside the project.
  const fs::path outside = root.string() + "-outside";
  fs::create_directories(outside);
  fs::create_directories(root / "a");
  fs::create_directories(root / ".git" / "hooks");
  fs::create_directories(root / "docs");
  fs::create_directory_symlink(outside, root / "out");
  fs::create_symlink(outside / "missing", root / "dangling");
  // Read from docs, this leads to .git/hooks/pre-commit, which does not exist: protection has to
  // work for a target that is yet to be created.
  fs::create_symlink("../.git/hooks/pre-commit", root / "docs" / "x");
  fs::create_symlink("a", root / "inner");
  struct Case {
    std::string path, error;
  };
  // An empty error means accepted. An absolute path is refused even when it points into the root.
  // A .git folder is protected at any depth, so sub/.git/HEAD is refused although sub does not
  // exist. In inner/../a/c.txt, inner leads to a, whose parent is the root, so the path stays
  // inside.
  const std::vector<Case> cases = {
      {"../x", "Path '../x' leads outside the project directory."},
      {"a/../../x", "Path 'a/../../x' leads outside the project directory."},
      {"nope/../../x", "Path 'nope/../../x' leads outside the project directory."},
      {"out/f", "Path 'out/f' leads outside the project directory."},
      {"dangling", "Path 'dangling' leads outside the project directory."},
      {"/etc/passwd",
       "Path '/etc/passwd' is absolute; give a path relative to the project directory."},
      {root.string() + "/a.txt",
       "Path '" + root.string() +
           "/a.txt' is absolute; give a path relative to the project directory."},
      {std::string("a\0b", 3), "embedded null byte"},
      {".git/config",
       "Path '.git/config' lies inside .git/ or .velkor/, where the tools do not change files."},
      {"sub/.git/HEAD",
       "Path 'sub/.git/HEAD' lies inside .git/ or .velkor/, where the tools do not change files."},
      {"docs/x",
       "Path 'docs/x' lies inside .git/ or .velkor/, where the tools do not change files."},
      {"a/./b.txt", ""},
      {"inner/../a/c.txt", ""},
      {"new/dir/../f.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(refusal(root, c.path), c.error);
  }
  // The folder lies beside the root, not below it, so it is removed by its own path.
  fs::remove_all(outside);
}

// A protected folder is refused wherever the root is, by its name, through a link to it or into
// it, and when it is a link itself; made or not, as the forms the resolver meets.
TEST(ConfinedPath, ProtectedFoldersAreRefusedHoweverTheyAreReached) {
  TempProject project;
  const fs::path root = project.root();
  fs::create_directories(root / "conf" / "own");
  fs::create_directories(root / "store" / "kept");
  fs::create_directories(root / "conf" / "other");
  fs::create_directory_symlink("conf/own", root / "to_own");
  fs::create_symlink("conf/own/file", root / "to_file");
  // The text counts from conf, so the link leads to store/kept below the root.
  fs::create_directory_symlink("../store/kept", root / "conf" / "linked");
  std::vector<fs::path> folders;
  for (const char* f : {"conf/own", "conf/linked", "not/made"}) {
    // A protected folder that is a link has two forms, and both are needed: the target's place
    // catches store/kept/x, the link's own place catches conf/linked itself, which could otherwise
    // be replaced or removed. not/made shows that a folder need not exist to be protected.
    for (auto& form : misc::physical_forms(root / f)) folders.push_back(std::move(form));
  }
  // The link's own place and its target's.
  EXPECT_EQ(misc::physical_forms(root / "conf/linked"),
            (std::vector<fs::path>{fs::canonical(root / "store/kept"),
                                   fs::canonical(root / "conf") / "linked"}));
  auto refused = [&](const std::string& path, const std::string& folder) {
    return "Path '" + path + "' lies inside " + folder +
           "/, velkor's own folder, where the tools do not change files.";
  };
  struct Case {
    std::string path, error;
  };
  // The folder in the message is the form that matched. conf/linked/x passes through the link and
  // is reported under store/kept, while conf/linked alone is reported under its own name.
  // conf/owner shares only leading letters with conf/own and is accepted.
  const std::vector<Case> cases = {
      {"conf/own", refused("conf/own", "conf/own")},
      {"conf/own/file", refused("conf/own/file", "conf/own")},
      {"conf/./own/../own/new/deeper", refused("conf/./own/../own/new/deeper", "conf/own")},
      {"to_own/file", refused("to_own/file", "conf/own")},
      {"to_own", refused("to_own", "conf/own")},
      {"to_file", refused("to_file", "conf/own")},
      {"store/kept/x", refused("store/kept/x", "store/kept")},
      {"conf/linked/x", refused("conf/linked/x", "store/kept")},
      {"conf/linked", refused("conf/linked", "conf/linked")},
      {"not/made/yet", refused("not/made/yet", "not/made")},
      {"conf/other/x", ""},
      {"conf/owner", ""},
      {"store/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The name list is empty here, so a refusal can come only from the folder list.
    EXPECT_EQ(refusal(root, c.path, {}, folders), c.error);
  }
  // A root inside a protected folder: every path is in it, shown as the folder is.
  const fs::path own = fs::canonical(root / "conf/own");
  EXPECT_EQ(refusal(own, "x", {}, folders),
            "Path 'x' lies inside " + own.string() +
                "/, velkor's own folder, where the tools do not change files.");
}

// Each spelling as the system takes it: reading (or removing) and creating a file there.
TEST(ConfinedPath, SpellingsTheSystemWouldRefuse) {
  TempProject project;
  const fs::path root = project.root();
  TempProject::write(root / "a.txt", "a");
  fs::create_directories(root / "d");
  fs::create_directories(root / "e");
  TempProject::write(root / "d" / "b.txt", "b");
  fs::create_directory_symlink("d", root / "lnk");
  fs::create_symlink("a.txt", root / "flink");
  struct Case {
    std::string path;
    int reading, creating;
  };
  // Each number is the expected errno, 0 for a good spelling. A good spelling says nothing of
  // existence: new/sub/f.txt gives 0 though nothing is there. A slash after a regular file asks
  // for a folder, hence ENOTDIR. missing/../a.txt would shorten to a.txt as text, but the system
  // has to walk through missing first, hence ENOENT. For new/ reading finds nothing, while
  // creating a file under a folder's spelling gives EISDIR.
  const std::vector<Case> cases = {
      {"a.txt", 0, 0},
      {"./a.txt", 0, 0},
      {"d/../a.txt", 0, 0},
      {"lnk/b.txt", 0, 0},
      {"lnk/../a.txt", 0, 0},
      {"new/sub/f.txt", 0, 0},
      {"new/./f.txt", 0, 0},
      {"e/", 0, 0},
      {"a.txt/", ENOTDIR, ENOTDIR},
      {"a.txt/.", ENOTDIR, ENOTDIR},
      {"a.txt//", ENOTDIR, ENOTDIR},
      {"a.txt/./", ENOTDIR, ENOTDIR},
      {"d/b.txt/", ENOTDIR, ENOTDIR},
      {"flink/", ENOTDIR, ENOTDIR},
      {"a.txt/..", ENOTDIR, ENOTDIR},
      {"a.txt/x", ENOTDIR, ENOTDIR},
      {"missing/../a.txt", ENOENT, ENOENT},
      {"x/y/../../d/b.txt", ENOENT, ENOENT},
      {"new/", ENOENT, EISDIR},
      {"new/.", ENOENT, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Resolving accepts all of these, since each stays inside the root; only spelling_error tells
    // them apart. Its second argument is true when a file is to be created.
    const auto place = misc::resolve_confined(root, c.path);
    EXPECT_EQ(misc::spelling_error(place, false), c.reading);
    EXPECT_EQ(misc::spelling_error(place, true), c.creating);
  }
  const auto through = misc::resolve_confined(root, "lnk/b.txt");
  EXPECT_EQ(misc::relative_to_root(through, through.target), "d/b.txt");
  const auto link = misc::resolve_confined(root, "./flink");
  // For a path that ends in a link, entry is the link itself and target the file behind it. The
  // leading ./ is gone from both.
  EXPECT_EQ(misc::relative_to_root(link, link.entry), "flink");
  EXPECT_EQ(misc::relative_to_root(link, link.target), "a.txt");
}

TEST(ConfinedPath, AtOrBelowComparesWholeComponents) {
  struct Case {
    const char* folder;
    const char* path;
    bool below;
  };
  // /a/bc begins with the characters of /a/b but is a different component. The folder / needs care
  // because it already ends in a separator: adding another before comparing would look for // and
  // miss /a.
  for (const Case& c :
       {Case{"/a/b", "/a/b", true}, Case{"/a/b", "/a/b/c/d", true}, Case{"/a/b", "/a/bc", false},
        Case{"/a/b", "/a", false}, Case{"/a/b", "/x/b", false}, Case{"/", "/a", true}}) {
    EXPECT_EQ(misc::is_at_or_below(c.folder, c.path), c.below) << c.folder << " " << c.path;
  }
}

TEST(ConfinedPath, EntryKeepsTheLinkAndTargetFollowsIt) {
  TempProject project;
  // Entry and target are physical paths, so the expected values are built on the canonical root.
  const fs::path root = fs::canonical(project.root());
  fs::create_directories(root / "real");
  TempProject::write(root / "real" / "f.txt", "x");
  fs::create_symlink("real/f.txt", root / "link.txt");
  fs::create_directory_symlink("real", root / "dir");
  const auto link = misc::resolve_confined(root, "link.txt");
  EXPECT_EQ(link.entry, root / "link.txt");
  EXPECT_EQ(link.target, root / "real" / "f.txt");
  EXPECT_EQ(link.shown, project.root() / "link.txt");
  const auto through = misc::resolve_confined(root, "dir/f.txt");
  // Only a link in the last component is kept in entry. dir is a link on the way, so it is
  // followed and entry lies below real.
  EXPECT_EQ(through.entry, root / "real" / "f.txt");
  // Links in a cycle end with ELOOP.
  fs::create_symlink("loop2", root / "loop1");
  // Each link names the other, so following them would never end; the resolver has to give up with
  // an errno instead of looping.
  fs::create_symlink("loop1", root / "loop2");
  try {
    misc::resolve_confined(root, "loop1");
    ADD_FAILURE() << "no error";
  } catch (const velkor::platform::runtime::FileError& e) {
    EXPECT_EQ(e.errnum(), ELOOP);
  }
}

TEST(TextReader, StrictUtf8AtEveryBufferSize) {
  TempProject project;
  struct Case {
    std::string bytes, text, error;
  };
  // CR LF and a lone CR both become LF, and a byte order mark stays in the text. Positions count
  // bytes from the start of the file: in the last case two lines of 3 bytes come first, so the bad
  // byte is at 6. A sequence broken by another byte and one broken by the end of the file give
  // different reasons.
  const std::vector<Case> cases = {
      {"a\r\nb\rc\n", "a\nb\nc\n", ""},
      {"\xef\xbb\xbfhi\r", "\xef\xbb\xbfhi\n", ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\r\n",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n", ""},
      {"a\xff"
       "b",
       "", "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
      {"\xe2\x82"
       "a",
       "", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"\xe2\x82", "", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
      {"\xed\xa0\x80", "",
       "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xc0\xaf", "", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
      {"\xf4\x90\x80\x80", "",
       "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
      {"ok\nok\n\x80", "",
       "'utf-8' codec can't decode byte 0x80 in position 6: invalid start byte"},
  };
  const fs::path f = project.root() / "f.txt";
  for (const auto& c : cases) {
    TempProject::write(f, c.bytes);
    // Small buffers cut CR LF pairs and multi-byte characters at different points, so state has to
    // carry over between reads. With size 1, a CR ends one buffer and its LF opens the next, and
    // the two must still give one line end.
    for (std::size_t size :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, misc::TEXT_BUFFER_SIZE}) {
      SCOPED_TRACE(c.bytes + " / " + std::to_string(size));
      try {
        EXPECT_EQ(misc::read_text(f, "f.txt", size), c.text);
        // Reached only when nothing was thrown; it fails the cases that expected an error.
        EXPECT_EQ(c.error, "");
      } catch (const velkor::platform::runtime::ValueError& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
}

TEST(TextReader, LinesAndSpecialFiles) {
  TempProject project;
  const fs::path f = project.root() / "f.txt";
  TempProject::write(f, "one\r\ntwo\rthree");
  std::vector<std::string> lines;
  // With 2-byte reads, the CR is the last byte of the second buffer and its LF the first of the
  // third. The last line has no line end and is handed over without one.
  misc::read_text_lines(f, "f.txt", [&](std::string_view l) { lines.emplace_back(l); }, 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "three"}));
  // A plain blocking open of a FIFO for reading waits for a writer, and none comes here, so a
  // reader that opened it that way would hang this test.
  ASSERT_EQ(::mkfifo((project.root() / "fifo").c_str(), 0600), 0);
  try {
    misc::read_text(project.root() / "fifo", "fifo");
    ADD_FAILURE() << "no error";
  } catch (const misc::NotRegularFileError& e) {
    EXPECT_STREQ(e.what(), "Not a regular file: 'fifo'");
  }
  try {
    // A folder is not a regular file either, but it gets the usual EISDIR error, under the name
    // passed in.
    misc::read_text(project.root(), "dir");
    ADD_FAILURE() << "no error";
  } catch (const velkor::platform::runtime::FileError& e) {
    EXPECT_STREQ(e.what(), "[Errno 21] Is a directory: 'dir'");
  }
}

TEST(TextReader, StopsAtTheSizeAtOpenWhileTheFileGrows) {
  TempProject project;
  const fs::path f = project.root() / "grow.txt";
  TempProject::write(f, "a\nb\nc\n");
  // Every line read appends another: a reader that went to the end would never stop.
  std::ofstream out(f, std::ios::binary | std::ios::app);
  std::vector<std::string> lines;
  misc::read_text_lines(
      f, "grow.txt",
      [&](std::string_view l) {
        lines.emplace_back(l);
        // The flush puts the new bytes in the file before the next read. The limit of 1000 is
        // there only so that a reader that followed the growth would still end and fail the
        // comparison.
        if (lines.size() < 1000) out << "more\n" << std::flush;
      },
      1);
  EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "b\n", "c\n"}));
  // The file was 6 bytes long when opened, which is three lines, and each of the three calls added
  // one. Just three additions show that reading stopped at the old size.
  EXPECT_EQ(TempProject::read(f), "a\nb\nc\nmore\nmore\nmore\n");
}

TEST(AtomicReplace, KeepsModeAndLeavesNothingOnFailure) {
  TempProject project;
  const fs::path f = project.root() / "f.sh";
  TempProject::write(f, "old");
  fs::permissions(f, fs::perms(0750));
  // A second name for the same inode: writing in place would change this one too, while renaming a
  // new file over f.sh leaves it with the old content.
  fs::create_hard_link(f, project.root() / "other");
  misc::atomic_replace_file(f.string(), "new", "f.sh");
  EXPECT_EQ(TempProject::read(f), "new");
  EXPECT_EQ(mode_of(f), 0750u);
  EXPECT_EQ(TempProject::read(project.root() / "other"), "old");  // a new inode
  // The hook stays on until it is switched off below; left on, it would make later replacements in
  // the process fail.
  misc::detail::set_replace_fails_halfway(true);
  try {
    misc::atomic_replace_file(f.string(), "0123456789", "f.sh");
    ADD_FAILURE() << "no error";
  } catch (const velkor::platform::runtime::FileError& e) {
    EXPECT_EQ(e.errnum(), EIO);
  }
  misc::detail::set_replace_fails_halfway(false);
  EXPECT_EQ(TempProject::read(f), "new");
  // The two are f.sh and other, so the half-written temporary has been removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(project.root()), fs::directory_iterator()), 2);
}

}  // namespace confined
