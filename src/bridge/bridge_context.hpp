// The command line's per-process context: who it is (origin, client name),
// how it gets the agent tools' Session, an optional link to the running app,
// and the signer of device-signed requests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/signin/session.hpp"
#include "platform/environment.hpp"
#include "platform/opener.hpp"

namespace qv::bridge {

// The running app, asked through borrow requests. The command line has none.
class AppLink {
 public:
  virtual ~AppLink() = default;
  virtual std::optional<Json> ask(const Json& request, unsigned wait_s) = 0;
};

// Device headers for (method, URL, exact body bytes), or none.
using SignRequest = std::function<std::optional<HeaderList>(std::string_view method, const std::string& url,
                                                            std::string_view body)>;

// One per context: asks the app first (when linked), else the local signer,
// made once on first use from the factory.
class RequestSigner {
 public:
  RequestSigner(std::function<SignRequest()> local_factory, std::shared_ptr<AppLink> link);
  std::optional<HeaderList> borrow_sign_request(std::string_view method, const std::string& url,
                                                std::string_view body);

 private:
  std::function<SignRequest()> factory_;
  std::shared_ptr<AppLink> link_;
  std::once_flag made_;
  SignRequest local_;
};

// What the context reaches outside itself; tests give their own.
struct ContextServices {
  std::shared_ptr<const platform::Environment> env;
  std::function<std::shared_ptr<Session>(const std::string& origin, const std::optional<std::string>& device_name)>
      make_session;
  // Makes the local signer of the pairing in the environment's state.json.
  std::function<SignRequest(const platform::Environment&)> local_signer;
  std::shared_ptr<HttpTransport> transport;  // for the app's loopback channel
  std::shared_ptr<HttpTransport> http;       // for the identity server; none: unrouted libcurl
  std::shared_ptr<platform::Opener> opener;  // the person's browser
};

ContextServices system_context_services();

class BridgeContext {
 public:
  BridgeContext(std::string origin, std::optional<std::string> device_name, ContextServices services,
                std::shared_ptr<AppLink> link = nullptr);

  const std::string origin;
  const std::string client_name;
  const ContextServices services;
  const std::shared_ptr<AppLink> app_link;
  std::atomic<bool> joined{false};
  RequestSigner signer;

  // Made by the factory on first use, then kept (once, even when threads race).
  std::shared_ptr<Session> session();
  bool session_made() const { return session_made_.load(); }

 private:
  std::optional<std::string> device_name_;
  std::once_flag session_once_;
  std::shared_ptr<Session> session_;
  std::atomic<bool> session_made_{false};
};

// {"op","origin"} plus the op's fields, asked of the app; none without a link.
std::optional<Json> borrow_ask(BridgeContext& ctx, std::string_view op, const Json& fields, unsigned wait_s);
// An app answer with "ok" true is a success; anything else an error.
BridgeResult<Json> borrow_answer_error(const Json& answer);

bool borrow_signed_in(BridgeContext& ctx);
BridgeStatus borrow_sign_out(BridgeContext& ctx);

// The auth provider of the credential services.
BridgeResult<std::string> session_access_token(BridgeContext& ctx);
void on_unauthorized(BridgeContext& ctx);
BridgeResult<SignInStart> session_sign_in_begin(BridgeContext& ctx);

// Hands a sign-in approval to the running app over its loopback channel;
// true when the app took it.
bool hand_approval_to_app(BridgeContext& ctx, const std::string& authorize_url, bool turn_on_agent_tools);
// Opens the URL in the person's browser; failures are ignored.
void open_in_browser(BridgeContext& ctx, const std::string& url);

}  // namespace qv::bridge
