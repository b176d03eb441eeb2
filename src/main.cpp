// The one executable: a command-line mode when cli_dispatch picks one,
// otherwise the window app. The mode choice comes first so that `mcp` runs
// on a machine without any display; the window part, with every library the
// window needs, is loaded only after it.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bridge/cli.hpp"
#include "common/json.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "window_part.hpp"

namespace {

int program_main(int argc, char** argv) {
  qv::platform::ignore_broken_pipe_signal();
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(qv::json::valid_utf8(argv[i]));

  qv::platform::SystemEnvironment env;
  if (auto code = qv::bridge::cli_dispatch(args, env, std::cout, std::cerr)) {
    std::cout.flush();
    return *code;
  }
  return run_window_part(argc, argv);
}

}  // namespace

int main(int argc, char** argv) { return program_main(argc, argv); }
