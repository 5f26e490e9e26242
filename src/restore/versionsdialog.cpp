/*
 * Shows the versions of one file in a list and reports which one the user wants restored or
 * opened. Each row carries its position in the dialog's own vector of versions, and selected()
 * turns the current row back into a version through it. The buttons and the activation of a row
 * all end in choose(), which closes the dialog and then emits the choice; the work itself is left
 * to the listener.
 */
#include "versionsdialog.h"

#include "foundation/assets.h"
#include "foundation/format.h"
#include "foundation/translator.h"
#include "restore/historyviews.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {
QString tr_versions(const QString& text, const QVariantHash& placeholders = {})
{
    return translate(QStringLiteral("RestoreDialog"), text, placeholders);
}

// Holds a row's index into m_versions, set on column 0 and read back in selected().
constexpr int VERSION_ROLE = Qt::UserRole + 1;
} // namespace

QString version_size_text(const FileVersion& version)
{
    const uint64_t size = version.node.size;
    // Small sizes are given exactly: 1023 shows as "1023 B", while 1024 is the first to go through
    // pretty_bytes.
    return size < 1024 ? QStringLiteral("%1 B").arg(size) : pretty_bytes(double(size));
}

QString version_time_text(const FileVersion& version)
{
    // A version without a known time gets an empty cell; formatting the marker as seconds would
    // show a made-up date.
    if (version.node.modified == SnapshotIndex::NO_TIME)
        return {};
    return QLocale().toString(QDateTime::fromSecsSinceEpoch(version.node.modified).toLocalTime(),
                              QLocale::ShortFormat);
}

VersionsDialog::VersionsDialog(const QString& path, std::vector<FileVersion> versions,
                               const QStringList& gaps, QWidget* parent)
    : QDialog(parent), m_versions(std::move(versions))
{
    setObjectName(QStringLiteral("versions_dialog"));
    // The dialog deletes itself once closed, so it must be created with new, and callers must not
    // hold on to its pointer or to what selected() returned.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(QIcon(LOGO_PATH()));
    // A file name is the user's, never markup.
    const QString name = plain_outside_text(QFileInfo(path).fileName(), 200);
    setWindowTitle(tr_versions(QStringLiteral("Versions of %{name}"), {{QStringLiteral("name"), name}}));
    auto* layout = new QVBoxLayout(this);
    auto* where = new QLabel(this);
    where->setObjectName(QStringLiteral("versions_path_label"));
    where->setTextFormat(Qt::PlainText);
    where->setWordWrap(true);
    where->setText(plain_outside_text(shown_path(path), 500));
    layout->addWidget(where);

    m_list = new QTreeWidget(this);
    m_list->setObjectName(QStringLiteral("versions_list"));
    m_list->setRootIsDecorated(false);
    m_list->setUniformRowHeights(true);
    m_list->setColumnCount(3);
    m_list->setHeaderLabels({tr_versions(QStringLiteral("Backups")), tr_versions(QStringLiteral("Size")),
                             tr_versions(QStringLiteral("Modified"))});
    m_list->setAccessibleName(tr_versions(QStringLiteral("Versions, newest first")));
    m_list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_list->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    m_list->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    // Otherwise the header would also stretch the last column, and the backups column would not
    // get all the spare width.
    m_list->header()->setStretchLastSection(false);
    for (size_t i = 0; i < m_versions.size(); ++i) {
        auto* row =
            new QTreeWidgetItem(m_list, {version_backups_text(m_versions[i]),
                                         version_size_text(m_versions[i]), version_time_text(m_versions[i])});
        row->setData(0, VERSION_ROLE, int(i));
        row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    }
    layout->addWidget(m_list);

    auto* note = new QLabel(this);
    note->setObjectName(QStringLiteral("versions_note_label"));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    // The gaps are shown below the list even when versions were found. With no versions and two
    // gaps the note has three lines, the "No backup" one first; with nothing to say it is hidden.
    QStringList lines = gaps;
    if (m_versions.empty())
        lines.prepend(tr_versions(QStringLiteral("No backup known here holds this file.")));
    note->setText(lines.join(QLatin1Char('\n')));
    note->setVisible(!lines.isEmpty());
    layout->addWidget(note);

    // The roles only arrange the buttons here. The box's own accepted and rejected signals are not
    // connected; the connections below do the work.
    auto* buttons = new QDialogButtonBox(this);
    m_restore = buttons->addButton(tr_versions(QStringLiteral("Restore")), QDialogButtonBox::AcceptRole);
    m_restore->setObjectName(QStringLiteral("versions_restore_button"));
    m_open = buttons->addButton(tr_versions(QStringLiteral("Open")), QDialogButtonBox::ActionRole);
    m_open->setObjectName(QStringLiteral("versions_open_button"));
    QPushButton* close =
        buttons->addButton(tr_versions(QStringLiteral("Close")), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("versions_close_button"));
    layout->addWidget(buttons);
    // On the press, queued, as the client's other buttons: a press through the accessibility bus
    // returns before the folder chooser opens.
    connect(
        m_restore, &QPushButton::pressed, this, [this] { choose(Action::Restore); }, Qt::QueuedConnection);
    connect(
        m_open, &QPushButton::pressed, this, [this] { choose(Action::Open); }, Qt::QueuedConnection);
    connect(close, &QPushButton::pressed, this, &QDialog::reject, Qt::QueuedConnection);
    // Activating a row, by double-click or Return on most platforms, counts as Restore, never as
    // Open.
    connect(m_list, &QTreeWidget::itemActivated, this, [this] { choose(Action::Restore); });
    const auto update = [this] {
        m_restore->setEnabled(selected() != nullptr);
        m_open->setEnabled(selected() != nullptr);
    };
    // Connected before the first row is made current, so that selection already passes through the
    // update.
    connect(m_list, &QTreeWidget::currentItemChanged, this, update);
    if (m_list->topLevelItemCount() > 0)
        m_list->setCurrentItem(m_list->topLevelItem(0));
    // With an empty list the current item never changes and no signal comes, so this call is what
    // disables Restore and Open.
    update();
    m_list->setFocus();
    resize(560, 320);
}

// The pointer leads into m_versions and is valid only while the dialog lives. The index is checked
// against the vector's size before use.
const FileVersion* VersionsDialog::selected() const
{
    const QTreeWidgetItem* row = m_list->currentItem();
    if (!row)
        return nullptr;
    const int at = row->data(0, VERSION_ROLE).toInt();
    return at >= 0 && size_t(at) < m_versions.size() ? &m_versions[size_t(at)] : nullptr;
}

void VersionsDialog::choose(Action action)
{
    const FileVersion* version = selected();
    // A queued press may arrive when no row is current; the dialog then stays open and nothing is
    // emitted.
    if (!version)
        return;
    // Copied because the pointer leads into the dialog, which accept() closes and so marks for
    // deletion. Accepting first also means the dialog is out of the way when the listener opens a
    // window of its own.
    const FileVersion chosen_version = *version;
    accept();
    emit chosen(action, chosen_version);
}
