/*
 * Decides what a close request does to the window: FExit, set by the quit event or by
 * ExitRequested, lets it through, otherwise the window is hidden or minimised.
 */
#include "common/gui/frmTrayWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QWidget>

namespace kastrel::gui {

TTrayWindowClose::TTrayWindowClose(QWidget& window) : QObject(&window), FWindow(window) {
    // The quit event reaches the application's filters before it closes the windows.
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

bool TTrayWindowClose::eventFilter(QObject* watched, QEvent* event) {
    // The event is only noted; returning false lets the quit go on.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) FExit = true;
    return false;
}

void TTrayWindowClose::Close(QCloseEvent* event, bool trayShown) {
    if (FExit) {
        event->accept();
        return;
    }
    event->ignore();
    if (trayShown)
        FWindow.hide();
    else
        FWindow.showMinimized();
}

} // namespace kastrel::gui
