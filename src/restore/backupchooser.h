#pragma once

#include "snapshots/history.h"

#include <QComboBox>
#include <QJsonArray>
#include <QString>
#include <QStringList>

// The restore window's backup chooser: one entry a backup, newest first as the list comes, each
// with its time and what it changed.

// The entries carry the backup's id as their data and its time (as the snapshot records it) under
// this role.
inline constexpr int BACKUP_TIME_ROLE = Qt::UserRole + 1;

// "Mar 05 2024 02:07:09 PM" from a snapshot time ("2024-03-05T14:07:09..."), without zone conversion.
QString format_snapshot_time(const QString& time);
// The chooser's texts: each snapshot's time, and where two or more show the same time, their short
// ids after it.
QStringList snapshot_labels(const QJsonArray& snapshots);

// The entries for `snapshots`, each with the engine's summary counts where it has them.
void fill_backup_chooser(QComboBox& chooser, const QJsonArray& snapshots);
// Each entry's counts from the file history, or the engine's summary where the history has none.
void show_change_counts(QComboBox& chooser, const FileHistory& history);
