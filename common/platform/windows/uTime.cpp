/*
 * Wraps localtime_s and gmtime_s, whose Microsoft forms take the result first.
 */
#include "common/platform/uTime.h"

namespace kastrel {

std::tm LocalTimeOf(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

std::tm UtcTimeOf(std::time_t t) {
    std::tm tm{};
    gmtime_s(&tm, &t);
    return tm;
}

} // namespace kastrel
