#pragma once

#include "ui_requestfulldiskdialog.h"

#include <QDialog>

// macOS: asks for Full Disk Access before anything else. Accepted ("Skip") lets start-up go on.
class RequestFullDiskDialog : public QDialog, private Ui_RequestFullDiskDialog
{
    Q_OBJECT
public:
    explicit RequestFullDiskDialog(QWidget* parent = nullptr);
    void retranslateUi(QDialog* dialog);
    void open_system_preferences();
};
