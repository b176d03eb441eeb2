/*
 * Checks command handlers against a built-in table as they are registered, and runs them by name
 * when a call comes in. A bad registration aborts the process, while a call's failure travels back
 * through its Reply. invoke() wraps the arguments in Args and the Reply in a shared ReplyOnce,
 * then runs the body in place or posts it to one of two executors. Bodies read arguments through
 * the typed getters of Args, which turn a missing key or a wrong type into a Failure. entries_ is
 * read without a lock, so registration has to be over before calls can arrive on another thread.
 */
#include "ipc/ipc.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/json.hpp"

namespace qv::ipc {
namespace {

#include "ipc/command_table.inc"

[[noreturn]] void registry_abort(std::string_view why, std::string_view name) {
  // A view need not end in a NUL, so each length is passed as the precision, which printf takes as
  // an int.
  std::fprintf(stderr, "quorel: IPC registry: %.*s: %.*s\n", static_cast<int>(why.size()), why.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

const char* kind_name(RunKind k) {
  switch (k) {
    case RunKind::Main: return "main";
    case RunKind::Task: return "task";
    case RunKind::Pool: return "pool";
    case RunKind::Blocking: return "blocking";
  }
  return "?";
}

// The one answer of a call. A second answer is dropped; an answer that never
// comes (every copy of the reply dropped) becomes a failure, so the front
// end's call always settles.
class ReplyOnce {
 public:
  explicit ReplyOnce(Reply reply) : reply_(std::move(reply)) {}
  // Runs on whichever thread drops the last share, so the reply can be called from an executor's
  // thread.
  ~ReplyOnce() {
    if (!answered_.exchange(true)) deliver(err(Failure("the command ended without an answer")));
  }
  void answer(Outcome outcome) {
    // exchange() sets the flag and returns its old value in one step, so when two threads answer
    // at once exactly one sees false and delivers.
    if (answered_.exchange(true)) return;
    deliver(std::move(outcome));
  }

 private:
  // An exception from reply_ has to stop here: the destructor calls this too, and one leaving a
  // destructor would end the process.
  void deliver(Outcome outcome) {
    try {
      reply_(std::move(outcome));
    } catch (...) {
      // The reply channel itself failed; there is no one left to tell.
    }
  }
  std::atomic<bool> answered_{false};
  Reply reply_;
};

// Call this only inside a catch block: it rethrows the exception being handled to learn its type,
// and a bare throw with none active terminates the process.
Failure failure_from_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return to_invoke_error(AppError::message(fmt::format("unexpected failure: {}", e.what())));
  } catch (...) {
    return to_invoke_error(AppError::message("unexpected failure"));
  }
}

// For command "open" and key "path" the text is "invalid args `path` for command `open`: command
// open missing required key path".
Failure missing(std::string_view command, std::string_view key) {
  return Failure(invalid_args_text(key, command, fmt::format("command {} missing required key {}", command, key)));
}

}  // namespace

// Only the display text goes into the Failure; the kind and the system code are not passed as
// separate values.
Failure to_invoke_error(const AppError& e) { return Failure(e.display()); }

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string invalid_args_text(std::string_view key, std::string_view name, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name, detail);
}

// ---- Args

Args::Args(std::string_view command, const ArgJson& object) : command_(command), object_(object) {}
Args::Args(std::string_view command, ArgJson&& object) : command_(command), object_(std::move(object)) {}

Failure Args::invalid(std::string_view key, std::string_view detail) const {
  return Failure(invalid_args_text(key, command_, detail));
}

