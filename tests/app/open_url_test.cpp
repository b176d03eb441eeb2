/*
 * Runs tables of URLs through the three commands that open a page outside the app and checks what
 * the recording opener received. Each command has its own rule for the host and its own refusal
 * text. An accepted URL is expected in normalised form, while a refused one must leave the opener
 * untouched. The last test covers an opener that fails after the URL was accepted.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "support/app_fixture.hpp"

namespace qv::app::testing {
namespace {

using nlohmann::json;

// The cast to unsigned char is needed because std::toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A row sets either opened or failure; run() takes the presence of opened as success and then
// ignores failure.
struct UrlCase {
  std::string url;
  // What the opener must receive, or the failure text.
  std::optional<std::string> opened;
  std::optional<std::string> failure;
};

class OpenUrl : public AppFixture {
 protected:
  void run(const char* command, const std::vector<UrlCase>& cases) {
    for (const auto& c : cases) {
      // The opener keeps its list across the rows of a table, so each row is judged by growth from
      // this count: one more when opened, none when refused.
      std::size_t before = opener_.urls().size();
      Call call = invoke(command, {{"url", c.url}});
      ASSERT_TRUE(call.handled);
      auto urls = opener_.urls();
      if (c.opened) {
        EXPECT_EQ(call.answer, json(nullptr)) << command << " " << c.url << ": " << call.failure.value_or("");
        ASSERT_EQ(urls.size(), before + 1) << c.url;
        EXPECT_EQ(urls.back(), *c.opened) << c.url;
      } else {
        EXPECT_EQ(call.failure, c.failure) << command << " " << c.url;
        EXPECT_EQ(urls.size(), before) << "nothing is opened after a refusal: " << c.url;
      }
    }
  }
};

TEST_F(OpenUrl, AuthorizeOpensOnlyTheIdentityServersPages) {
  const std::string api = build::api_host, console = build::console_host, account = build::account_host;
  const std::string refused = "only the Quorel sign-in page can be opened";
  // The host must match whole: neither a prefix such as evil- nor a suffix such as .evil.example
  // passes. Upper case is folded and the default port 443 dropped, while 8443 is kept. Text that
  // is no absolute URL gets a different failure from a wrong host.
  run("open_authorize",
      {
          {fmt::format("https://{}/oauth/authorize?client_id=a%20b&state=x#f", api),
           fmt::format("https://{}/oauth/authorize?client_id=a%20b&state=x#f", api), {}},
          {fmt::format("https://{}/signin", upper(console)), fmt::format("https://{}/signin", console), {}},
          {fmt::format("https://{}:443/done", account), fmt::format("https://{}/done", account), {}},
          {fmt::format("https://{}:8443/x", api), fmt::format("https://{}:8443/x", api), {}},
          {fmt::format("http://{}/oauth/authorize", api), {}, refused},
          {fmt::format("https://evil-{}/", api), {}, refused},
          {fmt::format("https://{}.evil.example/", api), {}, refused},
          {fmt::format("https://{}/", build::download_host), {}, refused},
          {"sign in", {}, "not a URL"},
          {"/oauth/authorize", {}, "not a URL"},
      });
}

TEST_F(OpenUrl, ExportPageOpensAnyPublicHttpsPage) {
  const std::string refused = "only an https export page can be opened";
  // The prefix is 27 characters long, so 2021 letters bring the URL to 2048, the longest accepted.
  // The row with one more letter, 2049 in all, is refused.
  std::string long_url = "https://export.example.com/" + std::string(2048 - 27, 'a');
  ASSERT_EQ(long_url.size(), 2048u);
  // A trailing dot is kept in the opened URL, yet it does not get localhost past the rule. Text
  // that is no URL gets the same refusal here, unlike in the other two commands.
  run("open_export_page",
      {
          {"https://Takeout.Example.com/settings?x=1", "https://takeout.example.com/settings?x=1", {}},
          {"https://export.example.com./", "https://export.example.com./", {}},
          {long_url, long_url, {}},
          {long_url + "a", {}, refused},
          {"http://export.example.com/", {}, refused},
          {"https://user@export.example.com/", {}, refused},
          {"https://:pw@export.example.com/", {}, refused},
          {"https://127.0.0.1/", {}, refused},
          {"https://[::1]/", {}, refused},
          {"https://localhost/", {}, refused},
          {"https://localhost./", {}, refused},
          {"https://app.localhost/", {}, refused},
          {"https://printer.local/", {}, refused},
          {"https://printer.local../", {}, refused},
          {"https://intranet/", {}, refused},
          {"not a url", {}, refused},
      });
}

TEST_F(OpenUrl, DownloadOpensOnlyTheDownloadHost) {
  const std::string host = build::download_host;
  run("open_download",
      {
          {fmt::format("https://{}/quorel-vidor-0.9.5.deb", upper(host)),
           fmt::format("https://{}/quorel-vidor-0.9.5.deb", host), {}},
          {fmt::format("https://{}/", build::console_host), {}, "not the download host"},
          {fmt::format("http://{}/x.deb", host), {}, "not the download host"},
          {"download", {}, "not a URL"},
      });
}

TEST_F(OpenUrl, OpenerFailureIsTheCommandsFailure) {
  opener_.fail_with("xdg-open failed with exit code 4");
  // The URL is one that open_download accepts, so the failure can only stem from the opener, whose
  // text must come through unchanged.
  EXPECT_EQ(invoke("open_download", {{"url", fmt::format("https://{}/a.deb", build::download_host)}}).failure,
            "xdg-open failed with exit code 4");
}

}  // namespace
}  // namespace qv::app::testing
