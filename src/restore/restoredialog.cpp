/*
 * Runs the restore window, from loading the list of backups to handing a restore request to its
 * runner. A list worker fills the backup chooser, whose index change starts a tree worker, and its
 * result is shown through the current view; a separate history worker adds the change counts, the
 * other views and the file versions. The chosen backup's index, the index now shown and the
 * entries that tell which backup holds a path are kept apart, because the views can show files of
 * several backups. Workers report through queued signals, and controls stay disabled while a
 * backup loads or a restore runs. Ticked rows, the row menu and the versions window meet in
 * start_restore.
 */
#include "restoredialog.h"

#include "backup/progress.h"
#include "engine/engineprocess.h"
#include "foundation/assets.h"
#include "foundation/config.h"
#include "foundation/format.h"
#include "foundation/ini.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/translator.h"
#include "foundation/workers.h"
#include "restore/backupchooser.h"
#include "restore/fileopener.h"
#include "restore/historyview.h"
#include "restore/historyviews.h"
#include "restore/placement.h"
#include "restore/qlazytreewidget.h"
#include "restore/restoreplan.h"
#include "restore/restoreprogress.h"
#include "restore/restorerun.h"
#include "restore/restoretexts.h"
#include "restore/restorethread.h"
#include "restore/searchresults.h"
#include "restore/versionsdialog.h"
#include "widgets/loadingdialog.h"
#include "widgets/messagebox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QTreeView>

namespace {
// Looks texts up under the context "RestoreDialog"; placeholders such as %{count} are filled from
// the hash.
QString tr_restore(const QString& text, const QVariantHash& placeholders = {})
{
    return translate(QStringLiteral("RestoreDialog"), text, placeholders);
}

} // namespace

