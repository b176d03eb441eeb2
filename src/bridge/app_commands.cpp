/*
 * Registers commands that check their arguments and then give a fixed answer. The check comes
 * first, so a call with a wrong argument gets an error about that argument and not the fixed
 * answer. Two of the SSH commands succeed with constant values; the other three end in ssh_stub.
 */
#include "bridge/app_commands.hpp"

#include "ipc/bridge_error.hpp"
#include "common/json.hpp"

namespace qv::bridge {
namespace {

using ipc::Args;
using ipc::Failure;
using ipc::Outcome;
using json::Json;

// The one error shared by ssh_servers, ssh_terminal_set and ssh_host_trust, so their text stays
// the same.
Outcome ssh_stub() { return err(ipc::to_invoke_error(AppError::message(ssh_stub_text))); }

// A member that may be missing or null, else a string.
Status<std::string> optional_text_member(const Json& object, const char* key) {
  // A missing key and an explicit null both pass; a number, for example, gives the type error.
  auto it = object.find(key);
  if (it == object.end() || it->is_null() || it->is_string()) return ok_unit;
  return err(json::invalid_type(*it, "a string"));
}

// The members of `ask` that a send would use, read as the real command
// will read them; the first one that does not fit is the error's detail.
Status<std::string> read_send_to_server(const Json& ask) {
  // The order decides which error is seen: when both "server" and "owner" are wrong, the detail is
  // about "server".
  for (const char* key : {"secret", "server", "path", "var", "session"}) QV_TRY(json::string_field(ask, key));
  for (const char* key : {"field", "owner", "login_id"}) QV_TRY(optional_text_member(ask, key));
  // Missing and null pass here too, but a value that is present must be an unsigned whole number,
  // so -1 is refused.
  if (auto it = ask.find("allow_agent_days"); it != ask.end() && !it->is_null() && !json::as_u64(*it))
    return err(json::u64_detail(*it));
  return ok_unit;
}

Outcome secret_send_to_server(const Args& args) {
  Json ask = QV_TRY(args.object("ask", "struct SendToServer"));
  // A bad member is reported against `ask`, the one argument the front end passes.
  if (auto read = read_send_to_server(ask); !read) return err(args.invalid("ask", read.error()));
  return err(Failure(bridge_error_text(not_on_windows_yet_error(send_to_server_feature))));
}

Outcome ssh_host_trust(const Args& args) {
  // These values are read for their checks alone; nothing below uses them.
  QV_TRY(args.text("itemId"));
  QV_TRY(args.text("action"));
  QV_TRY(args.text("session"));
  QV_TRY(args.text_or_null("mode"));
  // The two front ends send `pasted` as a flag or as the pasted text.
  auto pasted = QV_TRY(args.value_or_null("pasted"));
  // Missing, null, text and boolean pass; a number, array or object is refused.
  if (pasted && !pasted->is_null() && !pasted->is_string() && !pasted->is_boolean())
    return err(args.invalid("pasted", json::invalid_type(*pasted, "a string or a boolean")));
  return ssh_stub();
}

}  // namespace

ipc::Handlers handlers() {
  return {
      ipc::handler("secret_send_to_server", ipc::RunKind::Pool, secret_send_to_server),
      ipc::handler("ssh_terminal_session", ipc::RunKind::Main,
                   [](const Args& args) -> Outcome {
                     // Succeeds with null instead of the stub error, though both arguments must
                     // still fit.
                     QV_TRY(args.text_or_null("session"));
                     QV_TRY(args.u64("seconds"));
                     return Json(nullptr);
                   }),
      ipc::handler("ssh_terminal_status", ipc::RunKind::Main,
                   [](const Args&) -> Outcome {
                     // A success as well: off, with empty lists, and `unsupported` set so that the
                     // front end can tell this from a terminal that is merely switched off.
                     Json status = Json::object();
                     status["line"] = nullptr;
                     status["managed"] = Json::array();
                     status["on"] = false;
                     status["servers"] = Json::array();
                     status["unsupported"] = true;
                     return status;
                   }),
      ipc::handler("ssh_servers", ipc::RunKind::Task,
                   [](const Args& args) -> Outcome {
                     QV_TRY(args.text("session"));
                     return ssh_stub();
                   }),
      ipc::handler("ssh_terminal_set", ipc::RunKind::Task,
                   [](const Args& args) -> Outcome {
                     QV_TRY(args.boolean("on"));
                     QV_TRY(args.text("session"));
                     return ssh_stub();
                   }),
      ipc::handler("ssh_host_trust", ipc::RunKind::Task, ssh_host_trust),
  };
}

}  // namespace qv::bridge
