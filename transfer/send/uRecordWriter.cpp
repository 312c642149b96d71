/*
 * Producers append to one queue under FLock, and a single thread, started by the first Hand, swaps
 * the whole queue out and writes it with the lock released, so handing over never waits for a
 * transaction.
 */
#include "transfer/send/uRecordWriter.h"

#include "common/uLog.h"

namespace kastrel::client {

TRecordWriter::~TRecordWriter() {
    {
        std::lock_guard<std::mutex> lk(FLock);
        FStop = true;
    }
    FWork.notify_all();
    if (FThread.joinable()) FThread.join();
}

void TRecordWriter::Hand(std::vector<TOneRegistry::TSendRecord>& batch) {
    {
        std::lock_guard<std::mutex> lk(FLock);
        FQueue.insert(FQueue.end(), std::make_move_iterator(batch.begin()),
                      std::make_move_iterator(batch.end()));
        // Checked under FLock, so two streams handing over at once cannot both start a thread.
        if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
    }
    batch.clear();
    FWork.notify_one();
}

void TRecordWriter::Wait() {
    std::unique_lock<std::mutex> lk(FLock);
    FDone.wait(lk, [this] { return FQueue.empty() && !FBusy; });
}

void TRecordWriter::Run() {
    std::unique_lock<std::mutex> lk(FLock);
    for (;;) {
        FWork.wait(lk, [this] { return FStop || !FQueue.empty(); });
        // A stop with records still queued writes them first.
        if (FQueue.empty()) return;
        std::vector<TOneRegistry::TSendRecord> batch;
        batch.swap(FQueue);
        // Set before unlocking: the queue is already empty, and Wait would otherwise return
        // mid-write.
        FBusy = true;
        lk.unlock();
        try {
            TOneRegistry::WriteSendRecords(batch);
        } catch (const std::exception& e) {
            // Lost records only mean that a later attempt sends those files again.
            DebugTrace(std::string("resume records not written: ") + e.what());
        }
        lk.lock();
        FBusy = false;
        FDone.notify_all();
    }
}

} // namespace kastrel::client