// Builds the widgets that the form lacks, then connects them, then starts loading. Until the list
// worker reports a name, the computer is called by its id.
RestoreDialog::RestoreDialog(QString username, QString password, QString computer_id, QWidget* parent)
    : QDialog(parent), m_username(std::move(username)), m_password(std::move(password)),
      m_computer_id(std::move(computer_id)), m_computer_name(m_computer_id)
{
    // The workers' queued signals carry these types, and Qt has to know a type to store it in an
    // event between threads.
    qRegisterMetaType<SharedSnapshotIndex>();
    qRegisterMetaType<std::optional<QJsonArray>>();
    setupUi(this);
    close_button = new QPushButton(this);
    close_button->setObjectName(QStringLiteral("close_button"));
    close_button->setStyleSheet(restore_button->styleSheet());
    close_button->setMinimumSize(restore_button->minimumSize());
    button_row->insertWidget(button_row->indexOf(restore_button) + 1, close_button);
    search_field = new QLineEdit(this);
    search_field->setObjectName(QStringLiteral("search_field"));
    search_field->setClearButtonEnabled(true);
    // The backups box has a caption, which screen readers read with its value.
    backup_caption = new QLabel(this);
    backup_caption->setObjectName(QStringLiteral("backup_caption"));
    backup_caption->setBuddy(snapshots_combo_box);
    verticalLayout->insertWidget(verticalLayout->indexOf(snapshots_combo_box), backup_caption);
    // What the tree shows, below the backup it shows it of.
    view_caption = new QLabel(this);
    view_caption->setObjectName(QStringLiteral("view_caption"));
    view_combo_box = new QComboBox(this);
    view_combo_box->setObjectName(QStringLiteral("view_combo_box"));
    view_combo_box->setStyleSheet(snapshots_combo_box->styleSheet());
    view_caption->setBuddy(view_combo_box);
    // The items are made empty here because retranslateUi only sets the text of items that exist.
    // It happens before the box is connected, so no view is shown for it.
    for (int view = 0; view < 3; ++view)
        view_combo_box->addItem(QString());
    auto* view_row = new QHBoxLayout;
    view_row->addWidget(view_caption);
    view_row->addWidget(view_combo_box, 1);
    verticalLayout->insertLayout(verticalLayout->indexOf(snapshots_combo_box) + 1, view_row);
    history_label = new QLabel(this);
    history_label->setObjectName(QStringLiteral("history_label"));
    history_label->setTextFormat(Qt::PlainText);
    history_label->setWordWrap(true);
    history_label->hide();
    versions_button = new QPushButton(this);
    versions_button->setObjectName(QStringLiteral("versions_button"));
    versions_button->setStyleSheet(restore_button->styleSheet());
    versions_button->setMinimumSize(restore_button->minimumSize());
    button_row->insertWidget(button_row->indexOf(restore_button), versions_button);
    // Lets eventFilter see the key presses of the search field before the field does.
    search_field->installEventFilter(this);
    offline_label = new QLabel(this);
    offline_label->setObjectName(QStringLiteral("offline_label"));
    offline_label->setWordWrap(true);
    offline_label->setTextFormat(Qt::PlainText);
    offline_label->hide();
    snapshot_tree_layout->addWidget(offline_label);
    snapshot_tree_layout->addWidget(search_field);
    snapshot_tree_widget = new QLazyTreeWidget(this);
    snapshot_tree_layout->addWidget(snapshot_tree_widget);
    search_results = new SearchResultsModel(snapshot_tree_widget, this);
    search_results_view = new SearchResultsView(this);
    search_results_view->setObjectName(QStringLiteral("search_results_view"));
    static_cast<SearchResultsView*>(search_results_view)->show_results_of(search_results);
    search_results_view->hide();
    snapshot_tree_layout->addWidget(search_results_view);
    search_status_label = new QLabel(this);
    search_status_label->setObjectName(QStringLiteral("search_status_label"));
    search_status_label->hide();
    snapshot_tree_layout->addWidget(search_status_label);
    snapshot_tree_layout->addWidget(history_label);
    original_place_radio = new QRadioButton(this);
    original_place_radio->setObjectName(QStringLiteral("original_place_radio"));
    folder_radio = new QRadioButton(this);
    folder_radio->setObjectName(QStringLiteral("folder_radio"));
    folder_radio->setChecked(true);
    full_path_check = new QCheckBox(this);
    full_path_check->setObjectName(QStringLiteral("full_path_check"));
    full_path_check->setChecked(true);
    // One choice a line; the check box belongs to the folder, below it and indented.
    auto* place_column = new QVBoxLayout;
    place_column->setSpacing(2);
    place_column->addWidget(original_place_radio);
    place_column->addWidget(folder_radio);
    auto* full_path_row = new QHBoxLayout;
    full_path_row->addSpacing(20);
    full_path_row->addWidget(full_path_check);
    place_column->addLayout(full_path_row);
    verticalLayout->insertLayout(verticalLayout->indexOf(button_row), place_column);
    // The full path matters only below a chosen folder, so the box follows that radio button.
    // set_elements_enabled applies the same rule when it enables the form again.
    connect(folder_radio, &QRadioButton::toggled, full_path_check, &QCheckBox::setEnabled);
    // Runs after all widgets above exist, since it sets the texts of each of them.
    retranslateUi(this);
    setWindowIcon(QIcon(LOGO_PATH()));
    // Each call puts the second widget right after the first, so the chain has to be kept in this
    // order. A new control needs a link on both sides.
    setTabOrder(snapshots_combo_box, view_combo_box);
    setTabOrder(view_combo_box, search_field);
    setTabOrder(search_field, snapshot_tree_widget);
    setTabOrder(snapshot_tree_widget, search_results_view);
    setTabOrder(search_results_view, original_place_radio);
    setTabOrder(original_place_radio, folder_radio);
    setTabOrder(folder_radio, full_path_check);
    setTabOrder(full_path_check, versions_button);
    setTabOrder(versions_button, restore_button);
    setTabOrder(restore_button, close_button);

    // By index, not text: two snapshots may show the same time.
    connect(snapshots_combo_box, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Clearing the chooser reports index -1, for which there is no backup to load.
        if (index >= 0)
            load_current_snapshot();
    });
    // Queued: the button's action (also through the accessibility bus) returns before the folder
    // chooser and the boxes run their own loops.
    connect(restore_button, &QPushButton::pressed, this, &RestoreDialog::restore, Qt::QueuedConnection);
    connect(view_combo_box, &QComboBox::currentIndexChanged, this, [this] {
        // Before the first backup has loaded there is nothing to show; snapshot_loaded then shows
        // whichever view is selected.
        if (m_index)
            show_view();
    });
    connect(
        versions_button, &QPushButton::pressed, this,
        [this] {
            // Follows the current row and not the ticks, and ignores folders, because versions
            // belong to single files.
            bool folder = false;
            const QString path = current_row_path(&folder);
            if (!path.isEmpty() && !folder)
                show_versions(path);
        },
        Qt::QueuedConnection);
    connect(close_button, &QPushButton::pressed, this, &RestoreDialog::reject, Qt::QueuedConnection);
    connect(search_field, &QLineEdit::textChanged, this, &RestoreDialog::search_changed);
    connect(snapshot_tree_widget, &QLazyTreeWidget::open_requested, this, &RestoreDialog::open_file);
    connect(static_cast<SearchResultsView*>(search_results_view), &SearchResultsView::open_requested, this,
            &RestoreDialog::open_file);
    connect(snapshot_tree_widget, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { show_row_menu(snapshot_tree_widget, snapshot_tree_widget, at); });
    connect(search_results_view, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        show_row_menu(search_results_view, static_cast<SearchResultsView*>(search_results_view), at);
    });
    connect(search_results, &SearchResultsModel::progress, this, &RestoreDialog::search_progressed);

    // Stays disabled until a backup has loaded, or has failed to load, and reset_gui_state enables
    // the form.
    set_elements_enabled(false);
    setWindowTitle(tr_restore(QStringLiteral("Loading Backups. Please Wait...")));
    snapshots_combo_box->clear();
    // Started before the loading notice, m_run and m_opener exist. That holds because the worker's
    // signals are queued: their handlers run from the event loop, after this constructor has made
    // the rest.
    start_snapshots_thread();
    get_logger().info("Restore 6");
    reset_loading_backup_dialog();
    m_run = new RestoreRun(this, m_password);
    // The notice belongs to the run; the dialog keeps a pointer to show and hide it together with
    // its own state.
    restoring_dialog = m_run->notice();
    connect(m_run, &RestoreRun::cancel_requested, this, &RestoreDialog::reject);
    connect(m_run, &RestoreRun::ended, this, &RestoreDialog::reset_gui_state);
    m_opener = new FileOpener(this, m_password, m_computer_id);
    get_logger().info("Restore dialog displayed.");
}

