/*
 * Gives whole milliseconds of the steady clock, whose readings mean something only as differences.
 */
#include "common/uPlatform.h"

#include <chrono>

namespace kastrel {

unsigned long long TickMs() {
    using namespace std::chrono;
    return static_cast<unsigned long long>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace kastrel
