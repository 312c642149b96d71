#pragma once
// The "htapp" URL protocol. Linux: a desktop entry that hands htapp links to this program,
// made the default handler of x-scheme-handler/htapp with xdg-mime when that tool is present.
// Windows: the protocol key of the current user's classes (windows/uUrlProtocol.cpp).
#include <string>

namespace kastrel::client {

constexpr const char* URL_PROTOCOL_DESKTOP_FILE = "kastrel-htapp.desktop";

// $XDG_DATA_HOME/applications, else ~/.local/share/applications.
std::string UrlProtocolFolder();

// The entry's text for a program file name; a program folder given with --home is passed on,
// so that a start from a link finds the same configuration and task list.
std::string UrlProtocolEntry(const std::string& programPath, const std::string& home = "");

// $XDG_CONFIG_HOME/mimeapps.list, else ~/.config/mimeapps.list.
std::string MimeAppsListPath();

// Windows: the open command of the protocol key: the program quoted, a --home folder passed
// on, and the link as "%1".
std::string UrlProtocolCommand(const std::string& programPath, const std::string& home = "");

// At every start: removes what a removed or moved program left behind (our entry when the
// program it names is gone, and the x-scheme-handler/htapp handlers of mimeapps.list whose
// entry is gone or names a missing program; each removal logged, other lines kept), then
// rewrites the entry (Windows: the key), so it names the program that started last. Logs
// success or failure; never throws.
bool RegisterUrlProtocol(const std::string& programPath, const std::string& home = "",
                         bool setDefaultHandler = true);

} // namespace kastrel::client