// Covers the ways of closing that do not pass through this class's reject, such as QDialog::reject
// after a failed list. After a full reject the pointers are null and release does nothing.
RestoreDialog::~RestoreDialog()
{
    release(snapshots_thread);
    release(snapshot_thread);
    release(history_thread);
}

// A worker still running is abandoned: it ends its child, reports nothing, and deletes itself.
void RestoreDialog::release(QThread* worker)
{
    if (!worker)
        return;
    // The connections to this dialog are cut before the worker is told to stop, so its ending is
    // not taken for a result.
    disconnect(worker, nullptr, this, nullptr);
    // Only these two classes are told to stop. A HistoryThread passes both casts and runs to its
    // end detached.
    if (auto* list = qobject_cast<SnapshotsThread*>(worker))
        list->abandon();
    else if (auto* tree = qobject_cast<SnapshotThread*>(worker))
        tree->abandon();
    // As a child the thread would be destroyed with the dialog, and Qt aborts the program when a
    // running QThread is destroyed. Without a parent it can outlive the window until it finishes.
    worker->setParent(nullptr);
    delete_when_finished(worker);
}

void RestoreDialog::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(tr_restore(QStringLiteral("Restore Files - Stowvane")));
    restore_button->setText(tr_restore(QStringLiteral("Restore To")));
    close_button->setText(tr_restore(QStringLiteral("Close")));
    snapshots_combo_box->setAccessibleName(tr_restore(QStringLiteral("Backup")));
    snapshot_tree_widget->setAccessibleName(tr_restore(QStringLiteral("Files and folders")));
    snapshot_tree_widget->setAccessibleDescription(
        tr_restore(QStringLiteral("Tick what to restore with Space; open a folder with the Right arrow.")));
    snapshot_tree_widget->retranslate();
    search_field->setPlaceholderText(tr_restore(QStringLiteral("Search this backup, for example *.pdf")));
    search_field->setAccessibleName(tr_restore(QStringLiteral("Search")));
    backup_caption->setText(tr_restore(QStringLiteral("Backup")));
    // The field's clear button is a button of its own for screen readers.
    for (QToolButton* clear : search_field->findChildren<QToolButton*>())
        clear->setAccessibleName(tr_restore(QStringLiteral("Clear the search")));
    search_results_view->setAccessibleName(tr_restore(QStringLiteral("Search results")));
    original_place_radio->setText(tr_restore(QStringLiteral("Original place")));
    folder_radio->setText(tr_restore(QStringLiteral("A folder of your choice")));
    full_path_check->setText(tr_restore(QStringLiteral("Keep the full folder path")));
    view_caption->setText(tr_restore(QStringLiteral("Show")));
    view_combo_box->setAccessibleName(tr_restore(QStringLiteral("Show")));
    // An item's position is its View value, and current_view casts the index back. The order of
    // the enum and of the items must therefore agree.
    view_combo_box->setItemText(int(View::AllFiles), tr_restore(QStringLiteral("All files in this backup")));
    view_combo_box->setItemText(int(View::Changes), tr_restore(QStringLiteral("What this backup changed")));
    view_combo_box->setItemText(int(View::Deleted),
                                tr_restore(QStringLiteral("Deleted files, from all backups")));
    versions_button->setText(tr_restore(QStringLiteral("Versions...")));
    versions_button->setAccessibleDescription(
        tr_restore(QStringLiteral("Every version of the chosen file in your backups")));
}

