/*
 * Shows the stored configuration in widgets and writes it back when the user saves.
 * populate_settings turns the configuration into shown values through read_settings, and accept
 * collects the widgets into a SettingsValues and stores it in one update of the configuration,
 * with the language switch in the middle of it. Two things are remembered from reading for use in
 * saving: the conditions as read, to tell whether they changed, and the day counts of the two
 * checks, which a tick box alone cannot hold. Texts are set apart from values in retranslateUi, so
 * the stored words must live in item data and not in what the boxes display. Slow calls to the
 * service run in the background, while the restore flow runs as a chain of modal dialogs on top of
 * this one.
 */
#include "settingsdialog.h"

#include "account/api.h"
#include "account/keyring.h"
#include "backup/verification.h"
#include "foundation/assets.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/settings.h"
#include "foundation/translator.h"
#include "foundation/workers.h"
#include "restore/restoredialog.h"
#include "settings/conditionspage.h"
#include "settings/settingsvalues.h"
#include "widgets/choosecomputerdialog.h"
#include "widgets/languagebox.h"
#include "widgets/logindialog.h"
#include "widgets/messagebox.h"

#include <QCoreApplication>
#include <QEvent>
#include <QIcon>

#include <atomic>

namespace {
QString tr_settings(const QString& text)
{
    return translate(QStringLiteral("SettingsDialog"), text);
}

// Gives the texts in row order, which is also the order in which accept stores them.
QStringList entries(const QListWidget* list)
{
    QStringList texts;
    for (int row = 0; row < list->count(); ++row)
        texts.append(list->item(row)->text());
    return texts;
}

// Clears first, so that filling a list a second time replaces its rows instead of doubling them.
void fill(QListWidget* list, const QStringList& texts)
{
    list->clear();
    list->addItems(texts);
}
} // namespace

// The order matters here: the extra widgets and the item data come first, then the texts, then the
// values, and the signals last. The dialog has no parent, so it is a window of its own, and
// main_window is only kept for the language event.
SettingsDialog::SettingsDialog(QWidget* main_window, Os os) : QDialog(nullptr), main_window(main_window)
{
    setupUi(this);
    // Made by hand after setupUi because it copies its style and minimum size from save_button,
    // which must exist by then. Its text comes later, from retranslateUi.
    cancel_button = new QPushButton(this);
    cancel_button->setObjectName(QStringLiteral("cancel_button"));
    cancel_button->setStyleSheet(save_button->styleSheet());
    cancel_button->setMinimumSize(save_button->minimumSize());
    button_row->insertWidget(button_row->indexOf(save_button) + 1, cancel_button);
    setTabOrder(save_button, cancel_button);
    // The boxes keep the stored values as item data and show words.
    for (int index = 0; index < backup_schedule_combo_box->count(); ++index)
        backup_schedule_combo_box->setItemData(index, backup_schedule_combo_box->itemText(index));
    show_language_names(language_combo_box);
    restore_different_computer_label->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                                              Qt::LinksAccessibleByKeyboard);
    // The page goes in front of tab_5 with an empty title, which retranslateUi fills in. It has to
    // exist before populate_settings, which uses it without a null check.
    m_conditions_page = new ConditionsPage(tabWidget);
    tabWidget->insertTab(tabWidget->indexOf(tab_5), m_conditions_page, QString());
    // Relies on the item data set above: it finds the schedule rows by their stored word. Called
    // earlier, findData would return -1 and the rows would keep their old text.
    retranslateUi(this);
    setWindowIcon(QIcon(LOGO_PATH()));
    populate_settings();

    // Queued: a button's action (also through the accessibility bus) returns before a chooser or a
    // box runs its own loop.
    connect(inclusions_add_button, &QPushButton::pressed, this, &SettingsDialog::inclusions_add,
            Qt::QueuedConnection);
    // Connected directly, unlike the add buttons: removing a row opens no box and so runs no loop
    // of its own.
    connect(inclusions_remove_button, &QPushButton::pressed, this, &SettingsDialog::inclusions_remove);
    connect(exclusions_add_button, &QPushButton::pressed, this, &SettingsDialog::exclusions_add,
            Qt::QueuedConnection);
    connect(exclusions_remove_button, &QPushButton::pressed, this, &SettingsDialog::exclusions_remove);
    // Connected after populate_settings has run, so the ticks set there do not reach the slot;
    // populate_settings calls it itself.
    connect(storage_check_checkbox, &QCheckBox::toggled, this, &SettingsDialog::show_storage_check_use);
    connect(restore_different_computer_label, &QLabel::linkActivated, this,
            &SettingsDialog::restore_different_computer, Qt::QueuedConnection);
    save_button->setDefault(true);
    connect(save_button, &QPushButton::pressed, this, &SettingsDialog::accept, Qt::QueuedConnection);
    connect(cancel_button, &QPushButton::pressed, this, &SettingsDialog::reject, Qt::QueuedConnection);

    // Shown once the service says there is another computer; the dialog does not wait for it.
    restore_different_computer_label->hide();
    // Both an empty result and a list with a single computer leave the link hidden, as there is
    // nothing else to restore from. With two or more it appears, possibly while the user is
    // already editing.
    run_in_background(
        this, [] { return get_computers(); },
        [this](const std::optional<QList<Computer>>& computers) {
            if (computers && computers->size() > 1)
                restore_different_computer_label->show();
            m_computers_known = true;
        });
    // The box is only hidden, not left out: populate_settings still fills it and accept still
    // saves its value.
    if (os == Os::Windows) {
        backup_connected_file_systems_label->hide();
        backup_connected_file_systems_combo_box->hide();
    }
    get_logger().info("Settings dialog displayed.");
}

