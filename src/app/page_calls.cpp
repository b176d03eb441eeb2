/*
 * Takes one call from the page, settles whether the window may make it, and routes it to the core
 * table here or to the registry; the outcome goes back through the call's reply. Core, main and
 * blocking commands and calls with separate bytes pass through one CallLane, which starts an entry
 * only after the one before has called done, while the remaining kinds go straight to the
 * registry. A mutex guards the lane's queue and busy flag and is released before an entry starts.
 * An entry that never called done would leave the calls behind it queued.
 */
#include "app/page_calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/app_config.hpp"

namespace qv::app {
namespace {

using Json = ipc::Json;

Json size_of(const platform::WindowGeometry& g) { return {{"width", g.width}, {"height", g.height}}; }
Json position_of(const platform::WindowGeometry& g) { return {{"x", g.x}, {"y", g.y}}; }

using CoreAnswer = std::function<ipc::Outcome(platform::Shell&)>;

// A false answer is still a success: only an error held by the Result becomes a Failure.
ipc::Outcome from(Result<bool, std::string> answer) {
  if (!answer) return err(ipc::Failure(answer.error()));
  return Json(*answer);
}
ipc::Outcome from(Result<Unit, std::string> done) {
  if (!done) return err(ipc::Failure(done.error()));
  return Json(nullptr);
}
CoreAnswer fixed(Json value) {
  return [value = std::move(value)](platform::Shell&) -> ipc::Outcome { return value; };
}

// The granted core commands that this window carries out: queries of the one
// window, and every window flag the configuration fixes as it fixes it.
const std::map<std::string, CoreAnswer, std::less<>>& core_answers() {
  // Built once, on the first call, so the fixed answers are taken then; the others read the Shell
  // passed in with each call and keep no window.
  static const std::map<std::string, CoreAnswer, std::less<>> answers = [] {
    const auto identity = package_identity();
    const auto inner_size = [](platform::Shell& s) -> ipc::Outcome { return size_of(s.inner_geometry()); };
    const auto inner_position = [](platform::Shell& s) -> ipc::Outcome { return position_of(s.inner_geometry()); };
    return std::map<std::string, CoreAnswer, std::less<>>{
        {"core.app.version", fixed(identity.version)},
        {"core.app.name", fixed(identity.product_name)},
        {"core.app.identifier", fixed(identity.identifier)},
        {"core.app.supports_multiple_windows", fixed(false)},
        {"core.event.listen", fixed(nullptr)},
        {"core.event.unlisten", fixed(nullptr)},
        {"core.window.get_all_windows", fixed(Json::array({"main"}))},
        {"core.webview.get_all_webviews", fixed(Json::array({"main"}))},
        {"core.window.inner_size", inner_size},
        {"core.webview.webview_size", inner_size},
        {"core.window.outer_size", [](platform::Shell& s) -> ipc::Outcome { return size_of(s.outer_geometry()); }},
        {"core.window.inner_position", inner_position},
        {"core.webview.webview_position", inner_position},
        {"core.window.outer_position",
         [](platform::Shell& s) -> ipc::Outcome { return position_of(s.outer_geometry()); }},
        {"core.window.scale_factor", [](platform::Shell& s) -> ipc::Outcome { return Json(s.scale_factor()); }},
        {"core.window.is_fullscreen", [](platform::Shell& s) -> ipc::Outcome { return Json(s.is_fullscreen()); }},
        {"core.window.is_minimized", [](platform::Shell& s) -> ipc::Outcome { return Json(s.is_minimized()); }},
        {"core.window.is_maximized", [](platform::Shell& s) -> ipc::Outcome { return Json(s.is_maximized()); }},
        {"core.window.is_decorated", [](platform::Shell& s) -> ipc::Outcome { return Json(s.is_decorated()); }},
        {"core.window.is_resizable", [](platform::Shell& s) -> ipc::Outcome { return Json(s.is_resizable()); }},
        {"core.window.is_maximizable", fixed(true)},
        {"core.window.is_minimizable", fixed(true)},
        {"core.window.is_closable", fixed(true)},
        {"core.window.is_enabled", fixed(true)},
        {"core.window.is_always_on_top", fixed(false)},
        {"core.window.title", [](platform::Shell& s) -> ipc::Outcome { return Json(s.title()); }},
        {"core.window.theme", [](platform::Shell& s) -> ipc::Outcome { return Json(s.theme()); }},
        {"core.window.is_visible", [](platform::Shell& s) { return from(s.is_visible()); }},
        {"core.window.is_focused", [](platform::Shell& s) { return from(s.is_focused()); }},
        {"core.window.internal_toggle_maximize",
         [](platform::Shell& s) -> ipc::Outcome {
           s.toggle_maximize();
           return Json(nullptr);
         }},
        {"core.window.start_dragging", [](platform::Shell& s) { return from(s.start_dragging()); }},
    };
  }();
  return answers;
}

}  // namespace

ipc::Outcome answer_core_command(platform::Shell& shell, std::string_view name, const ipc::ArgJson&) {
  const auto& answers = core_answers();
  if (auto it = answers.find(name); it != answers.end()) return it->second(shell);
  return err(ipc::Failure(fmt::format("{} is not available in this window", name)));
}

std::vector<std::string> answered_core_commands() {
  std::vector<std::string> names;
  for (const auto& [name, answer] : core_answers()) names.push_back(name);
  return names;
}

// run.cpp puts this list into the page script, and takes_these_bytes checks incoming calls against
// the same command table, so both sides agree on which arguments travel apart.
platform::ByteCommands byte_commands() {
  platform::ByteCommands out;
  for (const auto& c : ipc::command_table())
    if (c.moves_bytes) out.emplace_back(std::string(c.name), std::vector<std::string>(c.byte_args.begin(), c.byte_args.end()));
  return out;
}

// ---- CallLane

void CallLane::submit(platform::Shell& shell, Entry entry) {
  {
    // Testing busy_ and joining the queue share one lock; otherwise next could find the queue
    // empty and clear busy_ just before the entry is added, leaving it stranded.
    std::lock_guard lock(mutex_);
    shell_ = &shell;
    if (busy_) {
      waiting_.push_back(std::move(entry));
      return;
    }
    busy_ = true;
  }
  // Started outside the lock: a main entry may call done before it returns, and next would then
  // lock the same non-recursive mutex again.
  start(std::move(entry), true);
}

// Starts the entry on the current thread unless it needs the main thread and this is another. Say
// a blocking A is followed by a main B: A's done(false) reaches next on the pool, which pops B and
// posts it to the shell, where it starts with on_main true. busy_ stays set meanwhile, so a call
// submitted in between queues behind B.
void CallLane::start(Entry entry, bool on_main) {
  if (entry.on_main && !on_main) {
    shell_->post([this, entry = std::move(entry)]() mutable { start(std::move(entry), true); });
    return;
  }
  entry.start([this](bool done_on_main) { next(done_on_main); });
}

void CallLane::next(bool on_main) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      // busy_ is cleared only here, with the queue seen empty under the lock, so a waiting entry
      // implies a busy lane.
      busy_ = false;
      return;
    }
    entry = std::move(waiting_.front());
    waiting_.pop_front();
  }
  start(std::move(entry), on_main);
}

