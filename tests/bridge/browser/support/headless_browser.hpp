// Debian's chromium, started headless for one test: a fresh profile folder,
// the DevTools port the browser picks, and no sandbox only when running as
// root (where chromium refuses to start with one).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this. It is handed to the spawn call so that chromium
// inherits the test's environment.
extern char** environ;

namespace qv::bridge::browser::testing {

// A failed start is not thrown: the port stays 0, so a test has to check running() before it uses
// endpoint().
class HeadlessBrowser {
 public:
  HeadlessBrowser() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char folder[] = "/tmp/qv-chromium-XXXXXX";
    if (!::mkdtemp(folder)) return;
    profile_ = folder;
    std::vector<std::string> args = {"chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + profile_.string(),
                                     "--remote-debugging-port=0"};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    // These pointers lead into the strings of `args`, so `args` must not change from here until
    // the spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "chromium", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // With port 0 chromium picks a free one and writes it on the first line of this file in its
    // profile. The file may be absent or empty at first, hence the polling, for at most 30
    // seconds.
    while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < until) {
      std::ifstream file(profile_ / "DevToolsActivePort");
      std::string line;
      if (std::getline(file, line) && !line.empty()) port_ = static_cast<std::uint16_t>(std::stoul(line));
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~HeadlessBrowser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // Chromium has been waited for by now, so it no longer writes into the folder. The error code
    // keeps remove_all from throwing out of a destructor.
    std::error_code ignored;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ignored);
  }
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  bool running() const { return port_ != 0; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path profile_;
  // Stays -1 when nothing was started. The destructor has to test for that, since kill() with -1
  // signals every process it may reach.
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qv::bridge::browser::testing
