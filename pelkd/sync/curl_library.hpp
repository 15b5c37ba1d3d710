// The HTTPS client library, loaded for the span of one poll rather than at exec.
// With the thirty-odd shared objects it depends on, it takes longer to load than
// everything else the daemon does before its first answer, and it keeps about
// 4 MiB of memory private to the process for as long as it is mapped; polls come
// tens of seconds apart and loading it costs about 20 ms of one core. Only the
// refresher thread uses it.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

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
  // From the TLS library beneath it: the time at which certificates are checked.
  decltype(&::SSL_CTX_get0_param) ssl_ctx_get0_param;
  decltype(&::X509_VERIFY_PARAM_set_time) verify_param_set_time;
  decltype(&::X509_VERIFY_PARAM_set_flags) verify_param_set_flags;
};

// The library loaded and initialised for the life of this object, then cleaned
// up and unloaded (the few libraries beneath it that cannot be unloaded stay).
// Construction throws SyncFailure when the library cannot be loaded.
class LoadedCurlLibrary {
 public:
  LoadedCurlLibrary();
  ~LoadedCurlLibrary();
  LoadedCurlLibrary(const LoadedCurlLibrary&) = delete;
  LoadedCurlLibrary& operator=(const LoadedCurlLibrary&) = delete;

  const CurlLibrary& entries() const { return entries_; }

 private:
  void* handle_ = nullptr;
  void* tls_handle_ = nullptr;
  CurlLibrary entries_{};
  decltype(&::curl_global_cleanup) global_cleanup_ = nullptr;
};

}  // namespace pelkd
