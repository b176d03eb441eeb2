// What the update commands need of the running window app: the "quit" lock
// and the shell's restart. The window app implements it; tests use a fake.
#pragma once

#include <string>

namespace qv::app {

class AppLifecycle {
 public:
  virtual ~AppLifecycle() = default;
  // emit_vidor_lock with the reason "quit": the front end is told and the
  // native listeners (the open-files folder emptied, the channel locked) have
  // run when this returns.
  virtual void emit_quit_lock() = 0;
  // The shell's clean-up before the process ends (the updater's before-exit
  // hook, for an installer that ends the process itself).
  virtual void cleanup_before_exit() = 0;
  // The shell's restart: its clean-up (the single-instance socket closed, so
  // the new process can claim it), then the installed executable started
  // again in place of this process (platform/reexec.hpp). Returns only when
  // the restart could not be made, with its text. May be called from any
  // thread.
  virtual std::string restart() = 0;
};

}  // namespace qv::app