// Can run again at any time, since it looks up tabs by widget and schedule rows by data, never by
// the text shown at the moment. It changes texts and descriptions, not the values the user has
// entered.
void SettingsDialog::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(tr_settings(QStringLiteral("Stowvane Settings")));
    tabWidget->setTabText(tabWidget->indexOf(tab), tr_settings(QStringLiteral("General")));
    tabWidget->setTabText(tabWidget->indexOf(tab_2), tr_settings(QStringLiteral("Inclusions")));
    tabWidget->setTabText(tabWidget->indexOf(tab_3), tr_settings(QStringLiteral("Exclusions")));
    tabWidget->setTabText(tabWidget->indexOf(tab_4), tr_settings(QStringLiteral("Advanced")));
    tabWidget->setTabText(tabWidget->indexOf(tab_5), tr_settings(QStringLiteral("Verification")));
    if (m_conditions_page) {
        tabWidget->setTabText(tabWidget->indexOf(m_conditions_page), tr_settings(QStringLiteral("Laptop")));
        m_conditions_page->translate_texts();
    }
    label->setText(tr_settings(QStringLiteral("Computer Name")));
    label_2->setText(tr_settings(QStringLiteral("Backup Schedule")));
    label_5->setText(tr_settings(QStringLiteral("Language")));
    inclusions_add_button->setText(tr_settings(QStringLiteral("Add Folder")));
    inclusions_remove_button->setText(tr_settings(QStringLiteral("Remove")));
    exclusions_add_button->setText(tr_settings(QStringLiteral("Add")));
    exclusions_remove_button->setText(tr_settings(QStringLiteral("Remove")));
    label_4->setText(tr_settings(QStringLiteral("Max Upload KiB/s (0 = Unlimited)")));
    backup_connected_file_systems_label->setText(
        tr_settings(QStringLiteral("Backup Connected File Systems")));
    label_3->setText(tr_settings(QStringLiteral("Number of Backup Threads")));
    use_cache_checkbox->setText(
        tr_settings(QStringLiteral("Use cache to speed up backups and restores (recommended).")));
    label_6->setText(tr_settings(QStringLiteral("Cache time to live, days")));
    prepare_restore_index_checkbox->setText(
        tr_settings(QStringLiteral("Prepare restore index after each backup")));
    notifications_checkbox->setText(tr_settings(QStringLiteral("Notifications")));
    overdue_days_label->setText(
        tr_settings(QStringLiteral("Notify when there has been no backup for this many days (0 = never)")));
    restore_check_checkbox->setText(tr_settings(QStringLiteral("Daily restore check")));
    restore_check_label->setText(tr_settings(QStringLiteral(
        "A few files are read back from the backup and compared with the files on this computer.")));
    // Taken from the label just translated, so this must stay after the label's setText.
    restore_check_checkbox->setAccessibleDescription(restore_check_label->text());
    storage_check_checkbox->setText(tr_settings(QStringLiteral("Weekly storage check")));
    show_storage_check_use();
    // The address is only the link's anchor: activating it starts the restore flow instead.
    restore_different_computer_label->setText(
        QStringLiteral(
            "<a href=\"%1\"><span style=\"text-decoration: underline; color:#ffffff;\">%2</span></a>")
            .arg(BASE_URL().toHtmlEscaped(),
                 tr_settings(QStringLiteral("Restore Different Computer")).toHtmlEscaped()));
    save_button->setText(tr_settings(QStringLiteral("Save")));
    cancel_button->setText(tr_settings(QStringLiteral("Cancel")));
    // What Automatic means, in the box; the stored value stays the word itself.
    backup_schedule_combo_box->setItemText(backup_schedule_combo_box->findData(QStringLiteral("Automatic")),
                                           tr_settings(QStringLiteral("Automatic (every hour)")));
    backup_schedule_combo_box->setItemText(backup_schedule_combo_box->findData(QStringLiteral("Manual")),
                                           tr_settings(QStringLiteral("Manual")));
    // Captions name their fields for screen readers.
    const QList<std::pair<QLabel*, QWidget*>> captions{
        {label, computer_name_line_edit},
        {label_2, backup_schedule_combo_box},
        {label_5, language_combo_box},
        {label_4, max_upload_kibs_spin_box},
        {backup_connected_file_systems_label, backup_connected_file_systems_combo_box},
        {label_3, number_of_backup_threads_spin_box},
        {label_6, cache_ttl_spin_box},
        {overdue_days_label, overdue_days_spin_box}};
    // Uses the captions' current texts, so it has to come after all of them are set; otherwise
    // screen readers would announce names in the former language.
    for (const auto& [caption, field] : captions) {
        caption->setBuddy(field);
        field->setAccessibleName(caption->text());
    }
    inclusions_list_widget->setAccessibleName(tr_settings(QStringLiteral("Inclusions")));
    exclusions_list_widget->setAccessibleName(tr_settings(QStringLiteral("Exclusions")));
}

