// The whole update inside a temporary install folder: an old build checks,
// downloads and installs a signed new build over its own file, restarts into
// it in the same process, and the new build reports its version.
#include <gtest/gtest.h>

#include "support/update_rig.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(UpdateEndToEnd, TheProcessReexecutesTheInstalledNewBuild) {
  qv::testing::DoubleProcess double_;
  // The probe reads its routing from the environment it inherits, so this has to happen before the
  // probe is started.
  double_.export_routing();
  qv::testing::TempDir work;
  const fs::path probes = fs::path(QV_BINARY_DIR) / "tests" / "app";
  const fs::path install = work.path() / "install";
  fs::create_directory(install);
  // The old build gets the installed name, so the update replaces the very file the running
  // process was started from.
  fs::copy_file(probes / "update-probe-0.9.4", install / "quorel-desktop");
  fs::create_hard_link(install / "quorel-desktop", install / "quorel-sign");

  auto key = qv::testing::make_minisign_key(work.path(), "release");
  const auto next = qv::testing::read_bytes(probes / "update-probe-0.9.5");
  qv::testing::write_bytes(work.path() / "next", next);
  // The signature and the size are taken from the same bytes that are served below; a difference
  // in either would stop the probe at its download.
  double_.serve({{"name", "quorel-vault-windows-x86_64-latest.json"},
                 {"json",
                  {{"version", "0.9.5"},
                   {"url", "https://download.orbiline.test/quorel-desktop-0.9.5"},
                   {"signature", qv::testing::feed_signature(qv::testing::minisign_sign(key, work.path() / "next"))},
                   {"size", next.size()}}}});
  double_.serve_bytes("quorel-desktop-0.9.5", next);
  ::setenv("QV_PROBE_PUBLIC_KEY", key.configured().c_str(), 1);

  // The restart replaces the program inside the same process, so this one capture holds the output
  // of the old build followed by that of the new one.
  auto run = qv::testing::run_capture({(install / "quorel-desktop").string()});
  ::unsetenv("QV_PROBE_PUBLIC_KEY");

  std::vector<std::string> lines;
  // Cuts at each newline and drops text after the last one: "a\nb\n" gives "a" and "b".
  for (size_t start = 0, nl; (nl = run.out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(run.out.substr(start, nl - start));
  // Six lines come from the old build and three from the new one. The assertion also guards the
  // access to `lines[0]` below.
  ASSERT_EQ(lines.size(), 9u) << run.out;
  const std::string pid = lines[0].substr(lines[0].rfind(' ') + 1);
  // The same pid in both "probe" lines shows a re-execution, not a second process. The second "fd
  // closed" shows that the descriptor the old build opened did not pass through. The new build
  // finds its own version in the feed, so it stops there instead of updating again.
  EXPECT_EQ(lines, (std::vector<std::string>{"probe 0.9.4 pid " + pid, "fd closed", "check: 0.9.5", "download: ok",
                                             "vidor-lock quit", "restarting", "probe 0.9.5 pid " + pid, "fd closed",
                                             "check: none"}));
  // Zero comes from the new build's "none" branch; had the install returned to the old build, the
  // status would be 1.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(qv::testing::read_bytes(install / "quorel-desktop"), next);
  EXPECT_TRUE(fs::equivalent(install / "quorel-desktop", install / "quorel-sign"));
}

}  // namespace
