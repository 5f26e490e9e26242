#pragma once

#include "account/computer.h"
#include "engine/plainerrors.h"

#include <QString>

#include <functional>

// How often and how far apart the repository creation is tried.
struct RepositoryRetry
{
    int attempts = 50;
    int pause_ms = 5000;
};
struct RepositoryCreation
{
    bool created = false;
    // The engine's own words, for the log and the error report.
    QString message;
    // What went wrong, for what the user is shown.
    FailureKind failure = FailureKind::None;
};
RepositoryCreation create_restic_repo_or_die(const Computer& computer, const QString& password,
                                             const RepositoryRetry& retry = {},
                                             const std::function<bool()>& cancelled = {});
