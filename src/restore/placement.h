#pragma once

#include "engine/apirestic.h"
#include "foundation/os.h"
#include "snapshots/snapshotindex.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// Where restored items land, decided before anything is written. The engine always restores into a
// staging folder, under each item's whole original path; these decide where each item goes from
// there.

enum class RestorePlace
{
    Original, // each item back where it was backed up
    Folder,   // into a folder of the user's choice
};

struct RestoreDestination
{
    RestorePlace place = RestorePlace::Folder;
    QString folder;             // the chosen folder ('/' separators)
    bool keep_full_path = true; // under the chosen folder with its whole original path, or at its top
    Os os = current_os();
};

// What is done with an item that would land where something else already is.
enum class ConflictRule
{
    KeepBoth, // the restored copy lands beside it, named after the backup's time
    Replace,  // the restored copy takes its place
    Skip,     // what is there stays, and the restored copy is dropped
};

// One chosen item and where it lands: the whole of it, with everything below it.
struct Placement
{
    QString engine_path; // as the snapshot lists it ("/home/ann/report.docx"); "/" for the whole snapshot
    QString destination; // where it lands ('/' separators; "C:/Users/..." on Windows)

    bool operator==(const Placement&) const = default;
};

// Where the engine puts a snapshot path when it restores into `staging`: the whole path below it.
QString staged_path(const QString& staging, const QString& engine_path);
// Where each chosen item lands. `filter_paths` are the paths the engine is given (restore_filter_paths:
// none is the whole snapshot). At the top of a chosen folder, two items with the same name are both
// kept: the later ones are named "report (2).docx", "report (3).docx", and so on.
QList<Placement> plan_placements(const QStringList& filter_paths, const RestoreDestination& destination);
// The folder that holds every destination: where the staging folder is made (its own file system,
// so that each file is moved into place in one step).
QString common_destination_folder(const QList<Placement>& placements);

// Why the original place cannot take this snapshot path on this computer, or nothing when it can:
// a drive that is not here, or a home folder that is not this user's (`home`, '/' separators).
// `drive_exists` answers for a drive letter on Windows.
enum class OriginalPlaceBlock
{
    None,
    NoSuchDrive,
    OtherUsersHome,
};
OriginalPlaceBlock original_place_block(const QString& engine_path, const QString& home, Os os,
                                        const std::function<bool(QChar)>& drive_exists);

// The name of a restored copy kept beside an existing item: "report (restored 2026-12-15 10.37).docx"
// from the backup's time ("2026-12-15T10:37:09..."), with " 2", " 3"... added inside the brackets for
// later attempts (`attempt` from 1). A folder's name keeps its dots.
QString kept_beside_name(const QString& name, const QString& snapshot_time, int attempt, bool is_folder);
// "report (2).docx": the name of the `number`th chosen item of the same name at the top of a folder.
QString numbered_name(const QString& name, int number, bool is_folder);

// Whether the original place can take every path of a snapshot on this computer: its top folders
// (three levels down) are checked.
bool original_place_possible(const SnapshotIndex& index, const QString& home, Os os,
                             const std::function<bool(QChar)>& drive_exists);
