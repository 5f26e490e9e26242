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
// Whether the store takes an entry now (a throwaway one, removed again): the first write may ask the
// user to create or unlock a keyring, which is better asked before anything else is set up.
Status check_keyring_writable();
// Whether two secrets are equal, in a time that does not depend on where they differ.
bool same_secret(const QString& a, const QString& b);

// How long a call waits for the store before it fails with KEYRING_UNAVAILABLE (logged); 0, the
// default, waits as long as the store takes, since an unlock prompt waits for the user. Tests that
// stall the store on purpose set a short limit instead of waiting for the bus's own time-out.
void set_keyring_time_limit_ms(int milliseconds);
