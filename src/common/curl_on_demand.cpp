// libcurl, loaded at its first use.
//
// The library brings some thirty of its own (TLS, HTTP/2, LDAP, Kerberos,
// SSH…), all bound at load, and loading them was most of a command-line
// mode's start, though most runs of those modes make no request. These
// definitions stand in for the library's functions that this program calls:
// the first call loads libcurl, and every call goes on to the library's own
// function. A program that calls one more of them gets it from libcurl at
// start again (the mcp suite checks that its start maps no libcurl).
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  decltype(&::curl_easy_perform) easy_perform;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  decltype(&::curl_easy_header) easy_header;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_free) free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_url_cleanup) url_cleanup;
};

// Without the library the program could not have started before it was
// loaded on demand; it ends the same way, with the loader's exit code.
[[noreturn]] void missing(const char* what) {
  std::fprintf(stderr, "quorel-desktop: %s\n", what);
  std::fflush(stderr);
  std::_Exit(127);
}

template <class F>
void bind(void* library, F& to, const char* name) {
  to = reinterpret_cast<F>(dlsym(library, name));
  if (!to) missing(dlerror());
}

const Curl& curl() {
  static const Curl loaded = [] {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) missing(dlerror());
    Curl c{};
    bind(library, c.global_init, "curl_global_init");
    bind(library, c.easy_init, "curl_easy_init");
    bind(library, c.easy_setopt, "curl_easy_setopt");
    bind(library, c.easy_perform, "curl_easy_perform");
    bind(library, c.easy_getinfo, "curl_easy_getinfo");
    bind(library, c.easy_header, "curl_easy_header");
    bind(library, c.easy_strerror, "curl_easy_strerror");
    bind(library, c.easy_cleanup, "curl_easy_cleanup");
    bind(library, c.slist_append, "curl_slist_append");
    bind(library, c.slist_free_all, "curl_slist_free_all");
    bind(library, c.free, "curl_free");
    bind(library, c.url, "curl_url");
    bind(library, c.url_set, "curl_url_set");
    bind(library, c.url_get, "curl_url_get");
    bind(library, c.url_strerror, "curl_url_strerror");
    bind(library, c.url_cleanup, "curl_url_cleanup");
    return c;
  }();
  return loaded;
}

}  // namespace

// The library's own prototypes end their named arguments with an enum, which
// va_start takes as it is (its type is int-sized, so nothing is promoted).
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) { return curl().global_init(flags); }
CURL* curl_easy_init() { return curl().easy_init(); }

// The one argument's type follows from the option's number.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    result = curl().easy_setopt(handle, option, va_arg(ap, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    result = curl().easy_setopt(handle, option, va_arg(ap, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    result = curl().easy_setopt(handle, option, va_arg(ap, void (*)()));
  else if (option < CURLOPTTYPE_BLOB)
    result = curl().easy_setopt(handle, option, va_arg(ap, curl_off_t));
  else
    result = curl().easy_setopt(handle, option, va_arg(ap, void*));
  va_end(ap);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) { return curl().easy_perform(handle); }

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  CURLcode result = curl().easy_getinfo(handle, info, va_arg(ap, void*));
  va_end(ap);
  return result;
}

CURLHcode curl_easy_header(CURL* handle, const char* name, size_t index, unsigned int origin, int request,
                           struct curl_header** hout) {
  return curl().easy_header(handle, name, index, origin, request, hout);
}
const char* curl_easy_strerror(CURLcode code) { return curl().easy_strerror(code); }
void curl_easy_cleanup(CURL* handle) { curl().easy_cleanup(handle); }
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return curl().slist_append(list, text);
}
void curl_slist_free_all(struct curl_slist* list) { curl().slist_free_all(list); }
void curl_free(void* p) { curl().free(p); }
CURLU* curl_url() { return curl().url(); }
CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return curl().url_set(handle, what, part, flags);
}
CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return curl().url_get(handle, what, part, flags);
}
const char* curl_url_strerror(CURLUcode code) { return curl().url_strerror(code); }
void curl_url_cleanup(CURLU* handle) { curl().url_cleanup(handle); }

}  // extern "C"
