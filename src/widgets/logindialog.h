#pragma once

#include "ui_logindialog.h"

#include "account/api.h"
#include "foundation/result.h"

#include <QDialog>
#include <QThread>

#include <optional>

class LoadingDialog;

// The sign-in worker: signs in, stores the token, and on re-authentication the user and password.
class LoginThread : public QThread
{
    Q_OBJECT
public:
    LoginThread(QString username, QString password, bool reauth, QObject* parent = nullptr);
    // While the service cannot be reached (never when it refuses), the password is checked against
    // the one in the system keyring instead.
    void set_keyring_fallback(bool fallback) { m_keyring_fallback = fallback; }
    // Why a sign-in failed when it was not the password (the service or the keyring); empty otherwise.
    // Read after `finished`.
    QString failure() const { return m_failure; }

signals:
    void finished(bool success);

protected:
    void run() override;

private:
    QString m_username;
    QString m_password;
    bool m_reauth;
    bool m_keyring_fallback = false;
    QString m_failure;
};

struct LoginDialogOptions
{
    bool reauth = false;
    // Only to check the password: see LoginThread::set_keyring_fallback.
    bool keyring_fallback = false;
    bool show_register_button = true;
    std::optional<QString> title;
    std::optional<QString> heading;
    std::optional<QString> sign_in_button_text;
    std::optional<QString> username;
};

// Sign-in in its three uses: the first run, verify_password and reauth_user.
class LoginDialog : public QDialog, private Ui_LoginDialog
{
    Q_OBJECT
public:
    using Options = LoginDialogOptions;
    explicit LoginDialog(const Options& options = {}, QWidget* parent = nullptr);
    ~LoginDialog() override;

    void retranslateUi(QDialog* dialog);

    QString username;
    QString password;

private:
    void sign_in();
    void on_finished(bool success);
    void language_changed(int index);
    void done(int result) override;

    Options m_options;
    QString m_title;
    LoadingDialog* m_loading = nullptr;
    LoginThread* m_thread = nullptr;
    bool m_result_pending = false;
};

// Whether a failed sign-in means a wrong user name or password: the service answered with a 4xx
// status. No reply, a time-out, a refused redirect or a 5xx leave the password unchecked.
bool password_refused(const ServiceFailure& why);

void update_auth_token(const QString& token);
// Stores the password, then switches the configuration to the user; nothing changes on failure.
Status update_login_and_password(const QString& username, const QString& password);

// The password check before a restore: the user name is fixed, the focus in the password field.
// `keyring_fallback`: while the service cannot be reached, the password in the keyring checks it.
int verify_password(const QString& username, QWidget* parent = nullptr, bool keyring_fallback = false);
// Sign-in again after the service refused the stored token; 0 when the user gave up.
int reauth_user(QWidget* parent = nullptr);