namespace {
// The value under `key`: nothing when the key is missing (or the arguments
// are not an object).
const ArgJson* lookup(const ArgJson& object, std::string_view key) {
  // Arguments that are not an object therefore make a required read report a missing key, and an
  // optional read give nothing.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
}  // namespace

namespace {
// `read` takes one JSON value and gives the value, or the JSON reader's detail.
template <class T, class Read>
Result<T, Failure> read_required(const Args& args, std::string_view key, Read read) {
  const ArgJson* v = lookup(args.raw(), key);
  // Only absence fails here. A null counts as present and goes on to `read`, unlike in
  // read_optional.
  if (!v) return err(missing(args.command(), key));
  auto r = read(*v);
  // A reader knows only the value, so the key and the command name are added to its detail here.
  if (!r) return err(args.invalid(key, r.error()));
  return std::move(r).value();
}

// Optional arguments may be missing or null.
template <class T, class Read>
Result<std::optional<T>, Failure> read_optional(const Args& args, std::string_view key, Read read) {
  const ArgJson* v = lookup(args.raw(), key);
  // This is a success holding an empty optional, so a body cannot tell a missing key from a null
  // one.
  if (!v || v->is_null()) return std::optional<T>();
  auto r = read(*v);
  if (!r) return err(args.invalid(key, r.error()));
  return std::optional<T>(std::move(r).value());
}

Result<std::string, std::string> read_text(const ArgJson& v) {
  if (auto s = json::as_string(v)) return *s;
  return err(json::invalid_type(v, "a string"));
}
Result<bool, std::string> read_bool(const ArgJson& v) {
  if (auto b = json::as_bool(v)) return *b;
  return err(json::invalid_type(v, "a boolean"));
}
Result<std::uint64_t, std::string> read_u64(const ArgJson& v) {
  if (auto n = json::as_u64(v)) return *n;
  return err(json::u64_detail(v));
}
// Accepts whatever is there, null included, so Args::value fails only when the key is missing.
Result<ArgJson, std::string> read_any(const ArgJson& v) { return v; }

// Objects and arrays name the wanted kind in their detail, which the caller
// chooses.
auto kind_reader(bool (ArgJson::*is_kind)() const noexcept, std::string_view expected) {
  // The lambda keeps only a view of `expected`. The getters below use it up within the same call,
  // while the caller's characters are still alive.
  return [is_kind, expected](const ArgJson& v) -> Result<ArgJson, std::string> {
    if ((v.*is_kind)()) return v;
    return err(json::invalid_type(v, expected));
  };
}
}  // namespace

Result<std::string, Failure> Args::text(std::string_view key) const { return read_required<std::string>(*this, key, read_text); }
Result<std::optional<std::string>, Failure> Args::text_or_null(std::string_view key) const {
  return read_optional<std::string>(*this, key, read_text);
}
Result<bool, Failure> Args::boolean(std::string_view key) const { return read_required<bool>(*this, key, read_bool); }
Result<std::optional<bool>, Failure> Args::boolean_or_null(std::string_view key) const {
  return read_optional<bool>(*this, key, read_bool);
}
Result<std::uint64_t, Failure> Args::u64(std::string_view key) const {
  return read_required<std::uint64_t>(*this, key, read_u64);
}
Result<std::optional<std::uint64_t>, Failure> Args::u64_or_null(std::string_view key) const {
  return read_optional<std::uint64_t>(*this, key, read_u64);
}
Result<ArgJson, Failure> Args::object(std::string_view key, std::string_view expected) const {
  return read_required<ArgJson>(*this, key, kind_reader(&ArgJson::is_object, expected));
}
Result<std::optional<ArgJson>, Failure> Args::object_or_null(std::string_view key, std::string_view expected) const {
  return read_optional<ArgJson>(*this, key, kind_reader(&ArgJson::is_object, expected));
}
Result<ArgJson, Failure> Args::array(std::string_view key, std::string_view expected) const {
  return read_required<ArgJson>(*this, key, kind_reader(&ArgJson::is_array, expected));
}
Result<std::optional<ArgJson>, Failure> Args::array_or_null(std::string_view key, std::string_view expected) const {
  return read_optional<ArgJson>(*this, key, kind_reader(&ArgJson::is_array, expected));
}
Result<ArgJson, Failure> Args::value(std::string_view key) const { return read_required<ArgJson>(*this, key, read_any); }
// Cannot fail on a type: null and a missing key both give nothing, and read_any takes the rest.
Result<std::optional<ArgJson>, Failure> Args::value_or_null(std::string_view key) const {
  return read_optional<ArgJson>(*this, key, read_any);
}

// ---- Registry

Registry::Registry(Executor& tasks, Executor& pool) : tasks_(tasks), pool_(pool) {}

std::span<const CommandSpec> command_table() { return manifest_table; }

const CommandSpec* find_command(std::string_view name) {
  // Built on the first call, which the language guards against concurrent callers. The keys are
  // views of the table's names, and a name listed twice would keep its first entry.
  static const std::unordered_map<std::string_view, const CommandSpec*> by_name = [] {
    std::unordered_map<std::string_view, const CommandSpec*> m;
    for (const auto& c : manifest_table) m.emplace(c.name, &c);
    return m;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

// Answers from the table whether or not a body is registered; registered() looks at entries_
// instead.
std::optional<RunKind> Registry::kind_of(std::string_view name) {
  if (const CommandSpec* c = find_command(name)) return c->kind;
  return std::nullopt;
}

const std::vector<std::string>& Registry::command_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& c : manifest_table) v.emplace_back(c.name);
    return v;
  }();
  return names;
}

// Set against command_names(), this shows which table commands have no body yet and would make
// invoke() return false.
std::vector<std::string> Registry::registered_names() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

