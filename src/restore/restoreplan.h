#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// What a restore asks of the engine and what it checks afterwards, from the ticked paths as
// get_selected_nodes gives them (depth-first, each folder before what lies below it).

// The paths the engine is given: every ticked path that no other ticked path contains, in the same
// order. A ticked folder stands for everything below it. Empty when the root is ticked or nothing
// is: the whole snapshot is restored then.
QStringList restore_filter_paths(const QStringList& selected);

// The ticked paths that are not under `target` after the restore, in their order. The root stands
// for the whole snapshot and is not looked for. A name the listing could not decode (it shows
// U+FFFD where the bytes on disk are not UTF-8) counts as there when a name in its folder matches it
// with anything in place of each U+FFFD.
QStringList missing_after_restore(const QString& target, const QStringList& selected);

// The folder where the restored files are to be found. The engine puts every path under `target`
// with its whole original path (".../home/ann/Documents/report.txt"), so this is the deepest folder
// under `target` that holds everything restored: a single ticked folder is that folder itself.
// `is_folder` says whether a path is an existing folder; a folder that is not there (a name that
// could not be decoded) gives way to the nearest one above it. For a whole snapshot, the way down
// from `target` is followed as long as a folder holds nothing but one folder (`entries` lists a
// folder's names).
QString restored_folder(const QString& target, const QStringList& selected,
                        const std::function<bool(const QString&)>& is_folder,
                        const std::function<QStringList(const QString&)>& entries);