// Decides whether the original place is offered and whether it is preselected. It reads the
// restore button to learn if the form is enabled, so it has to run after reset_gui_state, as
// snapshot_loaded does.
void RestoreDialog::update_place_choice()
{
    // The settings name this computer. The second test keeps an empty id from matching a missing
    // setting.
    const bool own = config().value(QStringLiteral("meta"), QStringLiteral("computer_id")) == m_computer_id &&
                     !m_computer_id.isEmpty();
    const bool was_possible = m_original_possible;
    // Needs a loaded index, because the backup's top folders are compared with this user's home
    // folder and with the drives that exist here.
    m_original_possible =
        own && m_index &&
        original_place_possible(
            *m_index, QDir::fromNativeSeparators(home_folder()), current_os(),
            [](QChar drive) { return QDir(QString(drive) + QStringLiteral(":/")).exists(); });
    original_place_radio->setEnabled(m_original_possible && restore_button->isEnabled());
    original_place_radio->setVisible(own);
    // The computer's own backups go back where they were, unless the user chose otherwise.
    if (m_original_possible && !was_possible)
        original_place_radio->setChecked(true);
    else if (!m_original_possible)
        folder_radio->setChecked(true);
}

// Also serves the retry after a failed load, which is why the earlier worker is released first.
void RestoreDialog::start_snapshots_thread()
{
    release(snapshots_thread);
    snapshots_thread = new SnapshotsThread(m_computer_id, m_password, this);
    connect(snapshots_thread, &SnapshotsThread::loaded, this, &RestoreDialog::snapshots_loaded,
            Qt::QueuedConnection);
    // The name replaces the id and becomes the label of the tree's root the next time a view is
    // shown.
    connect(
        snapshots_thread, &SnapshotsThread::named, this,
        [this](const QString& name) { m_computer_name = name; }, Qt::QueuedConnection);
    connect(
        snapshots_thread, &SnapshotsThread::only_saved, this,
        [this] {
            offline_label->setText(tr_restore(QStringLiteral(
                "Neither the Stowvane service nor your backup storage can be reached right now. These are "
                "the backups opened on this computer before: you can look through and search them now, and "
                "restore from them once the connection is back.")));
            offline_label->show();
        },
        Qt::QueuedConnection);
    snapshots_thread->start();
}

// No value means that the list could not be loaded, and an empty list that there are no backups
// yet. Only the first case offers another try.
void RestoreDialog::snapshots_loaded(const std::optional<QJsonArray>& snapshots)
{
    if (!snapshots) {
        // The list could not be had: say so and offer another try.
        const auto answer = MessageBox::warning(
            this, tr_restore(QStringLiteral("Backups Not Loaded")),
            tr_restore(QStringLiteral(
                "Your backups could not be loaded. Check your internet connection and try again.")),
            QMessageBox::Retry | QMessageBox::Close, QMessageBox::Retry);
        if (answer == QMessageBox::Retry)
            start_snapshots_thread();
        else
            QDialog::reject();
        return;
    }
    if (snapshots->isEmpty()) {
        setWindowTitle(tr_restore(QStringLiteral("No Backups Found")));
        MessageBox::information(this, tr_restore(QStringLiteral("No Backups Found")),
                                tr_restore(QStringLiteral("Your first backup hasn't finished yet. You'll be "
                                                          "able to restore files once that happens.")));
        QDialog::reject();
        return;
    }
    // Filling the chooser moves its index, and that change loads the selected backup; there is no
    // direct call for it here.
    fill_backup_chooser(*snapshots_combo_box, *snapshots);
    start_history_thread();
}

// Lets one history worker run at a time. Requests that come in meanwhile only set a flag, so
// several of them lead to one further run and not to one each.
void RestoreDialog::start_history_thread()
{
    if (history_thread) {
        m_history_again = true; // it may have read the lists before the newest one was made
        return;
    }
    m_history_again = false;
    history_thread = new HistoryThread(m_computer_id, this);
    connect(history_thread, &HistoryThread::loaded, this, &RestoreDialog::history_loaded,
            Qt::QueuedConnection);
    // The pointer is cleared before the next start, since start_history_thread takes a set pointer
    // for a running worker and would only raise the flag again.
    connect(history_thread, &QThread::finished, this, [this] {
        release(history_thread);
        history_thread = nullptr;
        if (m_history_again)
            start_history_thread();
    });
    // Reading the history can wait, so it gives way to the worker that loads the chosen backup.
    history_thread->start(QThread::LowPriority);
}

// Arrives independently of the backup's tree, before or after it. Whatever depends on the history
// is updated here, and show_view reads m_history when the tree comes later.
void RestoreDialog::history_loaded(const SharedFileHistory& history)
{
    m_history = history;
    show_change_counts(*snapshots_combo_box, *history);
    const QStringList gaps = history_gap_texts(history->gaps());
    history_label->setText(gaps.join(QLatin1Char('\n')));
    history_label->setVisible(!gaps.isEmpty());
    // set_elements_enabled keeps this button off while there is no history, so a form that was
    // enabled earlier needs it switched on here.
    versions_button->setEnabled(restore_button->isEnabled());
    // A view that waited for the history shows it now; one already shown keeps the user's ticks.
    if (m_index && current_view() != View::AllFiles && !m_view_complete)
        show_view();
}

