// dispatrad: Dispatra without windows. Dialogs are answered from the configuration and
// balloons go to the log; everything else is the same program as the tray client.
#include <cstdio>

#include "client/shell/uDispatraStart.h"

int main(int argc, char** argv) {
    kastrel::client::TStartFrontEnd fe;
    try {
        return kastrel::client::RunDispatra(argc, argv, std::move(fe));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dispatrad: %s\n", e.what());
        return 1;
    }
}
