#pragma once

#include "ui_backupstarteddialog.h"

#include <QDialog>

// The notice that the very first backup has started.
class BackupStartedDialog : public QDialog, private Ui_BackupStartedDialog
{
    Q_OBJECT
public:
    explicit BackupStartedDialog(QWidget* parent = nullptr);
    void retranslateUi(QDialog* dialog);
};
