/*
 * Wraps dlopen, dlsym and dlclose so that a failed load or lookup becomes an exception carrying
 * the loader's own text.
 */
#include "pelkd/core/shared_library.hpp"

#include <dlfcn.h>

namespace pelkd {
namespace {

std::string last_load_error() {
  // dlerror clears its message once read, so it is called once, straight after the failure and
  // before any other dl call.
  const char* detail = dlerror();
  return detail != nullptr ? detail : "unknown error";
}

}  // namespace

void* open_shared_library(const char* soname, const char* role) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    throw LibraryLoadError(std::string("cannot load ") + role + " " + soname + ": " + last_load_error());
  }
  return handle;
}

void close_shared_library(void* handle) { dlclose(handle); }

void* shared_library_entry(void* handle, const char* role, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) throw LibraryLoadError(std::string(role) + " lacks " + name + ": " + last_load_error());
  return symbol;
}

}  // namespace pelkd
