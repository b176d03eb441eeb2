// Loading a shared object that the executable carries among its own bytes.
//
// The window's libraries (GTK, WebKitGTK and all they bring) are most of a
// start, and the command-line modes use none of them. The window part is
// therefore a shared object of its own, built into the executable, and only
// the window mode loads it. Its bytes go into an anonymous memory file that
// is sealed against every change before the loader maps it: the code that
// runs is the code of the installed executable, which the updater checked,
// and still one file is all there is to install and replace.
#pragma once

#include <string>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace qv::platform {

// An anonymous memory file holding `bytes`, sealed so that it can no longer
// be written, grown, shrunk or unsealed, by this process or any other. It is
// closed across exec. Answers its descriptor, or the system's text.
Result<int, std::string> sealed_memory_file(const char* name, ByteView bytes);

// Loads the shared object in `bytes` from such a file and answers the address
// of its symbol `entry`. The file stays open for the life of the process: the
// loader knows the object by its path under /proc/self/fd, which debuggers
// and backtraces read.
Result<void*, std::string> load_embedded_module(const char* name, ByteView bytes, const char* entry);

// Gives back the memory that `bytes`, read-only data of the executable's own
// image, takes once read: the pages are read again from the file if used.
void release_image_pages(ByteView bytes);

}  // namespace qv::platform
