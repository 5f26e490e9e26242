#pragma once

#include "foundation/result.h"

#include <QString>

// The folder a restore's engine writes into before anything is moved into place. It is made on the
// destination's file system where it can be (the data directory's own folder when that is on the
// same one, else a hidden folder in the destination), noted in a journal before it is made, and
// removed when the restore ends, whatever the end, or at the next start after a crash. Backups
// never take it in: the data directory is not backed up, and the hidden folder's name is excluded.

// Makes a staging folder for a restore whose destinations all lie under `destination_folder` (which
// need not exist yet: its nearest existing folder above counts). Fails with the folder it could not
// write to.
Result<QString> make_staging_folder(const QString& destination_folder);
// Removes a staging folder made by make_staging_folder, with all it holds (links are removed, never
// followed), and takes it off the journal.
void remove_staging_folder(const QString& staging);
// Removes the staging folders that a restore ended by a crash left behind.
void remove_stale_staging_folders();
