#pragma once
// Sets an environment variable of the test process on either system.
#include <cstdlib>

namespace kastrel::testing {

inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value);
#else
    ::setenv(name, value, 1);
#endif
}

} // namespace kastrel::testing
