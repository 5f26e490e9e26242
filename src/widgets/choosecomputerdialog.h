#pragma once

#include "ui_choosecomputerdialog.h"

#include <QDialog>
#include <QVariant>

// Picks another computer of the account.
class ChooseComputerDialog : public QDialog, private Ui_ChooseComputerDialog
{
    Q_OBJECT
public:
    ChooseComputerDialog(QString username, QString password, const QString& heading,
                         QWidget* parent = nullptr);
    void retranslateUi(QDialog* dialog);

    // Whether the list of computers has come (or failed to come).
    bool list_loaded() const { return m_loaded; }

    QString username;
    QString password;
    QVariant computer_id;

signals:
    void loaded();

private:
    void confirm();

    bool m_loaded = false;
};
