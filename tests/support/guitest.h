#pragma once

// Helpers of the GUI tests: screenshots on request, and answering modal dialogs.

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QPushButton>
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

// Runs `act` once a modal dialog of class T is the active one, e.g. the next step of nested dialogs
// that opens only after the current one has finished its work.
template <typename T>
void when_opens(std::function<void(T*)> act, int attempts = 2400)
{
    QTimer::singleShot(25, [act, attempts] {
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            act(dialog);
            return;
        }
        if (attempts > 0)
            when_opens<T>(act, attempts - 1);
    });
}

template <typename T>
T* child(QWidget* parent, const char* name)
{
    return parent->findChild<T*>(QString::fromLatin1(name));
}

// Buttons of the client act on `pressed`, mostly through a queued call (so that a press through the
// accessibility bus returns before a dialog opens); the press is handled before this returns.
inline void press(QAbstractButton* button)
{
    emit button->pressed();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

// Chooses the item of a box by the value it stores (its item data), not by the words it shows.
inline void choose(QComboBox* box, const QString& value)
{
    const int index = box->findData(value);
    Q_ASSERT(index >= 0);
    box->setCurrentIndex(index);
}
