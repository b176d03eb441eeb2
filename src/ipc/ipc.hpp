// The IPC command surface: the command table, the registry that every module
// adds its handlers to, the shell's argument decoder, and the one failure exit
// of a command.
//
// Every command the front end may call is written once in the command
// manifest, src/ipc/commands.json (name, where it runs, its arguments and its
// answer); the table here, the window's grant and the front end's bridge come
// from it. A module exports the handlers of the commands it owns as one list
// (`handlers(...)`), which the app registers. A name of the table without a
// handler yet is answered as not found.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "ipc/app_error.hpp"

namespace qv::ipc {

// A command's answer. Its keys keep the order in which the command wrote
// them, all the way into the page: records are written in their own order.
using Json = nlohmann::ordered_json;
// A call's arguments, read by key.
using ArgJson = nlohmann::json;

// Main: on the main thread, in the order the page sent it among the other
// main commands. Blocking: in that same order (no main command runs beside
// it), but on the blocking pool, which its caller chooses; the registry runs
// it where it is invoked. Task and Pool: posted to their executors.
enum class RunKind { Main, Task, Pool, Blocking };

// An argument as the manifest declares it.
enum class ArgType { Text, Number, Boolean, Object, Array, Any };
struct ArgSpec {
  std::string_view key;
  ArgType type;
  // The key may be left out.
  bool optional;
  // null is a value the command takes.
  bool nullable;
};

// One command of the manifest.
struct CommandSpec {
  std::string_view name;
  RunKind kind;
  // In the order the front end sends them and the body decodes them.
  std::span<const ArgSpec> args;
  // The command moves a file's bytes: the page sends them apart from its
  // message, through the shell's path for file bytes.
  bool moves_bytes = false;
  // The text arguments that carry them as base64.
  std::span<const std::string_view> byte_args;
};

// Every command of the manifest, in its order.
std::span<const CommandSpec> command_table();
// The command of that exact name (bytes, case and all), or nothing.
const CommandSpec* find_command(std::string_view name);

// A call's failure: the text that reaches the front end as a JSON string.
struct Failure {
  std::string text;
  Failure() = default;
  explicit Failure(std::string t) : text(std::move(t)) {}
  // to_invoke_error: an AppError's display text.
  Failure(const AppError& e) : text(e.display()) {}  // NOLINT(google-explicit-constructor)
  bool operator==(const Failure&) const = default;
};

Failure to_invoke_error(const AppError& e);

// The shell's own failure texts.
// "Command {name} not found"
std::string not_found_text(std::string_view name);
// "invalid args `{key}` for command `{name}`: {detail}"
std::string invalid_args_text(std::string_view key, std::string_view name, std::string_view detail);

using Outcome = Result<Json, Failure>;

// Decodes a command's declared arguments from the call's JSON object, with
// the shell's argument error "invalid args `{key}` for command `{name}`: {detail}".
// A missing required key (or arguments that are not an object) has the
// detail "command {name} missing required key {key}"; a value of the wrong
// kind or range has the JSON reader's own words ("invalid type: string
// \"x\", expected a boolean", "invalid value: integer `-1`, expected u64").
// Keys a command does not read are ignored. A body decodes its arguments in
// the order it declares them and returns the first failure (QV_TRY).
class Args {
 public:
  Args(std::string_view command, const ArgJson& object);
  // Takes the arguments over without a copy (file contents can be large).
  Args(std::string_view command, ArgJson&& object);

  const std::string& command() const { return command_; }
  const ArgJson& raw() const { return object_; }

