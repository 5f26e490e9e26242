#pragma once

#include "foundation/result.h"

#include <QString>

#include <optional>

// The account password in the operating system's credential store (service "stowvane", entry
// "account"): the Windows Credential Manager, the macOS keychain, the Secret Service on Linux.
// Never a file. The calls block and can be made from any thread.

// What callers show when the store cannot be used (not running, locked and not unlocked, refused).
inline const QString KEYRING_UNAVAILABLE = QStringLiteral("The system keyring is not available.");

Status save_password_in_keyring(const QString& password);
// The stored password, nothing when there is no entry, or a failure with KEYRING_UNAVAILABLE.
Result<std::optional<QString>> get_password_from_keyring();
// Removes the entry; a missing entry is not a failure.
Status delete_password_from_keyring();
