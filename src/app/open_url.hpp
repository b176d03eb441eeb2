// The three commands that open a web page in the person's browser, each only
// for the kind of page it exists for, so the front end cannot be made to
// open arbitrary addresses. What reaches the opener is the parser's
// serialisation, never the argument text.
#pragma once

#include <string_view>

#include "ipc/app_error.hpp"
#include "common/url.hpp"
#include "platform/opener.hpp"

namespace qv::app {

AppResult<url::Url> check_authorize_url(std::string_view text);
AppResult<url::Url> check_export_page_url(std::string_view text);
AppResult<url::Url> check_download_url(std::string_view text);

// true when the host contains ".".
bool host_has_dot(std::string_view host);

// Opens the parsed URL; an opener failure is a Message with its text.
Status<AppError> open_checked_url(platform::Opener& opener, const url::Url& url);

}  // namespace qv::app
