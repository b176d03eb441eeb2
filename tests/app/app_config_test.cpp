// The generated configuration: window settings, the policy and the grant.
#include "app/app_config.hpp"

#include <gtest/gtest.h>

#include <set>

#include "build_settings.hpp"
#include "ipc/ipc.hpp"

namespace qv::app {
namespace {

// These values are written out here rather than taken from the build settings, so changing the
// version or the window size means changing this test too.
TEST(AppConfig, PackageIdentityAndWindow) {
  auto p = package_identity();
  EXPECT_EQ(p.product_name, "Quorel Vidor");
  EXPECT_EQ(p.version, "0.9.4");
  EXPECT_EQ(p.identifier, "com.quorel.vidor");
  EXPECT_EQ(p.description, "Quorel Vidor for the desktop");
  EXPECT_EQ(p.package_name, "quorel-desktop");
  auto w = main_window_config();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quorel Vidor");
  EXPECT_EQ(w.width, 1040);
  EXPECT_EQ(w.height, 720);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_TRUE(w.centered);
  // The window starts hidden and stays off the taskbar, so something has to show it explicitly.
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_TRUE(w.decorations);
}

// The caller passes the hash already in its single quotes, and it lands right after 'self' in
// script-src. The API host is allowed for images and connections, the console host for connections
// only.
TEST(AppConfig, PolicyIsOneLineWithTheScriptHash) {
  std::string api = std::string("https://") + build::api_host;
  std::string console = std::string("https://") + build::console_host;
  EXPECT_EQ(content_security_policy("'sha256-abc='"),
            "default-src 'self'; script-src 'self' 'sha256-abc='; style-src 'self'; img-src 'self' data: " + api +
                "; object-src 'none'; frame-ancestors 'none'; connect-src 'self' ipc: http://ipc.localhost " + api +
                " " + console);
}

TEST(AppConfig, UpdaterSettings) {
  auto u = updater_config();
  ASSERT_EQ(u.endpoints.size(), 1u);
  // The double braces are literal text in a plain string, so the endpoint must keep both
  // placeholders unfilled.
  EXPECT_EQ(u.endpoints[0],
            std::string("https://") + build::download_host + "/quorel-vault-{{target}}-{{arch}}-latest.json");
  EXPECT_EQ(u.pubkey, build::update_public_key);
  EXPECT_EQ(u.install_mode, "passive");
}

TEST(AppConfig, GrantHolds163DistinctCommands) {
  const auto& grant = window_grant();
  EXPECT_EQ(grant.size(), 163u);
  // A set drops duplicates, so equal sizes mean that no name is listed twice. The fixed count
  // catches a command that slips in or out of the grant unnoticed.
  EXPECT_EQ(std::set<std::string>(grant.begin(), grant.end()).size(), grant.size());
  for (const auto& name : ipc::Registry::command_names())
    EXPECT_EQ(window_permission(name), Permission::Granted) << name;
}

// NotAllowed is for commands that are recognised but not granted, Unknown for names that are not
// recognised. Wrong case, the empty name and a bare prefix such as "core.window" fall into the
// second group.
TEST(AppConfig, PermissionTable) {
  struct Case {
    const char* name;
    Permission expected;
  };
  for (auto c : std::vector<Case>{
           {"agent_access_list", Permission::Granted},
           {"core.window.is_visible", Permission::Granted},
           {"core.window.inner_size", Permission::Granted},
           {"core.window.start_dragging", Permission::Granted},
           {"core.window.internal_toggle_maximize", Permission::Granted},
           {"core.webview.internal_toggle_devtools", Permission::Granted},
           {"core.event.listen", Permission::Granted},
           {"core.window.set_size", Permission::NotAllowed},
           {"core.window.set_title", Permission::NotAllowed},
           {"core.webview.set_webview_zoom", Permission::NotAllowed},
           {"clipboard.read_text", Permission::NotAllowed},
           {"opener.open_url", Permission::NotAllowed},
           {"process.exit", Permission::NotAllowed},
           {"updater.install", Permission::NotAllowed},
           {"State_get", Permission::Unknown},
           {"", Permission::Unknown},
           {"core.window", Permission::Unknown},
       })
    EXPECT_EQ(window_permission(c.name), c.expected) << c.name;
  // The list of refused commands must agree with the lookup, or a refused name could come back as
  // Unknown or Granted.
  for (const auto& name : refused_commands()) EXPECT_EQ(window_permission(name), Permission::NotAllowed) << name;
}

TEST(AppConfig, RefusalTexts) {
  EXPECT_EQ(not_allowed_text("process.exit"), "Command process.exit not allowed by ACL");
}

}  // namespace
}  // namespace qv::app
