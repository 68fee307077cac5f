/*
 * A function-local static gives one flag, created on first call.
 */
#include "interrupt_flag.hpp"

namespace mivak {

std::atomic<bool>& interrupt_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace mivak
