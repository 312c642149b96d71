/*
 * mkstemp writes the unique name into pathTemplate, which must end in XXXXXX.
 */
#include "common/platform/uTempFile.h"

#include <cstdlib>

namespace kastrel {

int CreateUniqueFile(std::string& pathTemplate) {
    return ::mkstemp(pathTemplate.data());
}

} // namespace kastrel
