/*
 * Drives a login page over one DevTools connection in two ways: page steps evaluate the fill
 * script inside the page, while navigation, typing and the Enter key go as browser commands. The
 * script travels with each step, so nothing has to be installed again after a navigation, but tags
 * on the old page's elements are gone. Typed text lands in whatever has the focus, so a successful
 * focus must come before insert_text.
 */
#include "bridge/browser/page_driver.hpp"

#include <array>

#include <openssl/crypto.h>

#include "bridge/browser/login_fill_script.hpp"

namespace qv::bridge::browser {

namespace {

// A step added to the script must be listed here too, or run_page_step refuses it before anything
// is sent.
constexpr std::array<std::string_view, 7> steps = {"location", "detect", "probe", "focus",
                                                   "submit", "clear", "cleanup"};

// Only a real JSON true counts: an absent key, 1 or "true" all read as false.
bool flag(const json::Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

std::string text(const json::Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The values go in by position, and two swapped flags would still compile, so keep this order in
// line with FieldReport.
FieldReport field_report(const json::Json& answer) {
  return FieldReport{text(answer, "url"),          text(answer, "ready"), flag(answer, "username"),
                     flag(answer, "username_editable"), flag(answer, "username_strong"), flag(answer, "password"),
                     flag(answer, "otp"),           flag(answer, "otp_editable")};
}

class CdpPageDriver final : public PageDriver {
 public:
  // The connection must not be null, since even the destructor calls through it.
  explicit CdpPageDriver(std::unique_ptr<CdpConnection> connection) : connection_(std::move(connection)) {}
  ~CdpPageDriver() override { close(); }

  Result<PageLocation, BridgeError> location() override {
    auto answer = QV_TRY(step("location", json::Json::object()));
    return PageLocation{text(answer, "url"), text(answer, "ready")};
  }

  Status<BridgeError> navigate(std::string_view address) override {
    auto answer = QV_TRY(connection_->call("Page.navigate", {{"url", std::string(address)}}));
    // The command can succeed although the load failed; the browser then puts the reason in
    // errorText. Success does not mean the page has finished loading, which is what location's
    // ready tells.
    std::string failure = text(answer, "errorText");
    if (!failure.empty())
      return err(bridge_error("navigation_failed", "the browser could not open the page (" + cut(failure, 120) + ")"));
    return ok_unit;
  }

  Result<FieldReport, BridgeError> detect(bool tag) override {
    return field_report(QV_TRY(step("detect", {{"tag", tag}})));
  }
  Result<FieldReport, BridgeError> probe() override { return field_report(QV_TRY(step("probe", json::Json::object()))); }

  Result<FocusAnswer, BridgeError> focus(std::string_view role, bool clear) override {
    auto answer = QV_TRY(step("focus", {{"role", std::string(role)}, {"clear", clear}}));
    return FocusAnswer{flag(answer, "focused"), text(answer, "type"), text(answer, "url")};
  }

  Status<BridgeError> insert_text(std::string_view value) override {
    json::Json params = {{"text", std::string(value)}};
    auto sent = connection_->call("Input.insertText", params);
    // Overwrites the copy held in params before either return, as freeing memory alone leaves its
    // bytes behind. The stored string has the length of value.
    OPENSSL_cleanse(params["text"].get_ref<std::string&>().data(), value.size());
    if (!sent) return err(std::move(sent).error());
    return ok_unit;
  }

  Result<bool, BridgeError> submit(std::string_view role) override {
    // The last argument marks a user gesture, so the page treats the click as a person's action.
    return flag(QV_TRY(step("submit", {{"role", std::string(role)}}, true)), "clicked");
  }

  Status<BridgeError> press_enter() override {
    // The text "\r" makes this key press produce a character, which is what lets Enter submit a
    // form; the release below carries none.
    json::Json down = {{"type", "keyDown"},          {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13},
                       {"nativeVirtualKeyCode", 13}, {"text", "\r"}};
    QV_TRY(connection_->call("Input.dispatchKeyEvent", down));
    json::Json up = {{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13},
                     {"nativeVirtualKeyCode", 13}};
    QV_TRY(connection_->call("Input.dispatchKeyEvent", up));
    return ok_unit;
  }

  Result<std::optional<std::uint64_t>, BridgeError> clear(const std::vector<std::string>& roles) override {
    auto answer = QV_TRY(step("clear", {{"roles", roles}}));
    auto found = answer.find("cleared");
    // An empty optional means the page gave no usable count, which differs from a count of 0.
    if (found != answer.end() && found->is_number_unsigned()) return std::optional(found->get<std::uint64_t>());
    return std::optional<std::uint64_t>();
  }

  Status<BridgeError> cleanup() override {
    QV_TRY(step("cleanup", json::Json::object()));
    return ok_unit;
  }

  void close() override { connection_->close(); }

 private:
  static std::string cut(const std::string& text, std::size_t characters) {
    // Counted in characters, so a cut never splits a UTF-8 sequence.
    std::size_t at = 0, seen = 0;
    while (at < text.size() && seen < characters) {
      // Takes the lead byte, then its continuation bytes: "né!" cut to 2 characters keeps 3 bytes,
      // "né".
      ++at;
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
      ++seen;
    }
    return text.substr(0, at);
  }

  Result<json::Json, BridgeError> step(std::string_view name, const json::Json& argument, bool gesture = false) {
    return run_page_step(*connection_, name, argument, gesture);
  }

  std::unique_ptr<CdpConnection> connection_;
};

}  // namespace

Result<json::Json, BridgeError> run_page_step(CdpConnection& connection, std::string_view step,
                                              const json::Json& argument, bool user_gesture) {
  bool known = false;
  // The name is pasted into a JavaScript comment below, so only the fixed names may get that far.
  for (auto s : steps) known = known || s == step;
  if (!known)
    return err(bridge_error("invalid_arguments",
                            "the desktop drives the steps location, detect, probe, focus, submit, clear, cleanup; not " +
                                json::valid_utf8(step)));
  std::string name(step);
  // QUOREL_ROOT is local to this function, so the script leaves no global behind in the page.
  std::string expression = "/*quorel-bridge:" + name + "*/(function(arg){const QUOREL_ROOT={};\n";
  expression += login_fill_script();
  // Dumping as JSON quotes both parts as JavaScript literals, ending for example in
  // QUOREL_FILL["detect"](arg);})({"tag":true}). An argument that is no object becomes {}.
  expression += "\nreturn QUOREL_ROOT.QUOREL_FILL[" + json::dump_compact(json::Json(name)) + "](arg);})(" +
                json::dump_compact(argument.is_object() ? argument : json::Json::object()) + ")";
  auto answer = QV_TRY(connection.call("Runtime.evaluate", {{"expression", expression},
                                                            {"returnByValue", true},
                                                            {"awaitPromise", false},
                                                            {"userGesture", user_gesture}}));
  // A script that throws still yields a successful call, with the exception described in the
  // answer.
  if (auto thrown = answer.find("exceptionDetails"); thrown != answer.end() && !thrown->is_null())
    return err(bridge_error("page_script_failed", "the page refused the desktop's " + name + " step"));
  auto result = answer.find("result");
  if (result != answer.end() && result->is_object()) {
    // The step's object sits two levels down: {"result":{"value":{"clicked":true}}} returns
    // {"clicked":true}.
    auto value = result->find("value");
    if (value != result->end() && value->is_object()) return std::move(*value);
  }
  return err(bridge_error("page_script_failed", "the page answered nothing to the desktop's " + name + " step"));
}

std::unique_ptr<PageDriver> page_driver_over(std::unique_ptr<CdpConnection> connection) {
  return std::make_unique<CdpPageDriver>(std::move(connection));
}

Result<std::unique_ptr<PageDriver>, BridgeError> cdp_connect(std::string_view endpoint, std::string_view site_url,
                                                            Random& random) {
  return page_driver_over(QV_TRY(cdp_open(endpoint, site_url, random)));
}

}  // namespace qv::bridge::browser
