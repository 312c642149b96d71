#pragma once
// What closing a tray program's main window does. With its tray icon shown the window hides
// (the icon brings it back); with no tray to show an icon (started before the panel, or the
// panel gone) hiding would leave nothing on screen, so it is minimised and stays reachable.
// A quit of the application (Exit, SIGTERM, the session ending) closes it for good: Qt
// cancels a quit when a window refuses its close and stays visible, as a minimised one does.
#include <QObject>

class QCloseEvent;
class QWidget;

namespace kastrel::gui {

class TTrayWindowClose : public QObject {
public:
    explicit TTrayWindowClose(QWidget& window);
    // From the window's closeEvent: accepts it once the application quits (or ExitRequested
    // was called), else keeps the window as above. trayShown: the icon is there.
    void Close(QCloseEvent* event, bool trayShown);
    void ExitRequested() { FExit = true; }
    bool Exiting() const { return FExit; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget& FWindow;
    bool FExit = false;
};

} // namespace kastrel::gui
