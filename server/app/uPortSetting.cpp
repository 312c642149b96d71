/*
 * Stops the engine, asks for a port and restarts the engine, with port 0 standing for no change.
 */
#include "server/app/uPortSetting.h"

#include <cctype>

namespace kastrel::server {

namespace {

bool ReadPort(const std::string& text, int& port) {
    // At most nine digits, 999999999, so stoi cannot overflow an int.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    port = std::stoi(text);
    return true;
}

} // namespace

void RunPortSetting(TReceptraController& controller, const std::function<bool(std::string&)>& ask,
                    const TUserNotice& notice) {
    if (controller.Engine()) controller.Engine()->Stop();
    std::string text = std::to_string(controller.Config().UploadPort);
    int port = 0;
    // On cancel ReadPort is skipped and port stays 0, so RestartEngine keeps the old one.
    if (ask(text) && !ReadPort(text, port)) {
        notice("'" + text + "' is not a valid integer value");
        port = 0;
    }
    // Cancel, a refused number and OK alike: the engine listens again.
    controller.RestartEngine(port);
}

} // namespace kastrel::server
