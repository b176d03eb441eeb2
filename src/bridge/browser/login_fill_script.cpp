/*
 * Holds the page-side half of the login steps as one string of JavaScript. Evaluating it puts an
 * object of functions on a root object, from which the caller picks one by name. The functions
 * keep no variables between runs; what they share is the data-quorel-bridge attribute on the
 * page's elements. detect with tag set to true writes the roles there, focus, submit and clear
 * look elements up by role, and cleanup or the next detect removes them. A tagging detect
 * therefore has to come before focus, while probe reports the same facts without touching the
 * tags.
 */
#include "bridge/browser/login_fill_script.hpp"

namespace qv::bridge::browser {

namespace {

// The order inside each selector list is a preference: firstVisible tries one selector on the
// whole document before the next, so an autocomplete="username" input low on the page beats an
// email input above it. find settles password, then otp, then username, each search skipping the
// elements already taken. An input matched only by NUMERIC counts as otp when its maxLength is 6
// to 8, so a four-digit box is passed over. setEmpty goes through the prototype's value setter and
// then fires input and change, because frameworks that shadow value on the element would otherwise
// keep their old state.
constexpr std::string_view script = R"JS((function (root) {
  const ATTR = "data-quorel-bridge";
  const TEXTLIKE = ["text", "email", "tel", "number", "search", "url"];
  const USER = ['input[autocomplete="username"]', "#loginEmail", 'input[type="email"]', 'input[name*="user" i]',
                'input[name*="email" i]', 'input[name*="login" i]', 'input[id*="email" i]', 'input[id*="user" i]'];
  const USER_STRONG = ['input[autocomplete="username"]', "#loginEmail"];
  const NUMERIC = 'input[inputmode="numeric"][maxlength]';
  const OTP = ['input[autocomplete="one-time-code"]', "#mfaCode", 'input[name*="otp" i]', 'input[name*="code" i]',
               'input[id*="otp" i]', 'input[id*="code" i]', NUMERIC];
  const SUBMIT = ['button[type="submit"]', "#loginBtn", "#mfaBtn", 'button[id*="login" i]', 'button[id*="sign" i]',
                  'button[id*="submit" i]', 'button[id*="verify" i]', 'button[id*="continue" i]', ".auth-btn",
                  'input[type="submit"]'];

  function visible(el) {
    if (!el || !el.isConnected || el.disabled) return false;
    if (String(el.type || "").toLowerCase() === "hidden") return false;
    const rect = el.getBoundingClientRect();
    if (!(rect.width > 0 && rect.height > 0)) return false;
    const style = getComputedStyle(el);
    return style.visibility !== "hidden" && style.display !== "none";
  }
  function textLike(el) {
    return !!el && el.tagName === "INPUT" && TEXTLIKE.includes(String(el.getAttribute("type") || "text").toLowerCase());
  }
  function queryAll(base, selector) {
    try { return Array.from(base.querySelectorAll(selector)); } catch (e) { return []; }
  }
  function matches(el, selector) {
    try { return el.matches(selector); } catch (e) { return false; }
  }
  function firstVisible(selectors, accept) {
    for (const selector of selectors)
      for (const el of queryAll(document, selector))
        if (visible(el) && accept(el, selector)) return el;
    return null;
  }
  function byRole(role) { return document.querySelector("[" + ATTR + '="' + String(role).replace(/["\\]/g, "") + '"]'); }
  function setEmpty(el) {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    const setter = Object.getOwnPropertyDescriptor(proto, "value").set;
    setter.call(el, "");
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  }
  function untagAll() { for (const el of queryAll(document, "[" + ATTR + "]")) el.removeAttribute(ATTR); }
  function find() {
    const password = firstVisible(['input[type="password"]'], () => true);
    const otp = firstVisible(OTP, (el, selector) =>
      el !== password && textLike(el) && (selector !== NUMERIC || (el.maxLength >= 6 && el.maxLength <= 8)));
    const username = firstVisible(USER, (el) => el !== password && el !== otp && textLike(el));
    return { password, otp, username };
  }
  function report(f) {
    return {
      url: location.href,
      ready: document.readyState,
      username: !!f.username,
      username_editable: !!f.username && !f.username.readOnly,
      username_strong: !!f.username && USER_STRONG.some((s) => matches(f.username, s)),
      password: !!f.password,
      otp: !!f.otp,
      otp_editable: !!f.otp && !f.otp.readOnly,
    };
  }
  function usable(el) { return visible(el) && el.getAttribute("aria-disabled") !== "true"; }

  root.QUOREL_FILL = {
    location() { return { url: location.href, ready: document.readyState }; },
    detect(arg) {
      untagAll();
      const f = find();
      if (arg && arg.tag === true) {
        if (f.username) f.username.setAttribute(ATTR, "username");
        if (f.password) f.password.setAttribute(ATTR, "password");
        if (f.otp) f.otp.setAttribute(ATTR, "otp");
      }
      return report(f);
    },
    probe() { return report(find()); },
    focus(arg) {
      const el = byRole(arg && arg.role);
      if (!el || !visible(el)) return { focused: false, url: location.href };
      if (arg.clear === true) setEmpty(el);
      el.focus();
      try { el.select(); } catch (e) {}
      return { focused: document.activeElement === el, type: String(el.type || "").toLowerCase(), url: location.href };
    },
    submit(arg) {
      const anchor = byRole(arg && arg.role) || byRole("password") || byRole("otp") || byRole("username");
      let control = null;
      const form = anchor && anchor.form;
      if (form) {
        for (const selector of SUBMIT.concat(["button:not([type])"])) {
          control = queryAll(form, selector).find(usable) || null;
          if (control) break;
        }
      }
      if (!control) control = firstVisible(SUBMIT, (el) => usable(el));
      if (!control) return { clicked: false };
      control.setAttribute(ATTR, "submit");
      control.click();
      return { clicked: true };
    },
    clear(arg) {
      const handled = new Set();
      let cleared = 0;
      for (const role of (arg && Array.isArray(arg.roles)) ? arg.roles : []) {
        const el = byRole(role);
        if (el && !handled.has(el)) { handled.add(el); setEmpty(el); cleared++; }
      }
      for (const el of queryAll(document, 'input[type="password"]'))
        if (!handled.has(el) && el.value !== "") { handled.add(el); setEmpty(el); cleared++; }
      return { cleared };
    },
    cleanup() { untagAll(); return { ok: true }; },
  };
})(typeof QUOREL_ROOT === "object" ? QUOREL_ROOT : globalThis);)JS";

}  // namespace

// The view points into a string literal, so it stays valid for the whole run. The script uses a
// QUOREL_ROOT object in scope and otherwise falls back to globalThis, so a caller that wants the
// page's globals left alone must declare one first. submit looks for a button in the tagged
// field's form before searching the whole document. clear empties the tagged roles and then every
// password input that still holds a value, counting an element once even if two roles lead to it.
std::string_view login_fill_script() { return script; }

}  // namespace qv::bridge::browser
