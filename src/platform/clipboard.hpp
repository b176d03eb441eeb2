// The desktop clipboard, for copying a secret that is cleared again later.
//
// Linux: the GTK clipboard (CLIPBOARD selection), touched only on the main
// thread; calls from other threads are carried there. A secret is offered
// with the "x-kde-passwordManagerHint" target holding "secret" beside its
// text targets, so clipboard history managers skip it. While we own the
// selection the value stays in this process (the X11 and Wayland owner
// serves it on request); it is wiped when we lose or give up the selection,
// and never handed to a clipboard manager at exit.
//
// Every callback runs exactly once, on the main thread for the GTK
// clipboard. Fake: platform/testing/fake_clipboard.hpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace qv::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts `text` on the clipboard as a secret; the error text on failure.
  virtual void write_secret(std::string text, std::function<void(Status<std::string>)> done) = 0;
  // The clipboard's text; nothing when it holds no text or cannot be read.
  virtual void read_text(std::function<void(std::optional<std::string>)> done) = 0;
  // Empties the clipboard; failures are ignored.
  virtual void clear(std::function<void()> done) = 0;
};

// The window build's clipboard (GTK); in a build without a window, one
// whose writes fail with "this build has no clipboard".
std::unique_ptr<Clipboard> make_clipboard();

}  // namespace qv::platform
