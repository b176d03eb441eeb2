// The credential services: the four credential operations under
// /mcp/credentials/ and the remote credential MCP at /mcp/credentials.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge_context.hpp"

namespace qv::bridge {

// The bearer token's source: the context's Session (or the app).
struct AuthProvider {
  std::function<std::string()> origin;
  std::function<BridgeResult<std::string>()> access_token;
  std::function<void()> unauthorized;
};

AuthProvider context_auth(const std::shared_ptr<BridgeContext>& ctx);

class CredentialApi {
 public:
  struct Services {
    AuthProvider auth;
    std::shared_ptr<HttpTransport> transport;
    std::function<void(std::chrono::nanoseconds)> sleep;
    // Device headers for (method, URL, body), or none.
    SignRequest signer;
    std::shared_ptr<Random> random;
    std::shared_ptr<const Clock> clock;  // the monotonic deadline of polling
    std::function<void(std::string_view)> diag_log;
  };

  explicit CredentialApi(Services services) : services(std::move(services)) {}
  const Services services;
  std::atomic<std::uint64_t> rpc_counter{0};
};

// The credential services of a context (app_link_new).
std::shared_ptr<CredentialApi> app_link_new(const std::shared_ptr<BridgeContext>& ctx);

enum class OperationKind { Issue, Release, Execute, SecretToServer };

BridgeResult<Json> obz_request(CredentialApi& api, OperationKind kind, const Json& body, const std::string& operation,
                               bool with_approval);
BridgeResult<Json> obz_request_with_approval(CredentialApi& api, OperationKind kind, Json body,
                                             const std::string& operation,
                                             const std::optional<std::string>& approval_id);
BridgeResult<Json> wait_for_approval(CredentialApi& api, const std::function<BridgeResult<Json>()>& call);
BridgeResult<Json> parse_approval_required(const Json& answer);
// {approval_pending: true, retry_after_seconds: clamped 1..5}
Json approval_pending_object(const Json& answer);

// Remote credential MCP.
BridgeResult<Json> credential_mcp_rpc(CredentialApi& api, const std::string& method,
                                      const std::optional<Json>& params, bool is_signed);
BridgeResult<Json> credential_mcp_call(CredentialApi& api, const std::string& name, const Json& arguments,
                                       bool is_signed);

}  // namespace qv::bridge
