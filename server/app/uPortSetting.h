#pragma once
// Receptra's port dialog flow: the engine stops listening while the dialog is open and
// listens again afterwards whatever the answer, on the new port when one was confirmed.
#include <functional>
#include <string>

#include "server/app/uReceptraController.h"

namespace kastrel::server {

// ask: shows the dialog with the port as text; false on cancel. A confirmed text that is
// not a whole number is reported through notice and the old port stays.
void RunPortSetting(TReceptraController& controller, const std::function<bool(std::string& port)>& ask,
                    const TUserNotice& notice);

} // namespace kastrel::server
