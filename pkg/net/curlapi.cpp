#include "pkg/net/curlapi.h"

#include <dlfcn.h>

namespace mossgate::net {

namespace {

template <typename F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

}  // namespace

const std::expected<CurlApi, std::string>& curlApi() {
  static const std::expected<CurlApi, std::string> api = []() -> std::expected<CurlApi, std::string> {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = ::dlerror();
      return std::unexpected(std::string("libcurl not available: ") + (e ? e : "unknown"));
    }
    CurlApi a{};
    if (!bind(lib, "curl_global_init", a.globalInit) || !bind(lib, "curl_easy_init", a.easyInit) ||
        !bind(lib, "curl_easy_cleanup", a.easyCleanup) || !bind(lib, "curl_easy_setopt", a.easySetopt) ||
        !bind(lib, "curl_easy_perform", a.easyPerform) || !bind(lib, "curl_easy_getinfo", a.easyGetinfo) ||
        !bind(lib, "curl_easy_strerror", a.easyStrerror) || !bind(lib, "curl_slist_append", a.slistAppend) ||
        !bind(lib, "curl_slist_free_all", a.slistFreeAll) || !bind(lib, "curl_multi_init", a.multiInit) ||
        !bind(lib, "curl_multi_cleanup", a.multiCleanup) || !bind(lib, "curl_multi_setopt", a.multiSetopt) ||
        !bind(lib, "curl_multi_add_handle", a.multiAddHandle) ||
        !bind(lib, "curl_multi_remove_handle", a.multiRemoveHandle) ||
        !bind(lib, "curl_multi_perform", a.multiPerform) || !bind(lib, "curl_multi_poll", a.multiPoll) ||
        !bind(lib, "curl_multi_wakeup", a.multiWakeup) || !bind(lib, "curl_multi_info_read", a.multiInfoRead) ||
        !bind(lib, "curl_share_init", a.shareInit) || !bind(lib, "curl_share_cleanup", a.shareCleanup) ||
        !bind(lib, "curl_share_setopt", a.shareSetopt))
      return std::unexpected(std::string("libcurl lacks a needed function"));
    if (a.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::unexpected(std::string("libcurl did not start"));
    return a;
  }();
  return api;
}

}  // namespace mossgate::net
