#pragma once
// Calendar time of a time_t, thread-safe (localtime_r/gmtime_r; localtime_s/gmtime_s on
// Windows).
#include <ctime>

namespace kastrel {

std::tm LocalTimeOf(std::time_t t);
std::tm UtcTimeOf(std::time_t t);

} // namespace kastrel
