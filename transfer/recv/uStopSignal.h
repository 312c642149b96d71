#pragma once
// A stop request that every wait of the engine can see: an eventfd that becomes readable
// once and stays so, so a worker blocked in a readiness wait or a throttle pause leaves at once.
namespace kastrel::server {

class TStopSignal {
public:
    TStopSignal(); // throws std::system_error when no eventfd can be made
    ~TStopSignal();
    TStopSignal(const TStopSignal&) = delete;
    TStopSignal& operator=(const TStopSignal&) = delete;

    void Stop();
    bool Stopped() const;
    // Waits up to ms milliseconds; true when stopped.
    bool WaitMs(long long ms) const;
    int Fd() const { return FFd; }

private:
    int FFd = -1;
};

} // namespace kastrel::server
