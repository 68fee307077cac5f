/*
 * Opens the library at most once under call_once, and a failed dlopen is never retried.
 */
#include "os/unix/lazy_library.hpp"

#include <dlfcn.h>

namespace mivak {

void* LazyLibrary::function(const char* name) {
    std::call_once(loaded_, [this] { handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL); });
    return handle_ ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace mivak