// Overwrites whatever the widgets hold with the stored values, so edits not yet saved are lost
// when it is called. Numbers that could not be read are logged and shown as their fallback.
void SettingsDialog::populate_settings()
{
    QStringList notes;
    const SettingsValues values = read_settings(config().document(), &notes);
    for (const QString& note : notes)
        get_logger().info(note);
    computer_name_line_edit->setText(values.computer_name);
    // Looks for the stored word in the item data, because the text may be translated.
    // read_settings returns only words from SCHEDULE_ITEMS, so an unknown stored word arrives here
    // as "Automatic".
    backup_schedule_combo_box->setCurrentIndex(backup_schedule_combo_box->findData(values.backup_schedule));
    choose_language(language_combo_box, values.language);
    // The cast loses nothing: read_settings clamps the value to at most 2147483647, the largest
    // int.
    max_upload_kibs_spin_box->setValue(int(values.max_upload_kibs));
    backup_connected_file_systems_combo_box->setCurrentText(values.backup_connected_file_systems);
    number_of_backup_threads_spin_box->setValue(values.num_backup_threads);
    use_cache_checkbox->setChecked(values.use_cache);
    cache_ttl_spin_box->setValue(values.cache_ttl_in_days);
    prepare_restore_index_checkbox->setChecked(values.prepare_restore_index);
    notifications_checkbox->setChecked(values.notifications);
    overdue_days_spin_box->setValue(values.overdue_notice_days);
    // Kept because the boxes below only show on or off. A stored count of 14 days appears as a
    // plain tick, and accept needs the 14 back.
    m_check_days = {values.restore_check_days, values.storage_check_days};
    restore_check_checkbox->setChecked(values.restore_check_days > 0);
    storage_check_checkbox->setChecked(values.storage_check_days > 0);
    // Called directly because setChecked emits toggled only when the state changes, and in the
    // constructor the signal is not connected yet.
    show_storage_check_use();
    QStringList condition_notes;
    // Kept as read, to be compared in accept with what the page then holds.
    m_conditions_read = read_condition_settings(config().document(), &condition_notes);
    m_conditions_page->show_settings(m_conditions_read);
    for (const QString& note : condition_notes)
        get_logger().info(note);
    fill(inclusions_list_widget, values.inclusions);
    fill(exclusions_list_widget, values.exclusions);
}