// A box without a selection reports -1, which the clamp turns into the first view.
RestoreDialog::View RestoreDialog::current_view() const
{
    return View(std::clamp(view_combo_box->currentIndex(), 0, 2));
}

// Rebuilds the tree for the selected view from the chosen backup and, where there is one, the
// history. It runs after a backup has loaded, when the view changes, and when the history arrives
// for a view that lacked it.
void RestoreDialog::show_view()
{
    const ViewContents contents =
        view_contents(current_view(), m_index, m_history.get(), snapshots_combo_box->currentData().toString(),
                      snapshots_combo_box->currentData(BACKUP_TIME_ROLE).toString());
    // Kept for later steps: m_shown resolves paths to nodes, and m_view_entries tells source_of
    // which backup holds a path.
    m_shown = contents.shown;
    m_view_entries = contents.entries;
    const QString unknown = contents.unknown;
    const std::optional<QLazyTreeWidget::NoteColumn> note = view_note_column(current_view(), contents);
    // The newest deletions first; another view goes back to the names.
    // The columns change only with the view; a backup's own files keep the user's sort.
    if (note || snapshot_tree_widget->columnCount() > QLazyTreeWidget::NOTE_COLUMN) {
        // The tree is emptied first, so that the new sort order finds no rows to rearrange. The
        // note column appears with the initialize call further down.
        snapshot_tree_widget->unload();
        snapshot_tree_widget->set_note_column(note);
        snapshot_tree_widget->header()->setSortIndicator(
            current_view() == View::Deleted ? int(QLazyTreeWidget::NOTE_COLUMN)
                                            : int(QLazyTreeWidget::NAME_COLUMN),
            current_view() == View::Deleted ? Qt::DescendingOrder : Qt::AscendingOrder);
    }
    // An explanation of what is unknown marks the view as unfinished, and history_loaded shows
    // such a view again.
    m_view_complete = unknown.isEmpty();
    search_field->setPlaceholderText(view_search_hint(current_view()));
    snapshot_tree_widget->initialize(m_shown, m_computer_name);
    // Runs the query again, because the results on screen belong to the contents shown before.
    search_changed(search_field->text());
    // The label is shared: what the view cannot show comes first, and the gaps in the history are
    // listed only when there is no such message.
    if (!unknown.isEmpty()) {
        history_label->setText(unknown);
        history_label->show();
    } else if (m_history) {
        const QStringList gaps = history_gap_texts(m_history->gaps());
        history_label->setText(gaps.join(QLatin1Char('\n')));
        history_label->setVisible(!gaps.isEmpty());
    }
}

// In the view of all files each path comes from the chosen backup; in the others every path can
// come from a different one. A path without an entry gives an empty id, which open_file turns
// away.
QString RestoreDialog::source_of(const QString& path) const
{
    if (current_view() == View::AllFiles)
        return snapshots_combo_box->currentData().toString();
    return m_view_entries ? m_view_entries->value(path).snapshot_id : QString();
}

QString RestoreDialog::current_row_path(bool* folder) const
{
    // search_changed shows either the results or the tree, so visibility tells which of them holds
    // the user's current row.
    const bool searching = search_results_view->isVisible();
    // The view is cast down to its own class first, because OpenableRows is a second base that
    // cannot be reached from the plain view type.
    const OpenableRows* rows =
        searching
            ? static_cast<const OpenableRows*>(static_cast<const SearchResultsView*>(search_results_view))
            : snapshot_tree_widget;
    const QModelIndex index =
        searching ? search_results_view->currentIndex() : snapshot_tree_widget->currentIndex();
    if (folder)
        *folder = rows->row_is_folder(index);
    return rows->row_path(index);
}

// Opens a window with the file's versions and acts on the one chosen there. Without a history it
// does nothing.
void RestoreDialog::show_versions(const QString& path)
{
    if (!m_history)
        return;
    const Result<std::vector<FileVersion>> versions = m_history->versions(path.toUtf8());
    if (!versions) {
        get_logger().error(
            QStringLiteral("The versions of a file could not be read: %1").arg(versions.error()));
        MessageBox::warning(
            this, tr_restore(QStringLiteral("Versions Not Found")),
            tr_restore(QStringLiteral("The file history on this computer could not be read. It is "
                                      "made again in the background; try again later.")));
        // Has the history read again, so that a later try can succeed.
        start_history_thread();
        return;
    }
    auto* dialog = new VersionsDialog(path, *versions, history_gap_texts(m_history->gaps()), this);
    // The path is captured by value, since open returns at once and the choice comes long after
    // this call has ended.
    connect(
        dialog, &VersionsDialog::chosen, this,
        [this, path](VersionsDialog::Action action, const FileVersion& version) {
            // Any backup that holds this version would give the same content, so the first is
            // used. This relies on a version listing at least one backup.
            const SnapshotMoment& snapshot = version.snapshots.front();
            if (action == VersionsDialog::Action::Open)
                open_from(snapshot.id, path, qint64(version.node.size), QFileInfo(path).fileName());
            else
                start_restore({path}, {}, snapshot.id, snapshot.time_text,
                              ChosenSize{1, qint64(version.node.size)});
        },
        Qt::QueuedConnection);
    dialog->open();
}