void Registry::add(Handlers handlers) {
  for (auto& h : handlers) {
    // A handler with both bodies uses the plain one. One with neither goes to add_async(), where
    // the empty-body check aborts.
    if (h.body)
      add(h.name, h.kind, std::move(h.body));
    else
      add_async(h.name, h.kind, std::move(h.async_body));
  }
}

bool Registry::registered(std::string_view name) const { return entries_.find(name) != entries_.end(); }

namespace {
// The overloads without a kind take it from here, so the kind comparison in check_registration()
// cannot fail for them.
RunKind table_kind_or_abort(std::string_view name) {
  auto kind = Registry::kind_of(name);
  if (!kind) registry_abort("not a command of the table", name);
  return *kind;
}
}  // namespace

void Registry::add(std::string_view name, Body body) { add(name, table_kind_or_abort(name), std::move(body)); }

void Registry::add_async(std::string_view name, AsyncBody body) {
  add_async(name, table_kind_or_abort(name), std::move(body));
}

namespace {
void check_registration(std::string_view name, RunKind kind, bool has_body) {
  auto table_kind = Registry::kind_of(name);
  if (!table_kind) registry_abort("not a command of the table", name);
  // invoke() chooses where to run from the registered kind, so it has to agree with the table. A
  // body given as Main for a Pool command aborts with "runs as pool, not main".
  if (*table_kind != kind)
    registry_abort(fmt::format("runs as {}, not {}", kind_name(*table_kind), kind_name(kind)), name);
  if (!has_body) registry_abort("empty body", name);
}
}  // namespace

void Registry::add(std::string_view name, RunKind kind, Body body) {
  check_registration(name, kind, static_cast<bool>(body));
  // emplace() leaves an existing entry alone and reports false, which is how a second body for one
  // name is caught.
  if (!entries_.emplace(std::string(name), Entry{kind, std::move(body), nullptr}).second)
    registry_abort("registered twice", name);
}

void Registry::add_async(std::string_view name, RunKind kind, AsyncBody body) {
  check_registration(name, kind, static_cast<bool>(body));
  // The null plain body is what makes invoke() take the asynchronous path for this entry.
  if (!entries_.emplace(std::string(name), Entry{kind, nullptr, std::move(body)}).second)
    registry_abort("registered twice", name);
}

// False means that no body is registered and the reply was not called, so the caller still has to
// answer; not_found_text() has the words. True means the reply settles the call, even if the
// command fails.
bool Registry::invoke(std::string_view name, ArgJson args, Reply reply) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  // Made only after the lookup succeeds, since dropping it unanswered would send a failure for an
  // unknown name. It is shared because a posted job and an asynchronous body's callback each hold
  // on to it.
  auto once = std::make_shared<ReplyOnce>(std::move(reply));
  // The arguments move into the Args the body reads; nothing copies them.
  auto execute = [](std::string_view command, ArgJson arguments, const Entry& e, const std::shared_ptr<ReplyOnce>& answer) {
    // A posted job runs this on the executor's side, out of reach of the try around post(), so
    // exceptions from the body are caught here.
    try {
      // Lives only until `execute` returns, so an asynchronous body that finishes later must not
      // keep a reference to it.
      Args decoded(command, std::move(arguments));
      if (e.body) {
        answer->answer(e.body(decoded));
      } else {
        e.async_body(decoded, [answer](Outcome outcome) { answer->answer(std::move(outcome)); });
      }
    } catch (...) {
      // If an asynchronous body answers and then throws, ReplyOnce drops this second answer.
      answer->answer(err(failure_from_exception()));
    }
  };
  switch (entry.kind) {
    case RunKind::Main:
    case RunKind::Blocking:
      // Runs on the calling thread, so the reply may be called before invoke() returns.
      execute(name, std::move(args), entry, once);
      break;
    case RunKind::Task:
    case RunKind::Pool:
      // The job may run after invoke() has returned, so it holds its own copy of the name and the
      // entry, the moved arguments and a share of `once`.
      try {
        (entry.kind == RunKind::Task ? tasks_ : pool_)
            .post([execute, command = std::string(name), arguments = std::move(args), e = entry, once]() mutable {
              // Moves the arguments out of the job, which is why the lambda is mutable and good
              // for one run.
              execute(command, std::move(arguments), e, once);
            });
      } catch (...) {
        // Reached when the job cannot be built or post() throws. The job captured a copy of
        // `once`, so this share can still answer.
        once->answer(err(failure_from_exception()));
      }
      break;
  }
  return true;
}

}  // namespace qv::ipc