// The single way for the user to put a row into either list, so both lists keep the rules of
// check_new_entry. An entry refused for its characters is explained in a box; an empty or repeated
// one is dropped silently, as nothing is lost.
void SettingsDialog::add_entry(QListWidget* list, const QString& entry)
{
    switch (check_new_entry(entries(list), entry)) {
    case EntryCheck::Add:
        list->addItem(entry);
        break;
    case EntryCheck::HasComma:
        MessageBox::warning(
            this, tr_settings(QStringLiteral("Stowvane Settings")),
            tr_settings(QStringLiteral("Paths that contain a comma cannot be included or excluded.")));
        break;
    case EntryCheck::HasLineBreak:
        MessageBox::warning(
            this, tr_settings(QStringLiteral("Stowvane Settings")),
            tr_settings(QStringLiteral("Paths that contain a line break cannot be included or excluded.")));
        break;
    case EntryCheck::Empty:
    case EntryCheck::Duplicate:
        break;
    }
}

void SettingsDialog::remove_current(QListWidget* list)
{
    // currentItem is null when no row is current, and then nothing happens. takeItem only detaches
    // the item from the list and hands over its ownership, so it must be deleted here.
    if (QListWidgetItem* item = list->currentItem())
        delete list->takeItem(list->row(item));
}

void SettingsDialog::inclusions_add()
{
    // An empty path is filtered out by add_entry, so it needs no check here.
    add_entry(inclusions_list_widget, choose_existing_folder());
}

void SettingsDialog::inclusions_remove()
{
    remove_current(inclusions_list_widget);
}

void SettingsDialog::exclusions_add()
{
    // No value means the question was not answered, and the list stays as it is. An answer that is
    // empty is dropped by add_entry.
    const std::optional<QString> text =
        ask_text(this, QStringLiteral("Add exclusion"), QStringLiteral("Path or pattern"));
    if (text)
        add_entry(exclusions_list_widget, *text);
}

void SettingsDialog::exclusions_remove()
{
    remove_current(exclusions_list_widget);
}

// Checks, collects, saves, and closes the dialog only at the very end. Both early returns leave it
// open with the user's entries still in the widgets.
void SettingsDialog::accept()
{
    // Checked before anything is written, so a mistake on this page holds back the whole save. The
    // page is brought to the front first, so the user sees the values the message is about.
    if (const QString problem = m_conditions_page->problem(); !problem.isEmpty()) {
        tabWidget->setCurrentWidget(m_conditions_page);
        MessageBox::warning(this, tr_settings(QStringLiteral("Stowvane Settings")), problem);
        return;
    }
    const ConditionSettings conditions = m_conditions_page->settings();
    SettingsValues values;
    values.computer_name = computer_name_line_edit->text().trimmed();
    // The item data, not the translated text, since read_settings accepts only the stored words.
    values.backup_schedule = backup_schedule_combo_box->currentData().toString();
    values.language = chosen_language(language_combo_box);
    values.max_upload_kibs = max_upload_kibs_spin_box->value();
    values.backup_connected_file_systems = backup_connected_file_systems_combo_box->currentText();
    values.num_backup_threads = number_of_backup_threads_spin_box->value();
    values.use_cache = use_cache_checkbox->isChecked();
    values.cache_ttl_in_days = cache_ttl_spin_box->value();
    values.prepare_restore_index = prepare_restore_index_checkbox->isChecked();
    values.notifications = notifications_checkbox->isChecked();
    values.overdue_notice_days = overdue_days_spin_box->value();
    // A box ticked again keeps a day count set by hand in the file.
    values.restore_check_days =
        restore_check_checkbox->isChecked() ? (m_check_days.first > 0 ? m_check_days.first : 1) : 0;
    // The same rule with a week as the default: 14 read and still ticked saves 14, while 0 read
    // and then ticked saves 7.
    values.storage_check_days =
        storage_check_checkbox->isChecked() ? (m_check_days.second > 0 ? m_check_days.second : 7) : 0;
    values.inclusions = entries(inclusions_list_widget);
    values.exclusions = entries(exclusions_list_widget);

    // One change and one save under the configuration's lock, so the status tick cannot reload the
    // file in between; the language switch reads the new value from the document being changed.
    const auto speak_the_configured_language = [this] {
        update_locale();
        if (main_window) {
            QEvent language_change(QEvent::LanguageChange);
            QCoreApplication::sendEvent(main_window, &language_change);
        }
    };
    // The general values, language among them, must be in the document before the switch, or the
    // old language would be loaded again. The remaining values do not affect it and follow
    // afterwards.
    const Status saved = config().update_or_keep([&](IniDocument& document) {
        write_general_settings(document, values);
        speak_the_configured_language();
        write_other_settings(document, values);
        // Written only when changed: an unchanged save leaves the file as it was.
        if (conditions != m_conditions_read)
            write_condition_settings(document, conditions);
    });
    if (!saved) {
        // Nothing was changed: the language goes back too, and the dialog stays open.
        speak_the_configured_language();
        get_logger().error(QStringLiteral("Settings could not be saved: %1").arg(saved.error()));
        MessageBox::warning(this, tr_settings(QStringLiteral("Stowvane Settings")),
                            tr_settings(QStringLiteral("Your settings could not be saved. Make sure the "
                                                       "Stowvane data folder can be written, then try "
                                                       "again.")));
        return;
    }
    // Reached only after a successful save, and on each one, whether or not the name was changed.
    update_computer_name_online(values.computer_name);
    get_logger().info("Settings saved.");
    QDialog::accept();
}

