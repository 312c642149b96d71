/*
 * Uses the reentrant conversions, so threads do not share a static result.
 */
#include "common/platform/uTime.h"

namespace kastrel {

std::tm LocalTimeOf(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::tm UtcTimeOf(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

} // namespace kastrel
