// The window app: assembly, start-up and the event loop.
#pragma once

#include <string>
#include <vector>

namespace qv::app {

// Builds and runs the window app; answers the process's exit code. A second
// start hands over to the running instance and answers 0.
int run(const std::vector<std::string>& args);

}  // namespace qv::app
