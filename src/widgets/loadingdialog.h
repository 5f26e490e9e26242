#pragma once

#include "ui_loadingdialog.h"

#include <QDialog>
#include <optional>

class QPushButton;

// A "please wait" sheet with a busy bar, shown (not run) by a dialog while its worker runs.
class LoadingDialog : public QDialog, private Ui_LoadingDialog
{
    Q_OBJECT
public:
    explicit LoadingDialog(QWidget* parent, const QString& title = {},
                           const std::optional<QString>& message = std::nullopt);
    void retranslateUi(QDialog* dialog);
    QString message() const;
    // A button that asks to cancel what the notice waits for. Escape then asks the same, and the
    // notice stays until its owner hides it.
    void offer_cancel(const QString& text);

signals:
    void cancel_requested();

protected:
    void reject() override;

private:
    QPushButton* m_cancel = nullptr;
};
