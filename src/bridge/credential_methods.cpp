/*
 * Checks the arguments of each credential use, builds its JSON body and sends it by one of two
 * ways: the operation requests of obz_request or the remote credential MCP. Approval comes in two
 * styles. Waiting methods poll until the person has decided or time runs out, while those ending
 * in _once make a single request and leave a pending answer to their caller. In both styles the
 * caller first gets an approval_required answer and then calls again with its approval_id.
 */
#include "bridge/credential_methods.hpp"

#include "bridge/signin/trim.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"

namespace qv::bridge {
namespace {

BridgeError invalid(const char* message) { return bridge_error("invalid_arguments", message); }

// One request with the approval id, when given, written into the body.
BridgeResult<Json> single(CredentialApi& api, OperationKind kind, Json body, const std::string& operation,
                          const Opt& approval_id) {
  // The id's presence also tells obz_request whether pending is an acceptable answer. Nothing
  // waits here, so pending reaches the caller.
  if (approval_id) body["approval_id"] = *approval_id;
  return obz_request(api, kind, body, operation, approval_id.has_value());
}

// Without a login id the key is left out altogether, not sent as null.
Json with_login(Json body, const Opt& login_id) {
  if (login_id) body["login_id"] = *login_id;
  return body;
}

// The common part of the SSH requests; via and elevate are added by the methods that use them.
Json ssh_body(const std::string& item_id, const std::string& command) {
  return Json{{"item_id", item_id}, {"executor", "ssh_command"}, {"command", command}};
}

// A value that is no string, or holds only white space, counts as empty.
bool non_empty_text(const Json& v) {
  const std::string* s = json::as_string(v);
  return s && !trim_white_space(*s).empty();
}

// Shared by the waiting and the single-request field releases, so both refuse the same empty
// arguments before anything is sent.
BridgeResult<Json> field_body(const std::string& item_id, const std::string& operation, const std::string& host,
                              const std::string& field, const Opt& login_id) {
  if (item_id.empty() || host.empty() || field.empty()) return err(invalid("item_id, host and field are required"));
  return with_login({{"item_id", item_id}, {"operation", operation}, {"host", host}, {"field", field}}, login_id);
}

// Changes A to Z only, whatever the locale, which is enough to compare hexadecimal digests written
// in either case.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Passes name and arguments on as they are, without device headers.
BridgeResult<Json> call_credential_tool(CredentialApi& api, const std::string& name, const Json& arguments) {
  return credential_mcp_call(api, name, arguments, false);
}

// Checks a signing answer against the digests that were sent. Approval answers come first, as they
// carry no signatures; pending is accepted only if the request had an approval id.
BridgeResult<Json> parse_sign_answer(const Json& answer, const std::vector<std::string>& digests, bool with_approval) {
  if (member(answer, "approval_required") == Json(true)) return parse_approval_required(answer);
  if (member(answer, "approval_pending") == Json(true)) {
    if (with_approval) return approval_pending_object(answer);
    return err(bridge_error("unexpected_answer", "Orbiline answered pending to a first call"));
  }
  const Json& signatures = member(answer, "signatures");
  // Anything but an array counts as zero signatures. As sign_digests refuses an empty digest list,
  // a missing array then fails the count check.
  std::size_t count = signatures.is_array() ? signatures.size() : 0;
  if (count != digests.size())
    return err(bridge_error("unexpected_answer", "Orbiline's sign answer does not carry one signature per digest"));
  Json out_signatures = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string* digest = json::as_string(member(signatures[i], "digest"));
    const std::string* signature = json::as_string(member(signatures[i], "signature"));
    // Decoded only to prove that it is non-empty base64; the text itself is passed on. A missing
    // signature becomes an error value here, so the check below also protects the later use of the
    // pointer.
    auto decoded = signature ? encoding::base64_decode(*signature) : Result<Bytes, std::string>(err(std::string()));
    // Entries must come in the order asked: for digests "AB" and "cd" an answer with "ab" and "CD"
    // passes, while the same two swapped fail. One bad entry rejects the whole answer.
    if (!digest || lower_ascii(*digest) != lower_ascii(digests[i]) || !decoded || decoded->empty())
      return err(bridge_error("unexpected_answer", "Orbiline's sign answer is for another digest"));
    out_signatures.push_back(Json{{"digest", lower_ascii(digests[i])}, {"signature", *signature}});
  }
  Json out = {{"signatures", out_signatures}};
  // These are copied without a check, so a caller must not rely on their type.
  for (const char* key : {"algorithm", "key_version", "batch_id", "label"}) out[key] = member(answer, key);
  return out;
}

// Signing goes through the remote MCP instead of obz_request, so a lost connection is not retried
// and no operation name is compared; parse_sign_answer ties the answer to the request.
BridgeResult<Json> sign_digests(CredentialApi& api, const std::string& item_id, const std::string& algorithm,
                                const std::vector<std::string>& digests, const std::string& label,
                                const Opt& approval_id) {
  if (item_id.empty() || digests.empty()) return err(invalid("item_id and digests are required"));
  Json body = {{"item_id", item_id}, {"algorithm", algorithm}, {"digests", digests}, {"label", label}};
  // Has to be in the body before the request runs: credential_mcp_rpc finds it among the arguments
  // and allows the longer time limit.
  if (approval_id) body["approval_id"] = *approval_id;
  auto request = [&]() -> BridgeResult<Json> {
    Json answer = QV_TRY(credential_mcp_call(api, "sign_digest", body, false));
    return parse_sign_answer(answer, digests, approval_id.has_value());
  };
  if (!approval_id) return request();
  // The wait sees the parsed answer, in which pending has already become the object it looks for.
  return wait_for_approval(api, request);
}

// The operation is used twice: it is sent in the body, and the answer must repeat it to be
// accepted.
BridgeResult<Json> issue_credential(CredentialApi& api, const std::string& item_id, const std::string& operation,
                                    const std::string& public_key, const Opt& approval_id) {
  if (item_id.empty()) return err(invalid("item_id is required"));
  return obz_request_with_approval(api, OperationKind::Issue,
                                   Json{{"item_id", item_id}, {"operation", operation}, {"public_key", public_key}},
                                   operation, approval_id);
}

// Sent with is_signed set, unlike the signing call, so device headers are added when the signer
// supplies them.
BridgeResult<Json> describe_credential(CredentialApi& api, const std::string& item_id) {
  return credential_mcp_call(api, "describe_credential", Json{{"item_id", item_id}}, true);
}

BridgeResult<Json> release_field(CredentialApi& api, const std::string& item_id, const std::string& operation,
                                 const std::string& host, const std::string& field, const Opt& approval_id) {
  return release_field_for_login(api, item_id, operation, host, field, std::nullopt, approval_id);
}

// Names the target by its URL in place of a host and field. With an approval id it blocks while
// polling, which can take over 90 seconds.
BridgeResult<Json> release_for_url(CredentialApi& api, const std::string& item_id, const std::string& operation,
                                   const std::string& url, const Opt& approval_id) {
  if (item_id.empty() || url.empty()) return err(invalid("item_id and url are required"));
  return obz_request_with_approval(api, OperationKind::Release,
                                   Json{{"item_id", item_id}, {"operation", operation}, {"url", url}}, operation,
                                   approval_id);
}

BridgeResult<Json> release_field_for_login(CredentialApi& api, const std::string& item_id, const std::string& operation,
                                           const std::string& host, const std::string& field, const Opt& login_id,
                                           const Opt& approval_id) {
  // An invalid argument returns here, before any request is made.
  Json body = QV_TRY(field_body(item_id, operation, host, field, login_id));
  return obz_request_with_approval(api, OperationKind::Release, body, operation, approval_id);
}

namespace {
// The field is fixed to "key", and the caller's public key goes along with the request. It is
// required here, while field_body has no place for it.
BridgeResult<Json> key_body(const std::string& item_id, const std::string& operation, const std::string& host,
                            const Opt& login_id, const std::string& public_key) {
  if (item_id.empty() || host.empty() || public_key.empty())
    return err(invalid("item_id, host and public_key are required"));
  return with_login({{"item_id", item_id},
                     {"operation", operation},
                     {"host", host},
                     {"field", "key"},
                     {"public_key", public_key}},
                    login_id);
}
}  // namespace

// The waiting form: with an approval id it returns only on a decision, an error or the time limit.
BridgeResult<Json> release_key_for_login(CredentialApi& api, const std::string& item_id, const std::string& operation,
                                         const std::string& host, const Opt& login_id, const std::string& public_key,
                                         const Opt& approval_id) {
  Json body = QV_TRY(key_body(item_id, operation, host, login_id, public_key));
  return obz_request_with_approval(api, OperationKind::Release, body, operation, approval_id);
}

// The single-request form of release_key_for_login with the same body. On approval_pending the
// caller has to wait retry_after_seconds and call again with the same id.
BridgeResult<Json> release_key_once(CredentialApi& api, const std::string& item_id, const std::string& operation,
                                    const std::string& host, const Opt& login_id, const std::string& public_key,
                                    const Opt& approval_id) {
  Json body = QV_TRY(key_body(item_id, operation, host, login_id, public_key));
  return single(api, OperationKind::Release, body, operation, approval_id);
}

// Same body as release_field_for_login, but pending is returned instead of waited for.
BridgeResult<Json> release_field_once(CredentialApi& api, const std::string& item_id, const std::string& operation,
                                      const std::string& host, const std::string& field, const Opt& login_id,
                                      const Opt& approval_id) {
  Json body = QV_TRY(field_body(item_id, operation, host, field, login_id));
  return single(api, OperationKind::Release, body, operation, approval_id);
}

// Without a login id this sends the same request as describe_credential.
BridgeResult<Json> describe_credential_login(CredentialApi& api, const std::string& item_id, const Opt& login_id) {
  return credential_mcp_call(api, "describe_credential", with_login({{"item_id", item_id}}, login_id), true);
}

// Takes no approval id; covered_by is sent in the body instead. A pending answer is therefore an
// error here, though the server may still ask for approval.
BridgeResult<Json> release_covered(CredentialApi& api, const std::string& item_id, const std::string& operation,
                                   const std::string& host, const std::string& field, const std::string& covered_by) {
  if (item_id.empty() || host.empty() || field.empty()) return err(invalid("item_id, host and field are required"));
  return single(api, OperationKind::Release,
                Json{{"item_id", item_id}, {"operation", operation}, {"host", host}, {"field", field},
                     {"covered_by", covered_by}},
                operation, std::nullopt);
}

// The operation name is empty because execute answers are checked for host, port and admission,
// not for a name.
BridgeResult<Json> ssh_command(CredentialApi& api, const std::string& item_id, const std::string& command,
                               const Opt& approval_id) {
  if (item_id.empty()) return err(invalid("item_id is required"));
  return obz_request_with_approval(api, OperationKind::Execute, ssh_body(item_id, command), "", approval_id);
}

BridgeResult<Json> ssh_command_via(CredentialApi& api, const std::string& item_id, const std::string& command,
                                   const std::string& via, const Opt& approval_id) {
  // Here via is required, whereas in ssh_command_once it may be absent.
  if (item_id.empty() || via.empty()) return err(invalid("item_id and via are required"));
  Json body = ssh_body(item_id, command);
  body["via"] = via;
  return obz_request_with_approval(api, OperationKind::Execute, body, "", approval_id);
}

BridgeResult<Json> ssh_command_once(CredentialApi& api, const std::string& item_id, const std::string& command,
                                    const Opt& via, const Opt& approval_id) {
  // An absent via is fine and leaves the key out, but one that is given must not be empty.
  if (item_id.empty() || (via && via->empty())) return err(invalid("item_id is required, and via names a server"));
  Json body = ssh_body(item_id, command);
  if (via) body["via"] = *via;
  return single(api, OperationKind::Execute, body, "", approval_id);
}

// polled chooses what happens to a pending answer when an approval id is given: true waits for the
// decision, false returns it after one request. Without an id both make one request.
BridgeResult<Json> ssh_command_elevated(CredentialApi& api, const std::string& item_id, const std::string& command,
                                        const Opt& via, const std::string& elevate, const Opt& approval_id,
                                        bool polled) {
  if (item_id.empty() || elevate.empty() || (via && via->empty()))
    return err(invalid("item_id and elevate are required, and via names a server"));
  Json body = ssh_body(item_id, command);
  body["elevate"] = elevate;
  if (via) body["via"] = *via;
  if (polled) return obz_request_with_approval(api, OperationKind::Execute, body, "", approval_id);
  return single(api, OperationKind::Execute, body, "", approval_id);
}

// For a body the caller has already put together. Only item_id is checked, and the other fields go
// out as given; the approval id is added to a copy, so the caller's body stays unchanged.
BridgeResult<Json> execute_body(CredentialApi& api, const Json& body, const Opt& approval_id, bool polled) {
  const std::string* item = json::as_string(member(body, "item_id"));
  if (!item || item->empty()) return err(invalid("item_id is required"));
  if (polled) return obz_request_with_approval(api, OperationKind::Execute, body, "", approval_id);
  return single(api, OperationKind::Execute, body, "", approval_id);
}

BridgeResult<Json> secret_to_env_file(CredentialApi& api, const Json& body, const Opt& approval_id) {
  // Either name for the secret will do: a blank secret_item_id passes as long as secret_title has
  // text.
  if (!non_empty_text(member(body, "secret_item_id")) && !non_empty_text(member(body, "secret_title")))
    return err(invalid("secret_item_id (or, for a secret named by its title, secret_title) is required"));
  // The operation name is only compared with the answer and is not written into the body. Polling
  // with an approval id also needs a session key in the body; without one a single request is made
  // and pending can come back.
  return obz_request_with_approval(api, OperationKind::SecretToServer, body, "secret_to_env_file", approval_id);
}

}  // namespace qv::bridge
