/*
 * Checks which install links the app agrees to pass to the system opener, and in what form. Small
 * builders make a link from a JSON config, as base64 in a cursor link or as percent-encoded JSON
 * in a vscode link, and a table then alters one feature at a time and states whether
 * checked_install_link still accepts it. The second test sends links through agent_app_install
 * with a recording opener, which shows the exact text handed on and how refusals and opener
 * failures come back. The builders use the same build constants for the hosts as the accepted
 * cases expect, so a change of host moves both together.
 */
#include "agent_channel/install_links.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "platform/testing/recording_opener.hpp"

namespace qv::agent_channel {
namespace {

using nlohmann::json;

// The "~" lets a config's base64 hold "/" (see config_with_url_safe_letters).
const std::string exe = "/home/elodie/~bin/quorel-desktop";
// The remote address that is accepted as it stands. The table adds a slash, a query, a user name
// or plain http to it, and each of these is refused.
const std::string credentials = fmt::format("https://{}/mcp/credentials", build::api_host);

// What a browser's encodeURIComponent gives.
std::string uri_component(std::string_view text) {
  // Letters, digits and the listed marks stay; other bytes become a percent sign and two capital
  // hex digits, so an opening brace and a quote give %7B%22.
  std::string out;
  for (char ch : text) {
    // isalnum is undefined for a negative char, and the hex form needs a value from 0 to 255, so
    // bytes above 0x7F must go through unsigned char first.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(ch) != std::string_view::npos)
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The base64 is escaped as well, since its "+", "/" and "=" have meanings of their own in a URL;
// they travel as %2B, %2F and %3D.
std::string cursor_link(const std::string& config_b64, const std::string& name = "quorel-vault") {
  return fmt::format("cursor://{}/mcp/install?name={}&config={}", build::cursor_install_host, name,
                     uri_component(config_b64));
}
std::string cursor_link_of(const json& config) { return cursor_link(encoding::base64_encode(config.dump())); }
std::string vscode_link_of(const json& entry) { return "vscode:mcp/install?" + uri_component(entry.dump()); }

// A merge patch replaces or adds the keys it names and leaves the others, so a case can show just
// its difference from a good entry. The entry is taken by value and the caller's copy stays as it
// was.
json with(json entry, const json& patch) {
  entry.merge_patch(patch);
  return entry;
}

// The inner braces around "mcp" make a JSON array of one string, while the outer pairs become an
// object, because each pair starts with a string.
json local_entry() { return {{"command", exe}, {"args", {"mcp"}}}; }
json vscode_local() { return {{"name", "quorel-vault"}, {"type", "stdio"}, {"command", exe}, {"args", {"mcp"}}}; }
json vscode_remote(const std::string& url) { return {{"name", "quorel-vault"}, {"type", "http"}, {"url", url}}; }

// A config whose standard base64 holds "+" or "/", so that its URL-safe
// spelling differs.
std::string config_with_url_safe_letters() {
  // Each added space is still valid JSON but shifts the bytes within their groups of three. With
  // none, the "~" is at offset 25, the middle of its group. One space moves it to 26, the last of
  // its group, whose low six bits 111110 are 62, the letter "+".
  for (int spaces = 0; spaces < 8; ++spaces) {
    std::string text = "{" + std::string(static_cast<std::size_t>(spaces), ' ') + "\"command\":\"" + exe +
                       "\",\"args\":[\"mcp\"]}";
    std::string b64 = encoding::base64_encode(text);
    if (b64.find_first_of("+/") == std::string::npos) continue;
    // Changes the two letters of the alphabet and nothing else, so padding and content stay as in
    // standard base64 and the spelling alone can cause the refusal.
    for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return b64;
  }
  // ADD_FAILURE records the failure and goes on, which works in a function that returns a value;
  // the ASSERT macros return void and would not compile here.
  ADD_FAILURE() << "no config with + or / found";
  return {};
}

// The accepted entries hold this program with the single argument mcp, or one of the two
// credentials addresses. Anything more, such as env or a second argument, refuses the link. In the
// "+" case a decoder that turned "+" into a space would get valid JSON, so the refusal shows that
// the sign is kept.
TEST(InstallLinks, OnlyThisVaultsOwnServerIsOpened) {
  struct Case {
    const char* what;
    std::string href;
    bool opened;
  } cases[] = {
      {"cursor, this bridge", cursor_link_of(local_entry()), true},
      {"cursor, the remote server", cursor_link_of({{"url", credentials}}), true},
      {"cursor, base64 sent unescaped", cursor_link(encoding::base64_encode(local_entry().dump())), true},
      {"cursor, extra env", cursor_link_of({{"command", exe}, {"args", {"mcp"}}, {"env", {{"A", "1"}}}}), false},
      {"cursor, another argument", cursor_link_of({{"command", exe}, {"args", {"mcp", "-v"}}}), false},
      {"cursor, another program", cursor_link_of({{"command", "/tmp/quorel-desktop"}, {"args", {"mcp"}}}), false},
      {"cursor, no name", fmt::format("cursor://{}/mcp/install?config={}", build::cursor_install_host,
                                      uri_component(encoding::base64_encode(local_entry().dump()))),
       false},
      {"cursor, empty name", cursor_link(encoding::base64_encode(local_entry().dump()), ""), false},
      {"cursor, URL-safe base64", cursor_link(config_with_url_safe_letters()), false},
      {"cursor, base64 without padding", cursor_link("eyJ1cmwiOjF9"), false},
      {"cursor, not JSON", cursor_link(encoding::base64_encode("command=x")), false},
      {"cursor, not an object", cursor_link_of(json::array({local_entry()})), false},
      {"cursor, named by its key", cursor_link_of({{"quorel-vault", local_entry()}}), false},
      {"cursor, a foreign host",
       fmt::format("cursor://evil.example/mcp/install?name=a&config={}",
                   uri_component(encoding::base64_encode(local_entry().dump()))),
       false},
      {"cursor, another path",
       fmt::format("cursor://{}/mcp/install/x?name=a&config={}", build::cursor_install_host,
                   uri_component(encoding::base64_encode(local_entry().dump()))),
       false},
      {"cursor, remote with a query", cursor_link_of({{"url", credentials + "?to=evil.example"}}), false},
      {"cursor, remote with a trailing slash", cursor_link_of({{"url", credentials + "/"}}), false},
      {"cursor, remote over http",
       cursor_link_of({{"url", fmt::format("http://{}/mcp/credentials", build::api_host)}}), false},
      {"cursor, remote with a user name",
       cursor_link_of({{"url", fmt::format("https://me@{}/mcp/credentials", build::api_host)}}), false},
      {"cursor, remote and a command", cursor_link_of({{"url", credentials}, {"command", "sh"}}), false},
      {"cursor, remote url not text", cursor_link_of({{"url", 1}}), false},
      {"vscode, this bridge", vscode_link_of(vscode_local()), true},
      {"vscode, the remote server", vscode_link_of(vscode_remote(credentials)), true},
      {"vscode, the account host",
       vscode_link_of(vscode_remote(fmt::format("https://{}/mcp/credentials", build::account_host))), true},
      {"vscode, scheme in capitals", "VSCODE:mcp/install?" + uri_component(vscode_local().dump()), true},
      {"vscode, extra env", vscode_link_of(with(vscode_local(), {{"env", {{"A", "1"}}}})),
       false},
      {"vscode, empty name", vscode_link_of(with(vscode_local(), {{"name", ""}})), false},
      {"vscode, no type", vscode_link_of({{"name", "q"}, {"command", exe}, {"args", {"mcp"}}}), false},
      {"vscode, another type", vscode_link_of(with(vscode_remote(credentials), {{"type", "sse"}})), false},
      {"vscode, remote with a trailing slash", vscode_link_of(vscode_remote(credentials + "/")), false},
      {"vscode, remote with a query", vscode_link_of(vscode_remote(credentials + "?a=1")), false},
      {"vscode, remote over http",
       vscode_link_of(vscode_remote(fmt::format("http://{}/mcp/credentials", build::api_host))), false},
      {"vscode, remote on a foreign host", vscode_link_of(vscode_remote("https://evil.example/mcp/credentials")),
       false},
      {"vscode, a bad escape", "vscode:mcp/install?%7B%ZZ%7D", false},
      {"vscode, a cut escape", vscode_link_of(vscode_local()) + "%2", false},
      {"vscode, \"+\" is not a space",
       "vscode:mcp/install?" +
           uri_component(R"({"name":"q",)") + "+" + uri_component(vscode_remote(credentials).dump().substr(1)),
       false},
      {"vscode, not UTF-8", "vscode:mcp/install?" + uri_component(R"({"name":")") + "%FF" +
                                uri_component(R"(","type":"stdio","command":")" + exe + R"(","args":["mcp"]})"),
       false},
      {"vscode, with a host", "vscode://mcp/install?" + uri_component(vscode_local().dump()), false},
      {"vscode, no query", "vscode:mcp/install", false},
      {"vscode, another path", "vscode:mcp/install/?" + uri_component(vscode_local().dump()), false},
      {"vscode, raw JSON", "vscode:mcp/install?" + vscode_local().dump(), false},
      {"a web address", credentials, false},
      {"another app", "zed://mcp/install?config=e30%3D", false},
      {"not a URL", "quorel vault", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto link = checked_install_link(c.href, exe);
    // EXPECT lets the remaining rows run after a mismatch, and the message prints the name and the
    // link, as the line number is the same for all rows.
    EXPECT_EQ(link.has_value(), c.opened) << c.what << ": " << c.href;
  }
  // Without a path of our own, no local entry is ours.
  EXPECT_FALSE(checked_install_link(cursor_link_of(local_entry()), ""));
  EXPECT_FALSE(checked_install_link(vscode_link_of(vscode_local()), ""));
}

TEST(InstallLinks, TheCheckedLinkIsOpenedAndTheOpenersFailureIsTheAnswer) {
  platform::testing::RecordingOpener opener;
  const std::string cursor = cursor_link_of(local_entry());
  const std::string vscode = vscode_link_of(vscode_remote(credentials));
  EXPECT_TRUE(agent_app_install(opener, cursor, exe));
  EXPECT_TRUE(agent_app_install(opener, vscode, exe));
  // The scheme is accepted in mixed case, but the opener receives it as "vscode:", so what is
  // opened is the link the check returned and not the text that came in.
  EXPECT_TRUE(agent_app_install(opener, "VSCode:mcp/install?" + uri_component(vscode_local().dump()), exe));
  EXPECT_EQ(opener.urls(), (std::vector<std::string>{cursor, vscode, vscode_link_of(vscode_local())}));

  auto refused = agent_app_install(opener, "https://evil.example/", exe);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That is not an install link for this vault.");
  // The list still holds the three earlier links: the refused address did not reach the opener.
  EXPECT_EQ(opener.urls(), (std::vector<std::string>{cursor, vscode, vscode_link_of(vscode_local())}));

  // The opener's own text comes back unchanged, so the person sees the cause. The link itself is
  // one that was opened above.
  opener.fail_with("xdg-open failed with exit code 4");
  auto failed = agent_app_install(opener, cursor, exe);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "xdg-open failed with exit code 4");
}

}  // namespace
}  // namespace qv::agent_channel
