#pragma once
// Writes confirmed file sizes (and send starts) to the resume store on a thread of its own, so that the
// store's transactions do not sit between two files of the sending thread.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "transfer/send/uOneRegistry.h"

namespace kastrel::client {

class TRecordWriter {
public:
    TRecordWriter() = default;
    ~TRecordWriter(); // what was handed over is written first
    TRecordWriter(const TRecordWriter&) = delete;
    TRecordWriter& operator=(const TRecordWriter&) = delete;

    // Takes the batch's records (the batch is left empty).
    void Hand(std::vector<TOneRegistry::TSendRecord>& batch);
    // Returns once everything handed over is in the store (or failed to get there).
    void Wait();

private:
    void Run();

    std::mutex FLock;
    std::condition_variable FWork, FDone;
    std::vector<TOneRegistry::TSendRecord> FQueue;
    bool FBusy = false;
    bool FStop = false;
    std::thread FThread;
};

} // namespace kastrel::client
