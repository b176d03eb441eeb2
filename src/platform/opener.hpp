// Opening a URL in the default browser, or a file with its default app.
//
// The error text is the opener's own and reaches the front end as the
// command's failure. Fake: platform/testing/recording_opener.hpp.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qv::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status<std::string> open_url(std::string_view url) = 0;
  virtual Status<std::string> open_path(const std::filesystem::path& path) = 0;
};

// For processes without GTK (the command line): starts `program` (default
// "xdg-open", found on PATH) with the URL or path as its one argument,
// without a shell, with standard input, output and error on /dev/null (the
// command line's standard streams carry the agent's protocol), in a session
// of its own and without our other file descriptors. The child is always
// reaped: the call waits up to `wait` for it (a non-zero exit is the
// failure "{program} failed with exit code N"), after which a background
// reaper waits for it.
class SpawnOpener final : public Opener {
 public:
  explicit SpawnOpener(std::string program = "xdg-open",
                       std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  Status<std::string> open_url(std::string_view url) override;
  Status<std::string> open_path(const std::filesystem::path& path) override;

 private:
  Status<std::string> run(const std::string& argument);
  std::string program_;
  std::chrono::milliseconds wait_;
};

}  // namespace qv::platform