// Starts the load of the backup selected in the chooser. The form is disabled until
// snapshot_loaded or snapshot_load_failed enables it again.
void RestoreDialog::load_current_snapshot()
{
    loading_backups_gui_state();
    // Tree and search are emptied at once, so no rows of the previous backup can be ticked under
    // the new selection.
    snapshot_tree_widget->unload();
    search_results->search({});
    const QString snapshot_id = snapshots_combo_box->currentData().toString();
    get_logger().info("Inside load_current_snapshot before snapshot_thread");
    // The previous load is given up: only the backup now selected is to fill the tree.
    release(snapshot_thread);
    snapshot_thread = new SnapshotThread(m_password, snapshot_id, m_computer_id, this);
    get_logger().info("Inside load_current_snapshot after snapshot_thread");
    connect(snapshot_thread, &SnapshotThread::loaded, this, &RestoreDialog::snapshot_loaded,
            Qt::QueuedConnection);
    connect(snapshot_thread, &SnapshotThread::failed, this, &RestoreDialog::snapshot_load_failed,
            Qt::QueuedConnection);
    // A backup newly noted for the history makes the history worker read again; if one is running,
    // that happens after it.
    connect(snapshot_thread, &SnapshotThread::history_noted, this, &RestoreDialog::start_history_thread,
            Qt::QueuedConnection);
    snapshot_thread->start();
}

// The order matters: the tree is filled, then the form enabled, then the place choice updated from
// the enabled state. Focus comes last, because a disabled widget cannot take it.
void RestoreDialog::snapshot_loaded(const SharedSnapshotIndex& tree)
{
    get_logger().info("Inside snapshot_loaded");
    m_index = tree;
    // The root is labelled with the computer's name; without the record, with its id. A search
    // under way goes on in the new tree.
    show_view();
    reset_gui_state();
    update_place_choice();
    // The keyboard starts on the tree's root, unless the user is choosing among the backups.
    snapshot_tree_widget->setCurrentItem(snapshot_tree_widget->topLevelItem(0));
    if (!snapshots_combo_box->hasFocus())
        snapshot_tree_widget->setFocus();
}

// Swaps the tree for the result list while there is a query. A query of spaces alone counts as
// none and brings the tree back.
void RestoreDialog::search_changed(const QString& query)
{
    const bool searching = !query.trimmed().isEmpty();
    search_results->search(query);
    snapshot_tree_widget->setVisible(!searching);
    search_results_view->setVisible(searching);
    search_status_label->setVisible(searching);
}

void RestoreDialog::search_progressed(int found, bool finished)
{
    const QVariantHash count{{QStringLiteral("count"), found}};
    // A running search reports its count so far, even zero; "nothing found" is said only once it
    // has finished. One hit has a text of its own, since the plural would not fit.
    if (!finished)
        search_status_label->setText(tr_restore(QStringLiteral("Searching... %{count} found so far"), count));
    else if (found == 0)
        search_status_label->setText(
            tr_restore(QStringLiteral("Nothing in this backup matches your search.")));
    else if (found == 1)
        search_status_label->setText(tr_restore(QStringLiteral("1 found")));
    else
        search_status_label->setText(tr_restore(QStringLiteral("%{count} found"), count));
}

// Enables the form again after the message, so that another backup can be chosen.
void RestoreDialog::snapshot_load_failed(bool offline)
{
    get_logger().info("The chosen backup could not be opened.");
    MessageBox::warning(
        this, tr_restore(QStringLiteral("Backup Not Opened")),
        offline ? tr_restore(QStringLiteral(
                      "This backup has not been opened on this computer before, and the Stowvane service "
                      "cannot be reached, so it cannot be opened now. Try again once you are online."))
                : tr_restore(QStringLiteral("This backup could not be read from your backup storage. Check "
                                            "your internet connection and try again.")));
    reset_gui_state();
}

