#pragma once

#include "account/computer.h"

#include <QString>

#include <atomic>
#include <memory>

class QThread;

// Prepares the index of a new snapshot in the background, so that its first restore opens at once
// too: the engine's listing at the lowest priority and without a repository lock, one snapshot at
// a time. Its changes then go into the file history, and older snapshots that the history does not
// know yet are listed the same way, newest first, up to the day's allowance. Nothing waits for it; a
// request while one is under way is left out.
class BackgroundIndexer
{
public:
    BackgroundIndexer();
    // Abandons a listing under way (its engine child ends) and waits for its thread.
    ~BackgroundIndexer();
    BackgroundIndexer(const BackgroundIndexer&) = delete;
    BackgroundIndexer& operator=(const BackgroundIndexer&) = delete;

    // False when one is still being prepared.
    bool start(const Computer& computer, const QString& snapshot_id);
    bool running() const;
    // Ends the filling in of older snapshots (a backup is about to run); the new snapshot's index is
    // finished first.
    void stop_filling_in();
    // Waits until the one under way has ended (tests).
    void wait();

    // The one the backup workers share: a worker that replaces another takes it over, listing and
    // all, so a "Backup Now" press neither abandons the last snapshot's listing nor waits for it.
    // It ends with the last worker that holds it.
    static std::shared_ptr<BackgroundIndexer> shared();

private:
    std::unique_ptr<QThread> m_thread;
    std::shared_ptr<std::atomic<bool>> m_abandon = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> m_stop_filling = std::make_shared<std::atomic<bool>>(false);
};
