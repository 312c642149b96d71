#pragma once
// Pictures of Receptra's window, tray menu and dialogs: receptra-<window>.png (its texts do
// not depend on the language).
#include <string>

#include <memory>

#include "server/gui/frmMainForm.h"
#include "server/transcode/uTransCoder.h"

namespace kastrel::server {

int GrabReceptraWindows(TReceptraWindow& window, const std::string& dir);

// A stand-in transcoder whose jobs report a fixed progress, for the sample rows of the
// pictures: two jobs, one under way and one seen complete.
class TSampleJobs {
public:
    TSampleJobs();
    TTransCodeJobs& Jobs() { return *FJobs; }

private:
    std::unique_ptr<ITransCoder> FCoder;
    std::unique_ptr<TTransCodeJobs> FJobs;
};

} // namespace kastrel::server