namespace {
// One count for the whole process, not per dialog, because an update can outlive the dialog that
// started it. Atomic because it is raised on the caller's thread and lowered on the workers.
std::atomic<int> g_name_updates{0};
} // namespace

int SettingsDialog::name_updates_running()
{
    return g_name_updates.load();
}

// The account values are read here, before the thread starts, and copied into it together with the
// name. The worker does not touch the dialog, which may be gone by then.
void SettingsDialog::update_computer_name_online(const QString& computer_name)
{
    const QString username = config().value(QStringLiteral("meta"), QStringLiteral("username"));
    const QString computer_id = config().value(QStringLiteral("meta"), QStringLiteral("computer_id"));
    // The dialog closes at once; the service learns the name in the background.
    ++g_name_updates;
    QThread* worker = QThread::create([username, computer_id, computer_name] {
        // Read inside the worker, so that a slow keyring does not hold up the closing dialog.
        const Result<std::optional<QString>> password = get_password_from_keyring();
        update_computer(username, password ? password->value_or(QString()) : QString(), computer_id,
                        {{QStringLiteral("name"), computer_name}});
        --g_name_updates;
    });
    worker->start();
    delete_when_finished(worker);
}

// Each step needs the one before: the password is confirmed, then read from the keyring, then used
// to list the computers, and the chosen one opens the restore. Leaving any step early returns to
// the settings, which stay open.
void SettingsDialog::restore_different_computer()
{
    get_logger().info("Entered restore_different_computer");
    const QString username = config().value(QStringLiteral("meta"), QStringLiteral("username"));
    if (verify_password(username, this) != QDialog::Accepted)
        return;
    const Result<std::optional<QString>> password = get_password_from_keyring();
    // This is the case where the keyring itself failed. A keyring that answers without a stored
    // password goes on with an empty text.
    if (!password) {
        MessageBox::warning(this, tr_settings(QStringLiteral("Stowvane Settings")),
                            tr_settings(QStringLiteral("The system keyring is not available.")));
        return;
    }
    const QString stored_password = password->value_or(QString());
    ChooseComputerDialog choice(username, stored_password,
                                QStringLiteral("Choose the computer you want to restore from."), this);
    if (choice.exec() != QDialog::Accepted)
        return;
    RestoreDialog restore(username, stored_password, choice.computer_id.toString(), this);
    restore.exec();
}

// What the storage check reads, beside its box: "about 1/12 of your backup per week".
void SettingsDialog::show_storage_check_use()
{
    // Starts from the saved configuration, so other verification values count as stored, and then
    // replaces the day count to match the box, which may not be saved yet.
    VerificationSettings settings = read_verification_settings(config().document());
    // Must agree with the 7 in accept, so that the text describes what Save would store. A stored
    // 14 stays 14 here, and a stored 0 becomes 7.
    if (storage_check_checkbox->isChecked() && settings.storage_check_days <= 0)
        settings.storage_check_days = 7;
    if (!storage_check_checkbox->isChecked())
        settings.storage_check_days = 0;
    const QString use = storage_check_data_use(settings);
    storage_check_use_label->setText(use);
    // An empty text hides the label, and it clears the description for screen readers as well.
    storage_check_use_label->setVisible(!use.isEmpty());
    storage_check_checkbox->setAccessibleDescription(use);
}
