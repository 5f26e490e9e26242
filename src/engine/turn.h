#pragma once

#include <QtGlobal>

#include <functional>

// Engine commands against this computer's repository take turns: the backup cycle, the repository
// creation, and the developer tools' unlock and prune (with the cache removal after it). A prune
// holds an exclusive lock that the cycle's "unlock --remove-all" would delete, so the two must
// never overlap.
class EngineTurn
{
public:
    // Waits for the turn, asking `cancelled` (when given) every 100 ms; a cancelled wait holds
    // nothing.
    explicit EngineTurn(const std::function<bool()>& cancelled = {});
    ~EngineTurn();
    EngineTurn(const EngineTurn&) = delete;
    EngineTurn& operator=(const EngineTurn&) = delete;

    bool held() const { return m_held; }

private:
    bool m_held = false;
};

// Marks repository maintenance from the developer tools for its whole run: the backup schedule
// waits meanwhile, and "Backup Now" says so.
class RepositoryMaintenance
{
public:
    RepositoryMaintenance();
    ~RepositoryMaintenance();
    RepositoryMaintenance(const RepositoryMaintenance&) = delete;
    RepositoryMaintenance& operator=(const RepositoryMaintenance&) = delete;

    static bool running();
};

// Marks, for its whole run, an engine run that a person waits for (a restore, an Open, a listing, a
// snapshot list) against one computer's repository. The client's own maintenance of that repository
// (the storage check, a prune, an unlock) ends at once meanwhile, so that its exclusive lock is not
// in the user's way.
class UserEngineRun
{
public:
    explicit UserEngineRun(qint64 computer_id);
    ~UserEngineRun();
    UserEngineRun(const UserEngineRun&) = delete;
    UserEngineRun& operator=(const UserEngineRun&) = delete;

    // Whether such a run is under way against the repository of `computer_id`.
    static bool running(qint64 computer_id);

private:
    qint64 m_computer_id;
};
