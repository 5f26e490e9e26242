#pragma once

#include <QString>

#include <functional>

// Moving one restored file, link or folder into its place in one step: a reader of the destination
// sees what was there or the whole new item, never part of one. A symbolic link is moved as the link
// itself, and one at the destination is replaced, never followed.

enum class MoveError
{
    None,
    Exists,       // something is at the destination, and it was not to be replaced
    NotAllowed,   // no permission to write there
    ReadOnlyDisk, // the medium is read-only
    DiskFull,
    NameTooLong,  // the name or the whole path is too long there
    BadName,      // the destination's file system cannot hold the name
    NotAFolder,   // a file stands where a folder of the path must be
    IsAFolder,    // a folder stands where a file must go
    ReadOnlyFile, // the file there is marked read-only, and is left alone
    Missing,      // the item to move, or the destination's folder, is not there
    Other,
};

struct MoveResult
{
    MoveError error = MoveError::None;
    QString detail;       // the system's own words, for the log
    long system_code = 0; // errno, or the Windows error code

    bool ok() const { return error == MoveError::None; }
};

// Moves `from` to `to`, replacing what is at `to` only when `replace` is set (never a folder). When
// the two are on different file systems a file or link is copied next to `to` first, with its
// modification time and permissions, and then renamed into place; the caller merges folders.
MoveResult move_into_place(const QString& from, const QString& to, bool replace);
// Tests: a move whose destination this answers true for fails as not allowed, as a folder that
// became unwritable would (until reset with {}).
void set_move_fault_for_tests(std::function<bool(const QString& to)> fault);
// Whether `from` and the folder `to_folder` are on the same file system (a folder moves whole only
// then).
bool same_file_system(const QString& from, const QString& to_folder);
