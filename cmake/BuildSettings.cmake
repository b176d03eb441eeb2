# Fixed settings of the build: the identity server's hosts, the download host,
# the update key and the app identifier. The test build names the local
# identity-server double under .test; nothing reads these at run time.
if(QV_TEST_BUILD)
  set(_tld "test")
else()
  set(_tld "example")
endif()
set(QV_APP_IDENTIFIER "com.quorel.vidor" CACHE STRING "App identifier")
set(QV_CONSOLE_HOST "console.orbiline.${_tld}" CACHE STRING "Identity server console host")
set(QV_API_HOST "api.orbiline.${_tld}" CACHE STRING "Identity server API host")
set(QV_ACCOUNT_HOST "account.orbiline.${_tld}" CACHE STRING "Identity server account host")
set(QV_DOWNLOAD_HOST "download.orbiline.${_tld}" CACHE STRING "Download host")
# The host of the agent app's own MCP install links (its published link format).
set(QV_CURSOR_INSTALL_HOST "anysphere.cursor-deeplink" CACHE STRING "Host of Cursor's MCP install links")
set(QV_UPDATE_PUBLIC_KEY "" CACHE STRING "Update signing public key (minisign, 152 characters of base64 text block)")
# The test build trusts the test update key (tests/fixtures/update-key) unless
# it is given another one; its packages are signed by the tests.
if(QV_TEST_BUILD AND QV_UPDATE_PUBLIC_KEY STREQUAL "")
  file(READ "${CMAKE_CURRENT_LIST_DIR}/../tests/fixtures/update-key/test-update.pub.b64" _qv_test_update_key)
  string(STRIP "${_qv_test_update_key}" QV_UPDATE_PUBLIC_KEY)
endif()
set(QV_VERSION "${PROJECT_VERSION}" CACHE STRING "Version")
if(QV_TEST_BUILD)
  set(QV_TEST_BUILD_VALUE 1)
else()
  set(QV_TEST_BUILD_VALUE 0)
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in" "${PROJECT_BINARY_DIR}/generated/build_settings.hpp" @ONLY)
