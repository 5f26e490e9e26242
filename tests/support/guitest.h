#pragma once

// Helpers of the GUI tests: screenshots on request, and answering modal dialogs.

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QTimer>
#include <QWidget>

#include <functional>

// Saves the widget as <STOWVANE_SCREENSHOT_DIR>/<name>.png when that variable is set.
inline void snap(QWidget* widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("STOWVANE_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    widget->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Runs `act` on the next modal dialog that opens (polling briefly), e.g. to fill it in and press.
inline void when_dialog_opens(std::function<void(QDialog*)> act, int attempts = 200)
{
    QTimer::singleShot(25, [act, attempts] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            act(dialog);
            return;
        }
        if (attempts > 0)
            when_dialog_opens(act, attempts - 1);
    });
}
