// The DevTools client's readers on bytes a browser (or whatever listens on
// the debugging port) may send: the target list it picks a tab from, and the
// WebSocket frames it reads answers from. Any bytes give an answer or an
// error, never a crash, and what the reader keeps never passes the message
// limit. The first input byte says where the list ends and how the frames
// arrive (the chunk size of each read).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/browser/cdp_connection.hpp"
#include "common/testing/fake_random.hpp"

namespace {

// A socket whose reads hand out the input in chunks, then report the peer
// gone; what is sent is counted and dropped.
class ScriptedSocket final : public qv::platform::TcpConnection {
 public:
  ScriptedSocket(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  void set_read_timeout(std::chrono::milliseconds) override {}
  qv::Result<std::size_t, int> read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, chunk_, bytes_.size()});
    std::copy_n(bytes_.data(), n, buffer);
    bytes_.remove_prefix(n);
    return n;
  }
  bool send_all(std::string_view bytes) override { return !bytes.empty(); }
  void shutdown_send() override {}

 private:
  std::string_view bytes_;
  std::size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = std::min<std::size_t>(size - 1, static_cast<std::size_t>(data[0]) * 4);
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view list = rest.substr(0, split);
  const std::string_view frames = rest.substr(split);

  using namespace qv::bridge::browser;
  const DevtoolsAddress endpoint{"127.0.0.1", 9222, "/"};
  auto tab = choose_tab(list, endpoint, "https://login.example.com/sign-in");
  if (tab && tab->empty()) std::abort();

  qv::testing::FakeRandom random;
  const std::size_t chunk = 1 + (data[0] % 7) * 9;
  CdpConnection connection(std::make_unique<ScriptedSocket>(frames, chunk), std::string(), random);
  connection.set_call_limit(std::chrono::milliseconds(50));
  for (int i = 0; i < 3 && !connection.closed(); ++i) (void)connection.call("Runtime.evaluate", qv::json::Json::object());
  connection.close();
  return 0;
}
