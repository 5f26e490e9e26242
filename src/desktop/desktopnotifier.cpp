/*
 * Turns a notice into a desktop notification and reports a click on it. On Linux the path is a
 * chain of asynchronous D-Bus calls: notify asks what the service can do, send builds and posts
 * the message to suit, and sent_as records the id from the reply. An error at either call hands
 * the same notice to the tray instead. Clicks come back as a separate signal and are matched to
 * the recorded ids, whichever of click and reply is handled first.
 */
#include "desktopnotifier.h"

#include "foundation/assets.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/translator.h"

#include <QSystemTrayIcon>
#include <QUrl>

#if defined(Q_OS_LINUX)
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace {
const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");
const int SHOWN_MS = 15000;
} // namespace

DesktopNotification desktop_notification(const Notice& notice, const QStringList& capabilities,
                                         const QString& open_label, const QString& logo_path)
{
    DesktopNotification shown;
    // A failure shows the desktop's own warning sign, as the tray's balloon does; the rest the logo.
    shown.icon =
        notice.warning ? QStringLiteral("dialog-warning") : QUrl::fromLocalFile(logo_path).toString();
    shown.summary = plain_outside_text(notice.title);
    shown.body = plain_outside_text(notice.body, 1000, true);
    // Escaped only after the text was capped, so the cap cannot cut an entity in half: "a < b"
    // goes out as "a &lt; b". A service without markup would show the entity itself, so there the
    // body stays as it is.
    if (capabilities.contains(QStringLiteral("body-markup")))
        shown.body = shown.body.toHtmlEscaped();
    if (capabilities.contains(QStringLiteral("actions")))
        shown.actions = {QStringLiteral("default"), open_label};
    // The urgency hint has to travel as a D-Bus byte, hence the uchar; a plain int would be sent
    // as a 32-bit integer.
    shown.hints = {{QStringLiteral("desktop-entry"), QStringLiteral("stowvane")},
                   {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}};
    return shown;
}

// The click signal is subscribed to once, before any notice can be sent. The main window deletes
// the tray while this child object still exists, which is why the tray is held in a QPointer and
// tested before use.
DesktopNotifier::DesktopNotifier(QSystemTrayIcon* tray, QObject* parent) : QObject(parent), m_tray(tray)
{
#if defined(Q_OS_LINUX)
    // Only the service's own signals: the bus gives the sender, and the name is matched to its owner.
    QDBusConnection::sessionBus().connect(SERVICE, PATH, INTERFACE, QStringLiteral("ActionInvoked"), this,
                                          SLOT(on_action_invoked(uint, QString)));
#endif
}

void DesktopNotifier::notify(const Notice& notice)
{
#if defined(Q_OS_LINUX)
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        show_in_tray(notice, QStringLiteral("there is no session bus"));
        return;
    }
    // Neither call waits: the notice goes to the tray only once the service has not answered.
    auto* asked =
        new QDBusPendingCallWatcher(bus.asyncCall(QDBusMessage::createMethodCall(
                                        SERVICE, PATH, INTERFACE, QStringLiteral("GetCapabilities"))),
                                    this);
    // The notice is captured by value, because the caller's reference may be gone when the reply
    // arrives. With this object as context, the callback is not run after the notifier is
    // destroyed.
    connect(asked, &QDBusPendingCallWatcher::finished, this, [this, notice](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QStringList> capabilities = *call;
        if (capabilities.isError())
            show_in_tray(
                notice,
                QStringLiteral("no notification service answers (%1)").arg(capabilities.error().name()));
        else
            send(notice, capabilities.value());
    });
#else
    show_in_tray(notice);
#endif
}

void DesktopNotifier::send([[maybe_unused]] const Notice& notice,
                           [[maybe_unused]] const QStringList& capabilities)
{
#if defined(Q_OS_LINUX)
    const DesktopNotification shown = desktop_notification(
        notice, capabilities, translate(QStringLiteral("MainWindow"), QStringLiteral("Open Control Panel")),
        LOGO_PATH());
    QDBusMessage message = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("Notify"));
    // Order and types must match the Notify signature: the unsigned 0 replaces no earlier
    // notification, and the last argument is the display time in milliseconds.
    message << QStringLiteral("Stowvane") << uint(0) << shown.icon << shown.summary << shown.body
            << shown.actions << shown.hints << SHOWN_MS;
    auto* sent = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), this);
    connect(sent, &QDBusPendingCallWatcher::finished, this, [this, notice](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<uint> id = *call;
        if (id.isError())
            show_in_tray(notice,
                         QStringLiteral("the notification service refused it (%1)").arg(id.error().name()));
        else
            sent_as(id.value());
    });
#endif
}

// removeAll drops every early click on the id but leads to one signal: if 42 was clicked twice
// before its reply, activated is emitted once.
void DesktopNotifier::sent_as(uint id)
{
    m_sent.insert(id);
    if (m_early_clicks.removeAll(id) > 0)
        emit activated();
}

void DesktopNotifier::on_action_invoked(uint id, const QString& action)
{
    if (action != QLatin1String("default"))
        return;
    // The service announces clicks on other programs' notifications too, so an id counts only once
    // a reply has named it.
    if (m_sent.contains(id)) {
        emit activated();
        return;
    }
    // Kept for the reply that may still come; the service numbers its notices, so the id is ours
    // only if the reply names it.
    constexpr qsizetype kept = 16;
    // Ids of other programs are never claimed by a reply, so the list is bounded: a 17th entry
    // pushes out the oldest and leaves 16.
    m_early_clicks.append(id);
    if (m_early_clicks.size() > kept)
        m_early_clicks.removeFirst();
}

void DesktopNotifier::show_in_tray(const Notice& notice, const QString& why)
{
    if (!why.isEmpty())
        get_logger().info(QStringLiteral("The tray shows the notice: %1.").arg(why));
    if (m_tray)
        m_tray->showMessage(notice.title, notice.body,
                            notice.warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information,
                            SHOWN_MS);
}
