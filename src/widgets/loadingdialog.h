#pragma once

#include "ui_loadingdialog.h"

#include <QDialog>
#include <optional>

// A "please wait" sheet with a busy bar, shown (not run) by a dialog while its worker runs.
class LoadingDialog : public QDialog, private Ui_LoadingDialog
{
    Q_OBJECT
public:
    explicit LoadingDialog(QWidget* parent, const QString& title = {},
                           const std::optional<QString>& message = std::nullopt);
    void retranslateUi(QDialog* dialog);
    QString message() const;
};
