#pragma once
// One media helper process as receptrad sees it: started with its standard input and output
// on pipes and nothing else inherited, read line by line, killed and reaped on request or
// when the object goes.
#include "server/media/uMediaPipe.h"

#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kastrel::server::media {

class TMediaProcess {
public:
    // Starts helper with args (argv[1..]); nullptr with why set when it cannot start.
    static std::unique_ptr<TMediaProcess> Start(const std::string& helper,
                                                const std::vector<std::string>& args, std::string& why);
    ~TMediaProcess(); // kills and reaps a helper still running
    TMediaProcess(const TMediaProcess&) = delete;
    TMediaProcess& operator=(const TMediaProcess&) = delete;

    bool Send(const std::string& line) { return WriteLine(FIn, line); }
    TLineReader& Out() { return FOut; }
    pid_t Pid() const { return FPid; }
    void Kill();
    // Reaps the helper once it has ended: true with how ("exit 0", "signal 9 (Killed)").
    // wait: block until it ends.
    bool Reap(std::string& how, bool wait);
    bool Ended() const;

private:
    TMediaProcess(pid_t pid, int in, int out) : FPid(pid), FIn(in), FOut(out) {}
    pid_t FPid;
    int FIn;
    TLineReader FOut;
    mutable std::mutex FLock; // reaping
    bool FReaped = false;
    std::string FHow;
};

// The helper beside the running executable, or "" when there is none.
std::string FindMediaHelper();

} // namespace kastrel::server::media
