// The window app, entered once cli_dispatch picked no command-line mode.
#pragma once

// Loads the window part and runs it with main's arguments; answers the
// process's exit code.
int run_window_part(int argc, char** argv);
