#pragma once

#include <QDialog>

class QPlainTextEdit;

// The files the last backup could not read, one a line, to copy or to read through.
class UnreadableFilesDialog : public QDialog
{
    Q_OBJECT
public:
    explicit UnreadableFilesDialog(const QString& list, QWidget* parent = nullptr);

    QPlainTextEdit* list_view = nullptr;
};
