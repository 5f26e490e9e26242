#pragma once

#include "backup/conditions.h"
#include "foundation/os.h"
#include "ui_settingsdialog.h"

#include <QDialog>

#include <utility>

class ConditionsPage;
class QListWidget;

// The settings of this computer's backup. Reads the configuration when it opens and writes it only
// on Save; any other way of closing discards the changes. Also the way to restore files from
// another computer of the account.
class SettingsDialog : public QDialog, private Ui_SettingsDialog
{
    Q_OBJECT
public:
    // Top-level on purpose: `main_window` is not the parent; when Save switches the language, it is
    // sent a LanguageChange event, on which it translates itself and its tray again. It may be null.
    explicit SettingsDialog(QWidget* main_window, Os os = current_os());

    void retranslateUi(QDialog* dialog);
    void populate_settings();
    void inclusions_add();
    void inclusions_remove();
    void exclusions_add();
    void exclusions_remove();
    void accept() override;
    void update_computer_name_online(const QString& computer_name);
    // How many of those updates are still on their way to the service.
    static int name_updates_running();
    // Whether the service has said if the account has another computer.
    bool computers_known() const { return m_computers_known; }
    void restore_different_computer();

    QWidget* main_window;
    QPushButton* cancel_button = nullptr;

private:
    void add_entry(QListWidget* list, const QString& entry);
    static void remove_current(QListWidget* list);
    void show_storage_check_use();
    bool m_computers_known = false;
    ConditionsPage* m_conditions_page = nullptr;
    ConditionSettings m_conditions_read;
    // The restore and storage checks' day counts as read, kept when their boxes stay ticked.
    std::pair<int, int> m_check_days{1, 7};
};
