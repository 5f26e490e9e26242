#pragma once

#include "ui_welcomedialog.h"

#include <QDialog>

#include <functional>

class InitializeThread;
struct InitializeOptions;

// The second step of the first run: greets the user, offers a restore, and runs the first-run
// set-up on "Start Backing Up".
class WelcomeDialog : public QDialog, private Ui_WelcomeDialog
{
    Q_OBJECT
public:
    WelcomeDialog(QString username, QString password, QWidget* parent = nullptr);
    ~WelcomeDialog() override;
    void retranslateUi(QDialog* dialog);

    void set_initialize_options(const InitializeOptions& options);
    void start_initialization();
    bool restore_link_visible() const;
    // Whether the service has said if the account has computers to restore from.
    bool computers_known() const { return m_computers_known; }

    QString username;
    QString password;

    // While the set-up runs, the title bar's close and Escape are ignored, as the disabled buttons are.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool initializing() const;
    void initialization_failed(const QString& message);
    void open_restore();

    InitializeThread* m_thread = nullptr;
    QMetaObject::Connection m_accept_connection;
    bool m_failed = false;
    bool m_computers_known = false;
};
