#include "tests/framelift/uTestVideos.h"

#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Nothing here uses the machine dir, but no test may ever share or touch the real one.
    framelift::test::TTempDir machineDir;
    ::setenv("KASTREL_MACHINE_DIR", machineDir.Path().c_str(), 1);
    return RUN_ALL_TESTS();
}