// Restores the ticked items. All files of one backup go straight to restore_paths; in the other
// views the ticks are first grouped by the backup that holds each of them.
void RestoreDialog::restore()
{
    if (current_view() == View::AllFiles || !m_shown) {
        restore_paths(get_selected_nodes(snapshot_tree_widget));
        return;
    }
    // Each ticked change from the backup that holds it: one restore, one engine run per backup.
    QHash<QString, qint64> times;
    if (m_history)
        for (const SnapshotMoment& snapshot : m_history->known())
            times.insert(snapshot.id, snapshot.time);
    const QList<RestoreSource> sources = sources_of_ticked(
        *m_shown, get_selected_nodes(snapshot_tree_widget),
        [this](const QString& path) { return source_of(path); },
        [&times](const QString& id) { return times.value(id); });
    // No ticked change leads to a source, so no folder chooser or notice appears.
    if (sources.isEmpty())
        return;
    QStringList paths;
    for (const RestoreSource& source : sources)
        paths += source.paths;
    // Depth-first, as the tree gives ticked paths: a folder before what lies in it.
    std::sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) {
        // compare_paths works on bytes, so the names are compared as UTF-8 and not as Qt's UTF-16
        // strings.
        const QByteArray x = a.toUtf8();
        const QByteArray y = b.toUtf8();
        return compare_paths({x.constData(), size_t(x.size())}, {y.constData(), size_t(y.size())}) < 0;
    });
    // Takes the last source as the newest, which relies on sources_of_ticked ordering them by the
    // times passed in. Its time goes with the whole request.
    const QString newest = sources.last().snapshot_id;
    QString newest_time;
    if (m_history)
        for (const SnapshotMoment& snapshot : m_history->known())
            if (snapshot.id == newest)
                newest_time = snapshot.time_text;
    // The list of sources is passed only for two backups or more. Ticks that all come from one
    // backup become an ordinary restore with that backup's id.
    start_restore(paths, sources.size() > 1 ? sources : QList<RestoreSource>{}, newest, newest_time,
                  chosen_size(*m_shown, restore_filter_paths(paths)));
}

void RestoreDialog::show_row_menu(QAbstractItemView* view, OpenableRows* rows, const QPoint& at)
{
    // A click below the last row gives an invalid index, whose path is empty, so no menu opens
    // there.
    const QModelIndex index = view->indexAt(at);
    const QString path = rows->row_path(index);
    if (path.isEmpty() || !view->isEnabled())
        return;
    // The menu runs its own event loop, during which the rows can change. The actions therefore
    // capture the path and not the index.
    QMenu menu(this);
    if (rows->row_is_folder(index))
        menu.addAction(tr_restore(QStringLiteral("Restore")), this, [this, path] {
            // The folder with everything in it, as a tick on it alone would restore it.
            restore_paths({path});
        });
    else
        menu.addAction(tr_restore(QStringLiteral("Open")), this, [this, path] { open_file(path); });
    if (!rows->row_is_folder(index) && m_history)
        menu.addAction(tr_restore(QStringLiteral("Versions...")), this,
                       [this, path] { show_versions(path); });
    // The position is in the viewport's coordinates, which leave out the header and the frame, so
    // it is mapped from there.
    menu.exec(view->viewport()->mapToGlobal(at));
}

// Opens a file of the current view through a temporary copy. A second request is ignored while the
// opener is busy, as are folders, unknown paths and paths without a backup.
void RestoreDialog::open_file(const QString& path)
{
    const SharedSnapshotIndex shown = m_shown ? m_shown : m_index;
    if (!shown || m_opener->busy())
        return;
    // The index looks paths up as UTF-8 and gives a negative node when there is none.
    const int node = shown->find(path.toUtf8().toStdString());
    const QString snapshot_id = source_of(path);
    if (node < 0 || shown->is_folder(node) || snapshot_id.isEmpty())
        return;
    open_from(snapshot_id, path, qint64(shown->file_size(node)), shown->name(node));
}

void RestoreDialog::open_from(const QString& snapshot_id, const QString& path, qint64 size,
                              const QString& name)
{
    m_opener->open(snapshot_id, path, size, name);
}

// Restores from the backup selected in the chooser. The size is counted over the filtered paths,
// so that a file below a chosen folder is not counted twice.
void RestoreDialog::restore_paths(const QStringList& paths)
{
    start_restore(paths, {}, snapshots_combo_box->currentData().toString(),
                  snapshots_combo_box->currentData(BACKUP_TIME_ROLE).toString(),
                  m_index ? chosen_size(*m_index, restore_filter_paths(paths)) : ChosenSize{});
}

// The common end of every restore: settles the destination, fills the request and starts the run.
// m_run signals ended when it is over, and reset_gui_state then enables the form.
void RestoreDialog::start_restore(const QStringList& paths, const QList<RestoreSource>& sources,
                                  const QString& snapshot_id, const QString& snapshot_time, ChosenSize size)
{
    get_logger().info("Inside restore");
    RestoreDestination destination;
    if (original_place_radio->isChecked() && m_original_possible) {
        destination.place = RestorePlace::Original;
    } else {
        const QString target = choose_existing_folder();
        // Cancelling the folder chooser leaves the window as it was, because nothing has been
        // disabled or started yet.
        if (target.isEmpty())
            return;
        // The placement rules split paths at '/', so the native separators of Windows are
        // converted here.
        destination.folder = QDir::fromNativeSeparators(target);
        destination.keep_full_path = full_path_check->isChecked();
    }
    RestoreRequest request;
    request.computer_id = m_computer_id;
    request.snapshot_id = snapshot_id;
    request.snapshot_time = snapshot_time;
    request.paths = paths;
    request.destination = destination;
    request.size = size;
    request.sources = sources;
    restoring_gui_state();
    m_run->start(request);
}

