// The JavaScript that finds, tags, focuses, submits and empties login fields
// inside a page. It is sent with every step and never receives a value of
// the login: its arguments are role names and flags, its answers booleans,
// role names and the page's address. Values reach the page only through
// Input.insertText, after the script has focused the field.
#pragma once

#include <string_view>

namespace qv::bridge::browser {

// Sets QUOREL_ROOT.QUOREL_FILL to the object of steps.
std::string_view login_fill_script();

}  // namespace qv::bridge::browser
