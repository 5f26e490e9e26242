#pragma once

#include "result.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Whole-file helpers. Files are replaced atomically and are readable by the owner only.
// The data folder's files are written where they are: a symbolic link put in the place of one is
// removed (the link, not its target) before the file is written.
void remove_if_link(const QString& path);

Status write_file_atomically(const QString& path, const QByteArray& content);
Status save_generic(const QString& path, const QString& text);
// Creates the file, readable and writable by its owner only, unless it exists; its content stays.
Status create_private_file(const QString& path);
// Replaces the file at once (a reader sees the old or the new content, never part of it) without
// waiting for the disk: for files rewritten every second that are worth nothing after a crash.
Status replace_file_quickly(const QString& path, const QByteArray& content);
// Removes what replacements cut short by the end of the process (a crash, a kill) left in `folder`:
// replace_file_quickly's temporary files, "<name>.<8 hex digits>", beside the file each was to
// replace. Only for folders of the client's own, at a start, before anything writes there. Returns
// how many went.
int remove_interrupted_replacements(const QString& folder);
// What the file holds from `offset` on, at most `limit` bytes (its last ones); empty when it is
// missing or unreadable.
QByteArray read_bytes_from(const QString& path, qint64 offset, qint64 limit = 4 * 1024 * 1024);
// Removes a file, link or folder with all it holds, never following a link; folders and files marked
// read-only are made writable for their owner first.
void remove_tree(const QString& path);
// The whole file as UTF-8, or nothing when it is missing or unreadable.
std::optional<QString> get_generic(const QString& path);
