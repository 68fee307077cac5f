// Shared libraries that only a few commands need, loaded when one of their functions is first
// called. A program linked against such a library maps and relocates it, and everything it
// depends on, at every start, which costs more than most commands' whole work. The program is
// therefore not linked against them: it defines the few functions it calls itself, as
// forwarders that find the library's own function through a `LazyLibrary` (see
// adapters/opencode/curl_library.cpp and crypto_library.cpp), or looks the function up where it
// calls it (nettle_library.hpp).
#pragma once

#include <mutex>

namespace mivak {

class LazyLibrary {
public:
    // `soname`: the file name the dynamic loader knows the library by ("libcurl.so.4").
    explicit LazyLibrary(const char* soname) : soname_(soname) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // The address of the named function; null when the library cannot be loaded or lacks it.
    // The library is loaded on the first call and stays loaded.
    void* function(const char* name);

private:
    const char* soname_;
    std::once_flag loaded_;
    void* handle_ = nullptr;
};

// The named function of `library` as a pointer of its declared type `F`, or null.
template <typename F>
F* lazy_function(LazyLibrary& library, const char* name) {
    return reinterpret_cast<F*>(library.function(name));
}

}  // namespace mivak
