/*
 * Builds the sentences a restore shows: the notice while it runs, and the boxes for its result,
 * for missing paths and for failure. The functions take plain values and return finished text;
 * they touch no widget and keep no state of their own, so they can be called in any order.
 * Optional parts are added only when there is something to say, such as a known total or a count
 * above zero. Long lists of paths stop after five, and a last line counts the rest.
 */
#include "restoretexts.h"

#include "backup/progress.h"
#include "foundation/format.h"
#include "foundation/translator.h"

#include <QDir>
#include <QLocale>

#include <algorithm>

namespace {
// Uses the same context as the helper in restorerun.cpp, so a text that both files use, such as
// "and %{count} more", is looked up in the same place.
QString tr_restore(const QString& text, const QVariantHash& placeholders = {})
{
    return translate(QStringLiteral("RestoreDialog"), text, placeholders);
}
} // namespace

QString restore_count_text(qint64 count)
{
    // The default locale groups the digits: 12345 becomes "12,345" in US English.
    return QLocale().toString(count);
}

QString missing_files_text(const QString& target, const QStringList& missing)
{
    // Seven missing paths give five lines and "and 2 more"; exactly five give no closing line. The
    // heading counts them all.
    constexpr qsizetype shown = 5;
    QString text = tr_restore(QStringLiteral("%{count} of the files and folders you chose did not arrive in "
                                             "%{path}:"),
                              {{QStringLiteral("count"), QString::number(missing.size())},
                               {QStringLiteral("path"), QDir::toNativeSeparators(target)}});
    QStringList listed;
    // `first` must not be asked for more than the list holds, hence the smaller of the two
    // numbers.
    for (const QString& path : missing.first(std::min(shown, missing.size())))
        listed.append(shown_path(path));
    text += QStringLiteral("\n\n") + listed.join(QLatin1Char('\n'));
    if (missing.size() > shown)
        text += QLatin1Char('\n') +
                tr_restore(QStringLiteral("and %{count} more"),
                           {{QStringLiteral("count"), QString::number(missing.size() - shown)}});
    return text;
}

namespace {

// Why a file could not be put in place, in the user's words.
QString move_error_text(MoveError error)
{
    // There is no default case, so a compiler can warn when a MoveError is added without a text.
    // Such a value would get the general sentence at the end.
    switch (error) {
    case MoveError::NotAllowed:
        return tr_restore(QStringLiteral("Stowvane is not allowed to write there."));
    case MoveError::ReadOnlyDisk:
        return tr_restore(QStringLiteral("The disk is read-only."));
    case MoveError::DiskFull:
        return tr_restore(QStringLiteral("The disk is full."));
    case MoveError::NameTooLong:
        return tr_restore(QStringLiteral("The name or its folder path is too long there."));
    case MoveError::BadName:
        return tr_restore(QStringLiteral("The disk cannot hold a name like this."));
    case MoveError::NotAFolder:
        return tr_restore(QStringLiteral("A file is where a folder must go."));
    case MoveError::IsAFolder:
        return tr_restore(QStringLiteral("A folder is where a file must go."));
    case MoveError::ReadOnlyFile:
        return tr_restore(QStringLiteral("The file there is read-only."));
    case MoveError::Missing:
        return tr_restore(QStringLiteral("Its folder is no longer there."));
    // These have no more precise reason to give and share the general sentence.
    case MoveError::Exists:
    case MoveError::Other:
    case MoveError::None:
        break;
    }
    return tr_restore(QStringLiteral("It could not be written."));
}
} // namespace

