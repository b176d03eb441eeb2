// The credential services as typed methods: argument checks, the request
// body, and the operation or remote tool that carries it. What reaches an
// agent is the caller's decision; a release answer carries released values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bridge/credential_api.hpp"

namespace qv::bridge {

using Opt = std::optional<std::string>;

// Declares the typed calls that ask for a use or release of a stored credential and hand back
// either a JSON answer or a bridge error. Each one but parse_sign_answer works through the
// CredentialApi the caller lends by reference. An approval travels as an Opt, so an absent one
// differs from an empty string. The result type is the same throughout, which lets callers pass
// errors on without converting them.
BridgeResult<Json> call_credential_tool(CredentialApi& api, const std::string& name, const Json& arguments);
BridgeResult<Json> sign_digests(CredentialApi& api, const std::string& item_id, const std::string& algorithm,
                                const std::vector<std::string>& digests, const std::string& label,
                                const Opt& approval_id);
// Takes no CredentialApi, so it works from the answer and the digests it is given. The same
// digests that went into the request belong here.
BridgeResult<Json> parse_sign_answer(const Json& answer, const std::vector<std::string>& digests, bool with_approval);
BridgeResult<Json> issue_credential(CredentialApi& api, const std::string& item_id, const std::string& operation,
                                    const std::string& public_key, const Opt& approval_id);
// Has no approval parameter, unlike sign_digests and issue_credential around it.
BridgeResult<Json> describe_credential(CredentialApi& api, const std::string& item_id);
BridgeResult<Json> release_field(CredentialApi& api, const std::string& item_id, const std::string& operation,
                                 const std::string& host, const std::string& field, const Opt& approval_id);
BridgeResult<Json> release_for_url(CredentialApi& api, const std::string& item_id, const std::string& operation,
                                   const std::string& url, const Opt& approval_id);
// Compared with release_field, login_id comes in before approval_id. A plain string converts to
// Opt, so a release_field argument list with one more string appended still compiles, with the old
// approval in the place of the login.
BridgeResult<Json> release_field_for_login(CredentialApi& api, const std::string& item_id, const std::string& operation,
                                           const std::string& host, const std::string& field, const Opt& login_id,
                                           const Opt& approval_id);
// Here login_id stands before public_key, while release_field_for_login puts it after field. Two
// plain strings passed in the wrong order would compile.
BridgeResult<Json> release_key_for_login(CredentialApi& api, const std::string& item_id, const std::string& operation,
                                         const std::string& host, const Opt& login_id, const std::string& public_key,
                                         const Opt& approval_id);
BridgeResult<Json> release_key_once(CredentialApi& api, const std::string& item_id, const std::string& operation,
                                    const std::string& host, const Opt& login_id, const std::string& public_key,
                                    const Opt& approval_id);
BridgeResult<Json> release_field_once(CredentialApi& api, const std::string& item_id, const std::string& operation,
                                      const std::string& host, const std::string& field, const Opt& login_id,
                                      const Opt& approval_id);
BridgeResult<Json> describe_credential_login(CredentialApi& api, const std::string& item_id, const Opt& login_id);
// Takes covered_by as a required string where the other releases take an optional approval_id.
BridgeResult<Json> release_covered(CredentialApi& api, const std::string& item_id, const std::string& operation,
                                   const std::string& host, const std::string& field, const std::string& covered_by);
BridgeResult<Json> ssh_command(CredentialApi& api, const std::string& item_id, const std::string& command,
                               const Opt& approval_id);
BridgeResult<Json> ssh_command_via(CredentialApi& api, const std::string& item_id, const std::string& command,
                                   const std::string& via, const Opt& approval_id);
BridgeResult<Json> ssh_command_once(CredentialApi& api, const std::string& item_id, const std::string& command,
                                    const Opt& via, const Opt& approval_id);
// The parameter polled has no default, so a caller has to choose it, and elevate is a required
// string while via may be absent.
BridgeResult<Json> ssh_command_elevated(CredentialApi& api, const std::string& item_id, const std::string& command,
                                        const Opt& via, const std::string& elevate, const Opt& approval_id,
                                        bool polled);
// The approval is passed beside the body and not as part of it in this signature.
BridgeResult<Json> execute_body(CredentialApi& api, const Json& body, const Opt& approval_id, bool polled);
BridgeResult<Json> secret_to_env_file(CredentialApi& api, const Json& body, const Opt& approval_id);

}  // namespace qv::bridge
