/*
 * Checks which files are accepted as an update and how an accepted one replaces the installed
 * program. Broken variants of the running test binary go through the executable check, and real
 * installs run in a temporary folder holding a program and its second name. The system's true and
 * false programs stand for the old and the new version, so contents and exit code both tell which
 * one is in place. The last test covers the reading of version texts.
 */
#include <elf.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/updater.hpp"
#include "support/update_rig.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_bytes;
using qv::testing::TempDir;

// The running test binary is certain to be an executable for this machine, which makes it a sound
// base for copies with a single field changed.
Bytes own_executable() { return read_bytes("/proc/self/exe"); }

// A library that is only a library (the C library is also a program).
fs::path library_path() {
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/libcurl.so.4", "/usr/lib/aarch64-linux-gnu/libcurl.so.4"})
    if (fs::exists(p)) return p;
  // An empty path tells the caller to leave out the shared library case.
  return {};
}

TEST(ExecutableCheck, TakesOnlyAnElfExecutableForThisMachine) {
  Bytes exe = own_executable();
  EXPECT_TRUE(check_executable_for_this_machine(exe));
  EXPECT_TRUE(check_executable_for_this_machine(read_bytes("/bin/true")));

  Bytes other_machine = exe;
  // Picks a machine that is not this one: EM_AARCH64 on x86-64, EM_X86_64 anywhere else.
  Elf64_Half foreign = EM_X86_64 == Elf64_Half(reinterpret_cast<Elf64_Ehdr*>(exe.data())->e_machine) ? EM_AARCH64 : EM_X86_64;
  std::memcpy(other_machine.data() + offsetof(Elf64_Ehdr, e_machine), &foreign, sizeof foreign);
  Bytes thirty_two = exe;
  // EI_CLASS is an index into the identification bytes that open the file, so it can index the
  // buffer directly.
  thirty_two[EI_CLASS] = ELFCLASS32;
  Bytes object = exe;
  Elf64_Half rel = ET_REL;
  std::memcpy(object.data() + offsetof(Elf64_Ehdr, e_type), &rel, sizeof rel);

  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The 40 bytes of "the header alone" end inside the header, since an Elf64_Ehdr takes 64.
  std::vector<Case> refused = {
      {"empty", {}},
      {"a script", to_bytes("#!/bin/sh\necho hi\n")},
      {"a Debian package", to_bytes("!<arch>\ndebian-binary   ")},
      {"the header alone", Bytes(exe.begin(), exe.begin() + 40)},
      {"another machine", other_machine},
      {"32-bit", thirty_two},
      {"a relocatable object", object},
  };
  // Position-independent executables and shared libraries both have the type ET_DYN, so this case
  // needs more than a look at e_type.
  if (auto lib = library_path(); !lib.empty()) refused.push_back({"a shared library", read_bytes(lib)});
  for (const auto& c : refused) {
    auto r = check_executable_for_this_machine(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "the update is not a Linux executable for this computer") << c.name;
  }
}

// An install folder as the package lays it out: the program and its hard
// link under the signing name.
struct InstallFolder {
  // dir must stay the first member: exe and sign are initialised from its path.
  TempDir dir;
  fs::path exe = dir.path() / "quorel-desktop";
  fs::path sign = dir.path() / "quorel-sign";
  InstallFolder() {
    fs::copy_file("/bin/true", exe);
    fs::permissions(exe, fs::perms(0755));
    fs::create_hard_link(exe, sign);
  }
  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
    // A directory iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(PassiveInstall, ReplacesTheProgramAndItsLinkTogether) {
  InstallFolder folder;
  Bytes next = read_bytes("/bin/false");
  ASSERT_TRUE(install_executable(folder.exe, next));
  EXPECT_EQ(read_bytes(folder.exe), next);
  EXPECT_EQ(read_bytes(folder.sign), next);
  // Equal bytes would also hold for two separate copies; this demands that both names still lead
  // to one file.
  EXPECT_TRUE(fs::equivalent(folder.exe, folder.sign));
  EXPECT_EQ(fs::status(folder.exe).permissions() & fs::perms(0777), fs::perms(0755));
  // The new program exits with 1 where the old one exits with 0, so the result shows that the
  // replacement really runs.
  EXPECT_EQ(qv::testing::run_program({folder.exe.string()}), 1);
  // No temporary file is left behind.
  EXPECT_EQ(folder.entries(), (std::vector<fs::path>{"quorel-desktop", "quorel-sign"}));
}

TEST(PassiveInstall, LeavesASymbolicSigningLinkAsItIs) {
  InstallFolder folder;
  fs::remove(folder.sign);
  // The target is relative, so the link follows whatever file bears the program's name in that
  // folder.
  fs::create_symlink("quorel-desktop", folder.sign);
  ASSERT_TRUE(install_executable(folder.exe, read_bytes("/bin/false")));
  EXPECT_TRUE(fs::is_symlink(folder.sign));
  EXPECT_EQ(read_bytes(folder.sign), read_bytes("/bin/false"));
}

TEST(PassiveInstall, RefusesWithoutTouchingAnything) {
  InstallFolder folder;
  Bytes before = read_bytes(folder.exe);

  auto not_elf = install_executable(folder.exe, to_bytes("#!/bin/sh\nrm -rf ~\n"));
  ASSERT_FALSE(not_elf);
  EXPECT_EQ(not_elf.error(), "the update is not a Linux executable for this computer");

  fs::permissions(folder.dir.path(), fs::perms(0555));
  auto read_only = install_executable(folder.exe, read_bytes("/bin/false"));
  // Write permission comes back before the first ASSERT, which could otherwise leave the test with
  // a folder whose entries cannot be removed.
  fs::permissions(folder.dir.path(), fs::perms(0755));
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error(), "the install folder " + folder.dir.path().string() + " is not writable");

  EXPECT_EQ(read_bytes(folder.exe), before);
  EXPECT_TRUE(fs::equivalent(folder.exe, folder.sign));
  EXPECT_EQ(folder.entries(), (std::vector<fs::path>{"quorel-desktop", "quorel-sign"}));
}

TEST(SemVer, ReadsTheFeedsVersions) {
  auto v = parse_semver("1.2.3-beta.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (SemVer{1, 2, 3, "beta.1", "build.7"}));
  EXPECT_EQ(parse_semver("0.9.4"), (SemVer{0, 9, 4, "", ""}));
  // Among the less obvious ones, "1.2.3-01" has a numeric identifier with a leading zero and
  // "1.2.3-a..b" has an empty identifier.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-01", "v1.2.3", "1.2.x", " 1.2.3",
                          "1.2.3-a..b"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace qv::platform
