// The page's command calls as the shell receives them: the window's grant
// is checked first, the granted core commands are answered here, and the
// program's own commands go to the dispatcher.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/ipc.hpp"
#include "platform/web_shell.hpp"

namespace qv::app {

// The page's "main" and "blocking" commands run one after another in the
// order the page sent them. A main one runs on the main thread at once. A
// blocking one, and a call whose file bytes come apart (which holds its
// place while they arrive), runs on the blocking pool: tens of megabytes are
// read, sealed or opened there, not on the main loop. Calls sent after it
// wait until it has run.
class CallLane {
 public:
  // `start` runs the entry and calls `done` (on any thread, with whether it
  // is the main thread) once it has run.
  using Done = std::function<void(bool on_main)>;
  struct Entry {
    bool on_main;
    std::function<void(Done done)> start;
  };
  // On the main thread.
  void submit(platform::Shell& shell, Entry entry);

 private:
  void start(Entry entry, bool on_main);
  void next(bool on_main);

  std::mutex mutex_;
  std::deque<Entry> waiting_;
  bool busy_ = false;
  platform::Shell* shell_ = nullptr;
};

struct PageCallDeps {
  ipc::Registry& registry;
  // The window that the granted core queries describe.
  platform::Shell& shell;
  CallLane& lane;
  // Where calls with file bytes run.
  ipc::Executor& blocking;
};

// Answers the call exactly once (later, for a "task" or "pool" command).
void handle_page_call(PageCallDeps& deps, platform::PageCall call);

// The answer of a granted core command, or the shell's error for one that
// this window does not carry out.
ipc::Outcome answer_core_command(platform::Shell& shell, std::string_view name, const ipc::ArgJson& args);
// The core commands that answer_core_command carries out.
std::vector<std::string> answered_core_commands();

// The commands whose file bytes travel apart from their messages, each with
// its base64 arguments (the command manifest's `bytes`).
platform::ByteCommands byte_commands();

}  // namespace qv::app
