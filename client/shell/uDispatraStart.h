#pragma once
// The process start of Dispatra, shared by the headless and the GUI program: options, the
// version hand-over, the single instance with the forwarding of a later start's argument,
// the language table, then the shell until the event loop ends.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/shell/uDispatraShell.h"
#include "client/shell/uVersionHandOver.h"

namespace kastrel::client {

// Options begin with "--" and come before the command argument, which keeps its meaning.
struct TStartOptions {
    std::string home;     // --home DIR: the program folder
    std::string argument; // the first argument that is not an option
    bool help = false;
    bool version = false;
    std::string error; // a malformed option line
};
TStartOptions ParseStartOptions(int argc, char** argv);
TStartOptions ParseStartOptions(const std::vector<std::string>& args);
std::string StartUsage(const std::string& program);

struct TStartFrontEnd {
    // Creates what the front end's windows need before the main loop (Qt's QApplication for
    // the Linux tray program); kept until the end. None: the main loop stands alone.
    std::function<std::shared_ptr<void>(int& argc, char** argv)> makeApp;
    TShellDeps shell;
    std::shared_ptr<IVersionStore> versions; // default: the machine's key store
    // The GUI: builds and shows its main window once FormCreate has run; the window then runs
    // FormShow at each showing. It goes after FormDestroy, before the shell. Headless: none,
    // and FormShow runs once when the event loop starts.
    std::function<std::shared_ptr<void>(TDispatraShell& shell)> makeWindow;
};

// Returns the process exit code.
int RunDispatra(int argc, char** argv, TStartFrontEnd frontEnd);

} // namespace kastrel::client