QString restore_report_text(const RestoreReport& report)
{
    const PlacingOutcome& outcome = report.outcome;
    const QString folder = QDir::toNativeSeparators(report.folder);
    const bool original = report.destination.place == RestorePlace::Original;
    // The short sentence without counts is kept for a restore into another folder where nothing
    // was kept beside, skipped, already there or failed. A restore to the original place gets the
    // counted form even when all went well.
    const bool plain = !original && outcome.kept_beside == 0 && outcome.skipped == 0 &&
                       outcome.unchanged == 0 && outcome.failures.isEmpty();
    if (plain)
        return tr_restore(QStringLiteral("Your files have been restored to %{path}"),
                          {{QStringLiteral("path"), folder}});
    // Shared by the wordings below. Those for the original place leave out the path, which follows
    // in a sentence of its own.
    const QVariantHash restored{{QStringLiteral("count"), restore_count_text(outcome.restored)},
                                {QStringLiteral("path"), folder}};
    // The first part is there even when nothing was restored; the others need a count above zero.
    // With 3 restored to another folder, 1 kept beside and 2 skipped, the parts join to "3 files
    // restored to (folder), 1 kept beside the existing ones, 2 skipped."
    QStringList parts;
    if (original)
        parts.append(
            outcome.restored == 1
                ? tr_restore(QStringLiteral("1 file restored to its original place"))
                : tr_restore(QStringLiteral("%{count} files restored to their original place"), restored));
    else
        parts.append(outcome.restored == 1
                         ? tr_restore(QStringLiteral("1 file restored to %{path}"), restored)
                         : tr_restore(QStringLiteral("%{count} files restored to %{path}"), restored));
    if (outcome.kept_beside > 0)
        parts.append(tr_restore(QStringLiteral("%{count} kept beside the existing ones"),
                                {{QStringLiteral("count"), restore_count_text(outcome.kept_beside)}}));
    if (outcome.skipped > 0)
        parts.append(tr_restore(QStringLiteral("%{count} skipped"),
                                {{QStringLiteral("count"), restore_count_text(outcome.skipped)}}));
    if (outcome.unchanged > 0)
        parts.append(tr_restore(QStringLiteral("%{count} already there"),
                                {{QStringLiteral("count"), restore_count_text(outcome.unchanged)}}));
    QString text = parts.join(QStringLiteral(", ")) + QLatin1Char('.');
    if (original)
        text += QLatin1Char(' ') +
                tr_restore(QStringLiteral("They are in %{path}."), {{QStringLiteral("path"), folder}});
    // Failures come in a paragraph of their own, one line each with path and reason, so they do
    // not get lost among the counts.
    if (!outcome.failures.isEmpty()) {
        text += QStringLiteral("\n\n") +
                tr_restore(QStringLiteral("%{count} could not be put in place, and what was "
                                          "there is untouched:"),
                           {{QStringLiteral("count"), restore_count_text(outcome.failures.size())}});
        // The same limit as in missing_files_text: the heading gives the full count, the lines
        // only the first five.
        constexpr qsizetype shown = 5;
        for (const PlacingOutcome::Failure& failure :
             outcome.failures.first(std::min(shown, outcome.failures.size())))
            text += QLatin1Char('\n') + QDir::toNativeSeparators(failure.path) + QStringLiteral(": ") +
                    move_error_text(failure.error);
        if (outcome.failures.size() > shown)
            text +=
                QLatin1Char('\n') +
                tr_restore(QStringLiteral("and %{count} more"),
                           {{QStringLiteral("count"), restore_count_text(outcome.failures.size() - shown)}});
    }
    return text;
}

QString restore_status_text(const RestoreStatus& status)
{
    // Stands in for the whole text: no percentage or figures are shown until the flag is cleared,
    // which RestoreMeter does at the engine's next status.
    if (status.waiting_for_lock)
        return tr_restore(QStringLiteral("Waiting for the backup storage to be free"));
    QString text = tr_restore(QStringLiteral("In Progress ( %{current_progress} %)."),
                              {{QStringLiteral("current_progress"), restore_percent_text(status.percent)}});
    // A total of 0 means not known, and its figure is left out rather than shown as "of 0". At
    // 45.67 percent, with 12 of 30 files, no byte total and no time left, the text is "In Progress
    // ( 45.67 %)." and below it "12 of 30 files".
    QStringList figures;
    if (status.total_bytes > 0)
        figures.append(tr_restore(QStringLiteral("%{done} of %{total}"),
                                  {{QStringLiteral("done"), pretty_bytes(double(status.bytes))},
                                   {QStringLiteral("total"), pretty_bytes(double(status.total_bytes))}}));
    if (status.total_files > 0)
        figures.append(tr_restore(QStringLiteral("%{count} of %{total} files"),
                                  {{QStringLiteral("count"), restore_count_text(status.files)},
                                   {QStringLiteral("total"), restore_count_text(status.total_files)}}));
    // Asks whether there is an estimate, not whether it is above zero: 0 seconds left is still
    // shown.
    if (status.seconds_left)
        figures.append(time_left_text(*status.seconds_left));
    // Without figures the text stays on one line, with no empty line below it.
    if (!figures.isEmpty())
        text += QLatin1Char('\n') + figures.join(QStringLiteral(", "));
    return text;
}

QString restore_failed_text(FailureKind why)
{
    QString text = tr_restore(QStringLiteral("Stowvane was unable to restore your files."));
    // None means that no cause is known, and the general sentence then stands alone.
    // RestoreRun::failed also passes it when its thread is gone.
    if (why != FailureKind::None)
        text += QStringLiteral("\n\n") + plain_error(why).sentence();
    return text;
}
