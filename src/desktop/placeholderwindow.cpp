/*
 * Shows the current status text in a bare window and refreshes it from a one-second timer, whose
 * tick also keeps the heartbeat going; closing the window ends the program.
 */
#include "placeholderwindow.h"

#include "desktop/guiutil.h"
#include "foundation/heartbeat.h"
#include "foundation/status.h"
#include "foundation/translator.h"
#include "foundation/util.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>

PlaceholderWindow::PlaceholderWindow(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(translate(QStringLiteral("MainWindow"), QStringLiteral("Stowvane Control Panel")));
    setWindowIcon(QIcon(get_pixmap(LOGO_PATH(), 64, 64)));
    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("current_status_label"));
    label->setAlignment(Qt::AlignCenter);
    setCentralWidget(label);
    resize(420, 240);
    connect(&m_timer, &QTimer::timeout, this, &PlaceholderWindow::tick);
    m_timer.start(1000);
    // The timer first fires after a full second, so this call fills the label and beats at once.
    tick();
}

void PlaceholderWindow::tick()
{
    // Without a status the label is emptied, so an old text doesn't linger.
    if (auto* label = qobject_cast<QLabel*>(centralWidget()))
        label->setText(get_current_status().value_or(QString()));
    heartbeat();
}

void PlaceholderWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    QApplication::quit();
}
