#pragma once

#include "backup/notices.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QVariantMap>

class QSystemTrayIcon;

// What a notification shows, as the freedesktop notification service is asked for it.
struct DesktopNotification
{
    QString icon; // a themed icon's name, or a file's URL
    QString summary;
    QString body;
    QStringList actions; // pairs of key and label; "default" is a click on the notification
    QVariantMap hints;
};
// The notice as it is sent: its texts are plain and capped, and escaped where the service would
// read its body as markup (`capabilities` holds "body-markup").
DesktopNotification desktop_notification(const Notice& notice, const QStringList& capabilities,
                                         const QString& open_label, const QString& logo_path);

// Shows the client's notices on the desktop. On Linux they go to the desktop's notification service
// over D-Bus, which shows them with or without a tray; a click on one opens the control panel. Where
// no notification service answers, and on Windows and macOS, the tray's balloon shows them.
class DesktopNotifier : public QObject
{
    Q_OBJECT
public:
    explicit DesktopNotifier(QSystemTrayIcon* tray, QObject* parent = nullptr);
    void notify(const Notice& notice);

signals:
    // The user clicked one of the client's notifications.
    void activated();

private slots:
    void on_action_invoked(uint id, const QString& action);

private:
    void send(const Notice& notice, const QStringList& capabilities);
    // The service has numbered a notice: a click on it counts from now on, or now if it came first.
    void sent_as(uint id);
    // `why`: what kept the notice from the notification service, for the log.
    void show_in_tray(const Notice& notice, const QString& why = {});

    QPointer<QSystemTrayIcon> m_tray;
    // The ids the service gave the client's notifications: only clicks on these count.
    QSet<uint> m_sent;
    // Clicks on ids not yet known: the service's signal may be handled before its reply to Notify.
    QList<uint> m_early_clicks;
};
