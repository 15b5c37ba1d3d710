/*
 * Opens the HTTPS client and TLS libraries at run time and fills a table of function pointers that
 * callers use in place of linked symbols. The constructor loads, binds and initialises, and undoes
 * a partial load itself; the destructor cleans up and then unloads. The pointers are usable only
 * while the object lives.
 */
#include "pelkd/sync/curl_library.hpp"

#include <string>

#include "pelkd/core/shared_library.hpp"
#include "pelkd/core/sync_failure.hpp"

namespace pelkd {
namespace {

// The soname of the ABI the headers describe.
constexpr const char* kCurlSoname = "libcurl.so.4";
constexpr const char* kCurlRole = "the HTTPS client library";
// Already mapped as a dependency of the client library; opened for three entry points.
constexpr const char* kTlsSoname = "libssl.so.3";
constexpr const char* kTlsRole = "the TLS library";

template <typename Function>
void bind(void* handle, const char* name, Function& entry) {
  bind_entry(handle, kCurlRole, name, entry);
}

// A name is only text to the compiler, so each must be paired by hand with the field of the same
// function.
void bind_entries(void* handle, CurlLibrary& lib) {
  bind(handle, "curl_easy_init", lib.easy_init);
  bind(handle, "curl_easy_cleanup", lib.easy_cleanup);
  bind(handle, "curl_easy_setopt", lib.easy_setopt);
  bind(handle, "curl_easy_getinfo", lib.easy_getinfo);
  bind(handle, "curl_easy_strerror", lib.easy_strerror);
  bind(handle, "curl_multi_init", lib.multi_init);
  bind(handle, "curl_multi_cleanup", lib.multi_cleanup);
  bind(handle, "curl_multi_add_handle", lib.multi_add_handle);
  bind(handle, "curl_multi_remove_handle", lib.multi_remove_handle);
  bind(handle, "curl_multi_perform", lib.multi_perform);
  bind(handle, "curl_multi_poll", lib.multi_poll);
  bind(handle, "curl_multi_info_read", lib.multi_info_read);
  bind(handle, "curl_slist_append", lib.slist_append);
  bind(handle, "curl_slist_free_all", lib.slist_free_all);
  bind(handle, "curl_url", lib.url);
  bind(handle, "curl_url_cleanup", lib.url_cleanup);
  bind(handle, "curl_url_set", lib.url_set);
  bind(handle, "curl_url_get", lib.url_get);
  bind(handle, "curl_free", lib.free);
}

}  // namespace

LoadedCurlLibrary::LoadedCurlLibrary() {
  try {
    handle_ = open_shared_library(kCurlSoname, kCurlRole);
    bind_entries(handle_, entries_);
    tls_handle_ = open_shared_library(kTlsSoname, kTlsRole);
    bind_entry(tls_handle_, kTlsRole, "SSL_CTX_get0_param", entries_.ssl_ctx_get0_param);
    bind_entry(tls_handle_, kTlsRole, "X509_VERIFY_PARAM_set_time", entries_.verify_param_set_time);
    bind_entry(tls_handle_, kTlsRole, "X509_VERIFY_PARAM_set_flags", entries_.verify_param_set_flags);
    decltype(&::curl_global_init) global_init = nullptr;
    bind(handle_, "curl_global_init", global_init);
    // Bound before the library is initialised: once global_init succeeds nothing further can
    // throw, so the failure path never owes a global cleanup.
    bind(handle_, "curl_global_cleanup", global_cleanup_);
    if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      throw LibraryLoadError("the HTTPS client library failed to initialise (curl error " + std::to_string(code) + ")");
    }
  } catch (const LibraryLoadError& e) {
    // No destructor runs for an object whose constructor throws, so the handles opened so far are
    // closed here; a null one was never opened.
    if (tls_handle_ != nullptr) close_shared_library(tls_handle_);
    if (handle_ != nullptr) close_shared_library(handle_);
    throw SyncFailure("RequestError", e.what());
  }
}

LoadedCurlLibrary::~LoadedCurlLibrary() {
  // Runs while the library is still mapped, since the pointer leads into its code. The caller's
  // curl handles must be freed by then.
  global_cleanup_();
  close_shared_library(tls_handle_);
  close_shared_library(handle_);
}

}  // namespace pelkd