  Result<std::string, Failure> text(std::string_view key) const;
  Result<std::optional<std::string>, Failure> text_or_null(std::string_view key) const;
  Result<bool, Failure> boolean(std::string_view key) const;
  Result<std::uint64_t, Failure> u64(std::string_view key) const;
  // Optional forms: a missing key and null both give nothing.
  Result<std::optional<bool>, Failure> boolean_or_null(std::string_view key) const;
  Result<std::optional<std::uint64_t>, Failure> u64_or_null(std::string_view key) const;
  // `expected` names the wanted kind in a wrong-type detail (the shell's
  // words: "a map", "a sequence", "struct Input", ...).
  Result<ArgJson, Failure> object(std::string_view key, std::string_view expected = "a map") const;
  Result<std::optional<ArgJson>, Failure> object_or_null(std::string_view key,
                                                      std::string_view expected = "a map") const;
  Result<ArgJson, Failure> array(std::string_view key, std::string_view expected = "a sequence") const;
  Result<std::optional<ArgJson>, Failure> array_or_null(std::string_view key,
                                                     std::string_view expected = "a sequence") const;
  // Any JSON value under the key, required.
  Result<ArgJson, Failure> value(std::string_view key) const;
  // Any JSON value under the key, missing or null allowed.
  Result<std::optional<ArgJson>, Failure> value_or_null(std::string_view key) const;

  // The argument error for a check that a command makes while it decodes
  // `key` (the detail is the check's own sentence).
  Failure invalid(std::string_view key, std::string_view detail) const;

 private:
  std::string command_;
  ArgJson object_;
};

using Reply = std::function<void(Outcome)>;
// A body that answers when it returns.
using Body = std::function<Outcome(const Args&)>;
// A body that answers later through `reply`, exactly once (waits on timers,
// sockets or the person without parking a thread).
using AsyncBody = std::function<void(const Args&, Reply reply)>;

// Where "task" and "pool" commands run.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> work) = 0;
};

// Runs work at once on the calling thread (tests, and processes without a
// runtime).
class InlineExecutor final : public Executor {
 public:
  void post(std::function<void()> work) override { work(); }
};

// A module's body for one command, with the run kind the module expects
// (which must be the manifest's).
struct Handler {
  std::string name;
  RunKind kind;
  Body body;
  AsyncBody async_body;
};
using Handlers = std::vector<Handler>;

inline Handler handler(std::string_view name, RunKind kind, Body body) {
  return Handler{std::string(name), kind, std::move(body), nullptr};
}
// A body that answers later through its reply.
inline Handler async_handler(std::string_view name, RunKind kind, AsyncBody body) {
  return Handler{std::string(name), kind, nullptr, std::move(body)};
}

class Registry {
 public:
  Registry(Executor& tasks, Executor& pool);

  // Registers a module's handlers; each as add() below.
  void add(Handlers handlers);

  // Registers the body of a known command. Registering a name outside the
  // command table, with another run kind than the table's, or twice, is a
  // programming error and aborts.
  void add(std::string_view name, Body body);
  void add_async(std::string_view name, AsyncBody body);
  // The same, stating the run kind the module expects; a kind other than
  // the table's aborts too.
  void add(std::string_view name, RunKind kind, Body body);
  void add_async(std::string_view name, RunKind kind, AsyncBody body);

  // invoke_handler: runs one call. Answers false, without replying, for a
  // name that is not handled; the shell then answers "Command {} not found".
  // A handled call gets exactly one reply: a "main" or "blocking" body runs
  // here and has answered when this returns (an async body may answer later); a "task"
  // or "pool" body is posted to its executor and answers from there. An
  // exception from a body becomes a failure; an async body that drops its
  // reply without answering answers "the command ended without an answer".
  // The arguments are taken over (a file argument can be tens of megabytes).
  bool invoke(std::string_view name, ArgJson args, Reply reply);

  bool registered(std::string_view name) const;
  // The run kind of a command of the table, or nothing for an unknown name.
  static std::optional<RunKind> kind_of(std::string_view name);
  // The names that have a body, in no particular order.
  std::vector<std::string> registered_names() const;
  // Every command name of the table, in the table's order.
  static const std::vector<std::string>& command_names();

 private:
  struct Entry {
    RunKind kind;
    Body body;
    AsyncBody async_body;
  };
  Executor& tasks_;
  Executor& pool_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace qv::ipc
