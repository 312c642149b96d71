// The download controller lives on a Qt event loop, as in the program.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "client/texts/uLanguage.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    kastrel::client::FillLanguageTable(kastrel::client::TLanguageSet::Other);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
