#include "nettle_library.hpp"

namespace mivak {

// One shared instance, constructed on the first call to this function.
LazyLibrary& nettle_library() {
    static LazyLibrary library("libnettle.so.8");
    return library;
}

}  // namespace mivak
