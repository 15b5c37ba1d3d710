// The HTTPS client library, loaded when the refresher first needs it rather than
// at exec. Loading it and the thirty-odd shared objects it depends on takes
// longer than everything else the daemon does before its first answer, and only
// the refresher thread ever uses it, so the listener no longer waits for it.
#pragma once

#include <curl/curl.h>

namespace pelkd {

// The entry points the HTTPS client calls, with the library's own signatures.
struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

// Loads and initialises the library on the first call (later calls return the
// same record); throws SyncFailure when it cannot be loaded, and tries again on
// the next call. Only the refresher thread calls it.
const CurlLibrary& curl_library();

}  // namespace pelkd
