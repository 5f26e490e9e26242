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

    QString username;
    QString password;
    QVariant computer_id;

private:
    void confirm();
};
