// The window part's one entry point. The executable loads this shared object
// only when cli_dispatch picked no command-line mode, and hands it the
// process's arguments as main had them.
#include <string>
#include <vector>

#include "app/run.hpp"
#include "common/json.hpp"

extern "C" __attribute__((visibility("default"))) int qv_window_main(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(qv::json::valid_utf8(argv[i]));
  return qv::app::run(args);
}
