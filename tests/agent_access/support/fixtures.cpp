/*
 * Supplies fixed items and one grant over some of them, so tests can compare against known values.
 */
#include "support/fixtures.hpp"

namespace qv::agent_access::fixture {

vault::LocalItem make_item(std::string id, std::string type, std::string title, Json fields) {
  vault::LocalItem item;
  item.id = std::move(id);
  item.item_type = std::move(type);
  item.title = std::move(title);
  item.fields = std::move(fields);
  return item;
}

// The list covers cases with and without usable hosts. The note and the hostless API have an empty
// object as fields, not null, and the first server has a postgres service without a port.
std::vector<vault::LocalItem> items() {
  return {
      make_item(login_id, "login", "Example login",
                {{"username", "alice"}, {"urls", {"https://example.com/login", "http://example.com"}}}),
      make_item(server_id, "server", "Main database",
                {{"addresses", Json::array({Json{{"host", "db.example.com"}}})},
                 {"services", Json::array({Json{{"protocol", "ssh"}, {"port", 22}}, Json{{"protocol", "postgres"}}})}}),
      make_item(ssh_server_id, "server", "Jump host",
                {{"addresses", Json::array({Json{{"host", "jump.example.com"}}})},
                 {"services", Json::array({Json{{"protocol", "ssh"}, {"port", 22}}})}}),
      make_item(api_id, "api_secret", "Example API", {{"allowed_hosts", {"api.example.com"}}}),
      make_item(note_id, "secure_note", "A note", Json::object()),
      make_item(bare_api_id, "api_secret", "Hostless API", Json::object()),
      make_item(unprefixed_id, "login", "Odd id", {{"urls", {"https://example.com/"}}}),
  };
}

// Covers three of the seven items and leaves the expiry and last use unset, so a test that needs
// an expiry sets its own.
LocalGrant grant_g1() {
  LocalGrant g;
  g.id = "lg-11111111111111111111111111111111";
  g.request_id = "req-1";
  g.client_id = "c1";
  g.agent = "Claude Code";
  g.created_at = now - 100;
  // Hosts are written as the grant stores them. The database entry names port 5432, the usual one
  // for PostgreSQL, though the item itself gives no port.
  g.items = {
      GrantItem{login_id, "Example login", "login", {"see", "use"}, {"browser", "shell"}, {"example.com"}},
      GrantItem{server_id, "Main database", "server", {"use"}, {"db", "shell"}, {"db.example.com:5432"}},
      GrantItem{api_id, "Example API", "api_secret", {"use"}, {"shell"}, {"api.example.com"}},
  };
  g.conditions.networks.mode = "any";
  g.conditions.devices = "this_computer";
  g.conditions.approve_every_use = false;
  g.phone = "number";
  return g;
}

}  // namespace qv::agent_access::fixture
