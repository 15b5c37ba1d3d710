// Libraries the daemon loads when it first needs them rather than at exec: each
// one linked at exec delays the first answer by the time the loader takes to map
// and relocate it and everything it depends on.
#pragma once

#include <stdexcept>
#include <string>

namespace pelkd {

struct LibraryLoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Opens the library by soname and resolves all its symbols now. Throws
// LibraryLoadError ("cannot load <role> <soname>: <detail>"); `role` names the
// library in that text.
void* open_shared_library(const char* soname, const char* role);

// Gives up a handle of open_shared_library; the library is unmapped with the last one.
void close_shared_library(void* handle);

// The address of one entry point; throws LibraryLoadError ("<role> lacks <name>: <detail>").
void* shared_library_entry(void* handle, const char* role, const char* name);

// Binds one entry point to a typed pointer with the library's own signature.
template <typename Function>
void bind_entry(void* handle, const char* role, const char* name, Function& entry) {
  entry = reinterpret_cast<Function>(shared_library_entry(handle, role, name));
}

}  // namespace pelkd
