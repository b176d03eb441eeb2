// The rig of the update tests: temporary folders, the real minisign tool
// with a key made at test time, and the identity-server double as a process
// whose download host the test fills through its control API.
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
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "common/bytes.hpp"
#include "common/encoding.hpp"
#include "common/testing/temp_dir.hpp"
#include "net/http_client.hpp"

extern char** environ;

namespace qv::testing {

namespace fs = std::filesystem;

using qv::testing::TempDir;
inline std::string read_text(const fs::path& p) { return read_file(p); }
inline Bytes read_bytes(const fs::path& p) { return to_bytes(read_file(p)); }
inline void write_bytes(const fs::path& p, ByteView bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a program (no shell) and waits; answers its exit status.
inline int run_program(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program (no shell) with its standard output captured.
struct Captured {
  int status = -1;
  std::string out;
};
inline Captured run_capture(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Captured c;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) c.out.append(buf, static_cast<size_t>(n));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(fds[0]);
  return c;
}

// A minisign key pair made by the real tool, without a password.
struct MinisignKey {
  fs::path public_file;
  fs::path secret_file;
  // The key as the build setting carries it: base64 of the public key file.
  std::string configured() const { return encoding::base64_encode(read_text(public_file)); }
};

inline MinisignKey make_minisign_key(const fs::path& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
  if (run_program({"minisign", "-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()}) != 0)
    throw std::runtime_error("minisign -G failed");
  return key;
}

// The .minisig text of `file`, prehashed unless `legacy`.
inline std::string minisign_sign(const MinisignKey& key, const fs::path& file, bool legacy = false,
                                 const std::string& trusted = "timestamp:1 file:package") {
  fs::path out = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
  std::vector<std::string> args = {"minisign", "-S", "-s", key.secret_file.string(), "-m", file.string(),
                                   "-x", out.string(), "-t", trusted};
  if (legacy) args.insert(args.begin() + 2, "-l");
  if (run_program(args) != 0) throw std::runtime_error("minisign -S failed");
  return read_text(out);
}

// The feed's form of a signature: base64 of the .minisig text.
inline std::string feed_signature(const std::string& minisig_text) { return encoding::base64_encode(minisig_text); }

// The identity-server double as a process of its own, for one test.
class DoubleProcess {
 public:
  DoubleProcess() {
    const fs::path source = QV_SOURCE_DIR;
    const fs::path shared_pki = fs::path(QV_BINARY_DIR) / "identity-server-pki";
    fs::create_directories(shared_pki);
    // Tests run in parallel: the PKI is made once, under a lock, and shared.
    std::string script = "import('" + (source / "tests/identity-server/pki.mjs").string() + "').then((m) => m.ensurePki('" +
                         (shared_pki / "pki").string() + "'))";
    if (run_program({"flock", (shared_pki / "lock").string(), "node", "--input-type=module", "-e", script}) != 0)
      throw std::runtime_error("the double's PKI could not be made");
    fs::create_directory_symlink(shared_pki / "pki", dir_.path() / "pki");

    std::string start = (source / "tests/identity-server/start.mjs").string();
    std::string dir = dir_.path().string();
    std::vector<char*> argv = {const_cast<char*>("node"), start.data(), const_cast<char*>("--dir"), dir.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("node could not be started");
    const fs::path info = dir_.path() / "double.json";
    for (int i = 0; i < 600 && !fs::exists(info); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The file is written whole by one call; a short read means "not yet".
    for (int i = 0; i < 100; ++i) {
      auto parsed = nlohmann::json::parse(read_text(info), nullptr, false);
      if (!parsed.is_discarded()) {
        port_ = parsed.at("port").get<int>();
        ca_ = parsed.at("ca").get<std::string>();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port_ == 0) throw std::runtime_error("the double did not start");
  }
  ~DoubleProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  DoubleProcess(const DoubleProcess&) = delete;
  DoubleProcess& operator=(const DoubleProcess&) = delete;

  int port() const { return port_; }
  const std::string& ca() const { return ca_; }

  // How a test build reaches the double.
  net::TestRouting routing() const { return {"127.0.0.1:" + std::to_string(port_), ca_}; }
  platform::Fetch fetch() const { return net::https_fetch(net::HttpClient(routing())); }
  // The same, in the environment, for the test build's programs started from here.
  void export_routing() const {
    ::setenv(net::test_address_variable, routing().address.c_str(), 1);
    ::setenv(net::test_ca_variable, ca_.c_str(), 1);
  }

  // Puts a file on the download host (see routes/downloads.mjs).
  void serve(const nlohmann::json& spec) const { control("POST", "/__control/downloads", spec.dump()); }
  void serve_bytes(const std::string& name, ByteView bytes) const {
    serve({{"name", name}, {"base64", encoding::base64_encode(bytes)}});
  }
  // How many requests reached `path`.
  int requests_to(const std::string& path) const {
    auto answer = nlohmann::json::parse(control("GET", "/__control/requests?path=" + path, ""));
    return static_cast<int>(answer.at("requests").size());
  }

 private:
  static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  std::string control(const std::string& method, const std::string& path, const std::string& body) const {
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    std::string url = "https://127.0.0.1:" + std::to_string(port_) + path;
    std::string out;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
    if (method != "GET") curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(h.get());
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK || status != 200) throw std::runtime_error("control call failed: " + path + " " + out);
    return out;
  }

  TempDir dir_;
  pid_t pid_ = 0;
  int port_ = 0;
  std::string ca_;
};

}  // namespace qv::testing
