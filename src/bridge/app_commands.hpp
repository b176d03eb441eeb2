// The window app's commands of bridge features that this build does not
// offer yet: sending a secret to a server and the SSH terminal. They read
// the front end's arguments like the real commands will and answer in a
// fixed way.
#pragma once

#include "ipc/ipc.hpp"

namespace qv::bridge {

inline constexpr const char* ssh_stub_text = "Vidor SSH certificates in your terminal need Quorel Vidor on macOS or Linux.";
inline constexpr const char* send_to_server_feature = "Sending a secret to a server";

// secret_send_to_server, ssh_terminal_session, ssh_terminal_status,
// ssh_servers, ssh_terminal_set, ssh_host_trust.
ipc::Handlers handlers();

}  // namespace qv::bridge
