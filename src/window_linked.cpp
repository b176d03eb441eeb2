// A build without the window has none of the window's libraries to keep out
// of the command-line modes: its window part is linked into the executable.
#include "window_part.hpp"

extern "C" int qv_window_main(int argc, char** argv);

int run_window_part(int argc, char** argv) { return qv_window_main(argc, argv); }
