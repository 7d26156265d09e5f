// libcurl, loaded at run time on first use.
//
// libcurl pulls in some thirty shared libraries, and most runs of this program (hook
// entries, short commands) make no HTTP request and should not pay for loading them, so
// it is opened with dlopen the first time a request needs it rather than linked. curlApi()
// gives the bound functions, or why they could not be bound; the library is loaded and
// initialised once (thread-safe) and never unloaded. Every user of libcurl in the
// program goes through this table.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace mossgate::net {

struct CurlApi {
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL*);
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyPerform)(CURL*);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  const char* (*easyStrerror)(CURLcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  // The multi interface: one transfer driven on the caller's thread, woken from another.
  CURLM* (*multiInit)();
  CURLMcode (*multiCleanup)(CURLM*);
  CURLMcode (*multiSetopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multiAddHandle)(CURLM*, CURL*);
  CURLMcode (*multiRemoveHandle)(CURLM*, CURL*);
  CURLMcode (*multiPerform)(CURLM*, int*);
  CURLMcode (*multiPoll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multiWakeup)(CURLM*);
  CURLMsg* (*multiInfoRead)(CURLM*, int*);
  // Shared state (the connection pool of one client) between transfers.
  CURLSH* (*shareInit)();
  CURLSHcode (*shareCleanup)(CURLSH*);
  CURLSHcode (*shareSetopt)(CURLSH*, CURLSHoption, ...);
};

// The loaded library, or the reason it could not be loaded ("libcurl not available: ...").
const std::expected<CurlApi, std::string>& curlApi();

}  // namespace mossgate::net
