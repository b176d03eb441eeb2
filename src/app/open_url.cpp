/*
 * Parses a link, accepts it only under the rule for its kind and hands back the parsed URL, which
 * open_checked_url then passes to the system's opener. Sign-in and download links must match a
 * host named in the build settings, while export pages may sit on other hosts and so face more
 * refusals. open_checked_url checks nothing itself, so a caller has to run one of the checks
 * first.
 */
#include "app/open_url.hpp"

#include "build_settings.hpp"

namespace qv::app {
namespace {

constexpr std::string_view not_a_url = "not a URL";
constexpr std::string_view sign_in_page_only = "only the Quorel sign-in page can be opened";
constexpr std::string_view export_page_only = "only an https export page can be opened";
constexpr std::string_view not_download_host = "not the download host";
// Counted in bytes and inclusive: a text of 2048 passes, one of 2049 is refused before it is
// parsed.
constexpr std::size_t export_url_limit = 2048;

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first, because a host shorter than the suffix would make the subtraction
  // wrap round.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool host_has_dot(std::string_view host) { return host.find('.') != std::string_view::npos; }

AppResult<url::Url> check_authorize_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return err(AppError::message(std::string(not_a_url)));
  const std::string& host = parsed->host();
  bool ours = host == build::console_host || host == build::api_host || host == build::account_host;
  if (parsed->scheme() != "https" || !ours) return err(AppError::message(std::string(sign_in_page_only)));
  return std::move(parsed).value();
}

AppResult<url::Url> check_export_page_url(std::string_view text) {
  auto refuse = [] { return err(AppError::message(std::string(export_page_only))); };
  if (text.size() > export_url_limit) return refuse();
  auto parsed = url::Url::parse(text);
  if (!parsed) return refuse();
  if (parsed->scheme() != "https") return refuse();
  if (parsed->has_credentials()) return refuse();
  if (parsed->host_kind() != url::HostKind::Domain) return refuse();
  // Trailing dots go before the name tests: "printer.local." becomes "printer.local" and is
  // refused, though the raw text matches no suffix.
  std::string_view host = parsed->host();
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host == "localhost" || ends_with(host, ".localhost") || ends_with(host, ".local") || !host_has_dot(host))
    return refuse();
  return std::move(parsed).value();
}

AppResult<url::Url> check_download_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return err(AppError::message(std::string(not_a_url)));
  if (parsed->scheme() != "https" || parsed->host() != build::download_host)
    return err(AppError::message(std::string(not_download_host)));
  return std::move(parsed).value();
}

Status<AppError> open_checked_url(platform::Opener& opener, const url::Url& url) {
  auto opened = opener.open_url(url.serialize());
  if (!opened) return err(AppError::message(opened.error()));
  return ok_unit;
}

}  // namespace qv::app