namespace {

using Answer = std::function<void(ipc::Outcome)>;

void dispatch(ipc::Registry& registry, const std::string& name, ipc::ArgJson args, const Answer& answer) {
  // Standard exceptions stop here so that the lane's entries still reach done after dispatch; one
  // that escaped would leave the lane busy.
  try {
    if (!registry.invoke(name, std::move(args), answer)) answer(err(ipc::Failure(ipc::not_found_text(name))));
  } catch (const std::exception& e) {
    answer(err(ipc::Failure(e.what())));
  }
}

// Only a command that moves file bytes takes them apart, and only in the
// arguments that carry them.
bool takes_these_bytes(const platform::PageCall& call) {
  const auto* spec = ipc::find_command(call.name);
  if (!spec || !spec->moves_bytes) return false;
  // Each key sent apart must be listed for the command; with no keys the test passes, since all_of
  // holds for an empty range.
  return std::all_of(call.byte_keys.begin(), call.byte_keys.end(), [spec](const std::string& key) {
    return std::find(spec->byte_args.begin(), spec->byte_args.end(), key) != spec->byte_args.end();
  });
}

}  // namespace

void handle_page_call(PageCallDeps& deps, platform::PageCall call) {
  // Copied out so that answer owns what it needs: pool work may call it after this function has
  // returned and call is gone.
  auto reply = call.reply;
  Answer answer = [reply](ipc::Outcome outcome) {
    if (outcome)
      reply(true, std::move(*outcome));
    else
      reply(false, Json(outcome.error().text));
  };
  // Refusals are answered before the lane is involved, so they neither wait for earlier calls nor
  // hold up later ones.
  switch (window_permission(call.name)) {
    case Permission::Unknown:
      return answer(err(ipc::Failure(ipc::not_found_text(call.name))));
    case Permission::NotAllowed:
      return answer(err(ipc::Failure(not_allowed_text(call.name))));
    case Permission::Granted:
      break;
  }
  if (call.await_bytes) {
    if (!takes_these_bytes(call)) return answer(err(ipc::Failure("malformed call")));
    // The callbacks hold the name and the answer, never the call: the
    // shell's state for the bytes outlives neither.
    auto await_bytes = std::move(call.await_bytes);
    // The closures refer to the registry and the pool themselves, not to deps, which is a local of
    // the invoke hook in run.cpp and may be gone when they run. The entry keeps its place in the
    // lane until done, through both the arrival of the bytes and the handler's run.
    deps.lane.submit(deps.shell, {false, [&registry = deps.registry, &blocking = deps.blocking, name = call.name,
                                          answer, await_bytes](CallLane::Done done) {
                                    await_bytes([&registry, &blocking, name, answer,
                                                 done](Result<ipc::ArgJson, std::string> args) {
                                      if (!args) {
                                        answer(err(ipc::Failure(args.error())));
                                        // Nothing is dispatched, but the lane must still be
                                        // released; true reports the main thread, so a main entry
                                        // next in line starts without a post.
                                        return done(true);
                                      }
                                      auto taken = std::make_shared<ipc::ArgJson>(std::move(*args));
                                      blocking.post([&registry, name, answer, done, taken] {
                                        dispatch(registry, name, std::move(*taken), answer);
                                        done(false);
                                      });
                                    });
                                  }});
    return;
  }
  // Core commands share the lane so that order holds: a window query sent after a blocking command
  // is answered after that command has run.
  if (call.name.starts_with("core.")) {
    auto args = std::make_shared<ipc::ArgJson>(std::move(call.args));
    return deps.lane.submit(deps.shell, {true, [&shell = deps.shell, name = call.name, args, answer](CallLane::Done done) {
                                           try {
                                             answer(answer_core_command(shell, name, *args));
                                           } catch (const std::exception& e) {
                                             answer(err(ipc::Failure(e.what())));
                                           }
                                           done(true);
                                         }});
  }
  const auto kind = ipc::Registry::kind_of(call.name);
  // These kinds take no place in the lane, so such a call can be dispatched while earlier ones are
  // still waiting.
  if (kind != ipc::RunKind::Main && kind != ipc::RunKind::Blocking)
    return dispatch(deps.registry, call.name, std::move(call.args), answer);
  // Entry holds a std::function, whose copies would copy its captures; the shared pointer keeps
  // one set of arguments. dispatch moves them out, so an entry is good for a single run.
  auto args = std::make_shared<ipc::ArgJson>(std::move(call.args));
  if (kind == ipc::RunKind::Blocking)
    return deps.lane.submit(deps.shell, {false, [&registry = deps.registry, &blocking = deps.blocking, name = call.name,
                                                 args, answer](CallLane::Done done) {
                                           blocking.post([&registry, name, args, answer, done] {
                                             dispatch(registry, name, std::move(*args), answer);
                                             done(false);
                                           });
                                         }});
  deps.lane.submit(deps.shell, {true, [&registry = deps.registry, name = call.name, args, answer](CallLane::Done done) {
                                  dispatch(registry, name, std::move(*args), answer);
                                  done(true);
                                }});
}

}  // namespace qv::app
