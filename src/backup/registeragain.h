#pragma once

#include "account/computer.h"
#include "engine/plainerrors.h"
#include "engine/repository.h"

#include <QString>

#include <functional>
#include <optional>

// What the backup cycle does when the service no longer knows the saved computer: register this
// computer again and create its repository. The new id becomes [meta] computer_id only once its
// repository exists. Until then it is kept as [meta] pending_computer_id, so that a later attempt
// (the next cycle, or the worker that replaced a cancelled one) finishes that computer instead of
// registering another. Two workers never register at the same time.
struct RegistrationAgain
{
    std::optional<Computer> computer;
    // Why there is none: a text for the log and the error report, and its kind.
    QString error;
    FailureKind failure = FailureKind::Unexpected;
    bool cancelled = false;
};
RegistrationAgain register_computer_again(const QString& missing_id, const QString& username,
                                          const QString& password, const RepositoryRetry& retry,
                                          const std::function<bool()>& cancelled);