void RestoreDialog::loading_backups_gui_state()
{
    set_elements_enabled(false);
    loading_backup_dialog->show();
    setWindowTitle(tr_restore(QStringLiteral("Loading File Tree. Please Wait...")));
}

void RestoreDialog::restoring_gui_state()
{
    set_elements_enabled(false);
    restoring_dialog->show();
    setWindowTitle(tr_restore(QStringLiteral("Restoring. Please Wait...")));
}

// Ends both the loading and the restoring state. In a minimized window the notices are left alone,
// and changeEvent hides them when the window state changes.
void RestoreDialog::reset_gui_state()
{
    setWindowTitle(tr_restore(QStringLiteral("Restore Files - Stowvane")));
    if (windowState() != Qt::WindowMinimized)
        reset_loading_dialogs();
    set_elements_enabled(true);
}

void RestoreDialog::reset_loading_dialogs()
{
    restoring_dialog->hide();
    loading_backup_dialog->hide();
    // A new loading notice is built for the next load, since its wording depends on whether the
    // cache exists by then.
    reset_loading_backup_dialog();
}

// The long first-time text appears only when the cache is switched on but not there yet. A setting
// that cannot be read as yes or no counts as on.
void RestoreDialog::reset_loading_backup_dialog()
{
    const bool use_cache = parse_ini_bool(config().value(QStringLiteral("general"),
                                                         QStringLiteral("use_cache"), QStringLiteral("True")))
                               .value_or(true);
    if (!restic_cache_ready() && use_cache)
        loading_backup_dialog = new LoadingDialog(
            this, tr_restore(QStringLiteral("Retrieving Backups. Please Wait...")),
            tr_restore(QStringLiteral(
                "We're retrieving your backups for the first time on this computer. Depending on your "
                "backup size and internet speed, this may take up to an hour. Thanks for your patience "
                ":-)")));
    else
        loading_backup_dialog =
            new LoadingDialog(this, tr_restore(QStringLiteral("Loading File Tree. Please Wait...")));
}

// Switches the whole form, but three controls also keep a condition of their own: versions need a
// history, the original place must be possible, and the full path needs the folder choice.
void RestoreDialog::set_elements_enabled(bool enabled)
{
    snapshots_combo_box->setEnabled(enabled);
    view_combo_box->setEnabled(enabled);
    versions_button->setEnabled(enabled && m_history != nullptr);
    search_field->setEnabled(enabled);
    snapshot_tree_widget->setEnabled(enabled);
    search_results_view->setEnabled(enabled);
    restore_button->setEnabled(enabled);
    original_place_radio->setEnabled(enabled && m_original_possible);
    folder_radio->setEnabled(enabled);
    full_path_check->setEnabled(enabled && folder_radio->isChecked());
}

void RestoreDialog::changeEvent(QEvent* event)
{
    // An enabled restore button means that no work is under way, so notices left over from the
    // minimized time can go. During work they stay.
    if (event->type() == QEvent::WindowStateChange && restore_button->isEnabled())
        reset_loading_dialogs();
    QDialog::changeEvent(event);
}

// Reached from the Close button, Escape and the run's request to cancel. It asks only while a
// restore is running, with No as the default, so a stray Return does not stop it.
void RestoreDialog::reject()
{
    if (m_run->running()) {
        const auto answer = MessageBox::warning(
            this, tr_restore(QStringLiteral("Stop the restore?")),
            tr_restore(QStringLiteral("A restore is running. Stop it and close this window?")),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
    // What still runs is abandoned now: its engine child ends and nothing reaches this dialog.
    release(snapshots_thread);
    release(snapshot_thread);
    m_run->abandon();
    m_opener->abandon();
    release(history_thread);
    // The released threads delete themselves when they finish. Clearing the pointers keeps the
    // destructor from touching them again.
    history_thread = nullptr;
    snapshots_thread = nullptr;
    snapshot_thread = nullptr;
    restoring_dialog->hide();
    loading_backup_dialog->hide();
    QDialog::reject();
}

// Swallows Return and Enter in the search field, because a QDialog would pass them on to its
// default button. The search needs neither, as it follows each change of the text.
bool RestoreDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == search_field && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter)
            return true;
    }
    return QDialog::eventFilter(watched, event);
}
