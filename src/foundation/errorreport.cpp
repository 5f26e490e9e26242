/*
 * Turns exceptions and messages into event envelopes and posts them over HTTP from one background
 * thread. The capture functions fill a report, enqueue stamps it and puts it into a bounded queue,
 * and the thread takes reports out one at a time, builds the envelope and posts it. The queue,
 * address, user and counters live in a single Sender guarded by its mutex, and one wait condition
 * signals both new work and finished work. Nothing is accepted until init has set an address;
 * shutdown ends acceptance until init runs again.
 */
#include "errorreport.h"

#include "constants.h"
#include "http.h"
#include "logger.h"
#include "settings.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QQueue>
#include <QSysInfo>
#include <QThread>
#include <QUuid>
#include <QWaitCondition>

namespace errorreport {
namespace {
constexpr int SEND_TIMEOUT_MS = 10000;

QString rfc3339(const QDateTime& when)
{
    // The conversion to UTC makes the text end in Z: 12:00:00.250 at UTC+2 becomes 10:00:00.250Z.
    return when.toUTC().toString(Qt::ISODateWithMs);
}

class Sender : public QThread
{
public:
    QMutex mutex;
    QWaitCondition changed;
    QQueue<Report> queue;
    std::optional<Dsn> dsn;
    std::optional<User> user;
    // True from the moment a report leaves the queue until its outcome is known. Without it flush
    // would take an empty queue for finished work while the last report is still being posted.
    bool sending = false;
    bool stopping = false;
    int dropped = 0;

protected:
    void run() override
    {
        // The thread ends only when stopping is set and the queue is empty. Taking a report,
        // copying the address and setting sending happen under one lock, so no other thread sees
        // the state in between; the post itself runs unlocked, so callers can go on queueing
        // meanwhile.
        forever
        {
            Report report;
            std::optional<Dsn> target;
            {
                QMutexLocker lock(&mutex);
                while (queue.isEmpty() && !stopping)
                    changed.wait(&mutex);
                if (queue.isEmpty())
                    return;
                report = queue.dequeue();
                target = dsn;
                sending = true;
            }
            bool delivered = false;
            if (target) {
                QNetworkRequest request(target->envelope_url);
                request.setHeader(QNetworkRequest::ContentTypeHeader,
                                  QByteArray("application/x-sentry-envelope"));
                request.setRawHeader(
                    "X-Sentry-Auth",
                    QStringLiteral("Sentry sentry_version=7, sentry_client=stowvane/%1, sentry_key=%2")
                        .arg(CLIENT_VERSION, target->public_key)
                        .toUtf8());
                const HttpResponse response = http_request(
                    "POST", request, build_envelope(report, *target, QDateTime::currentDateTimeUtc()),
                    SEND_TIMEOUT_MS);
                // Only a 2xx answer counts as delivered. There is no second try: after any other
                // outcome the report is gone and counted as dropped.
                delivered = response.connected && response.status >= 200 && response.status < 300;
            }
            QMutexLocker lock(&mutex);
            sending = false;
            if (!delivered)
                ++dropped;
            changed.wakeAll();
        }
    }
};

Sender& sender()
{
    static Sender* const s = new Sender; // never destroyed: reports may arrive while the process ends
    return *s;
}

// The sender needs an application object for its event loops; reports wait until there is one.
void start_if_possible(Sender& s)
{
    // The caller must hold the mutex. A report queued before the application object exists stays
    // in the queue until a later enqueue, set_user or flush gets here again.
    if (!s.isRunning() && !s.stopping && QCoreApplication::instance())
        s.start();
}

void enqueue(Report report)
{
    Sender& s = sender();
    QMutexLocker lock(&s.mutex);
    // With reporting off or stopped, the report is discarded without being counted as dropped.
    if (!s.dsn || s.stopping)
        return;
    // A full queue refuses the newest report and keeps the older ones: with 64 waiting, the 65th
    // is dropped. The one being posted has already left the queue and does not count.
    if (s.queue.size() >= QUEUE_LIMIT) {
        ++s.dropped;
        return;
    }
    report.event_id = QUuid::createUuid().toString(QUuid::Id128);
    // Time and user are fixed here, not at sending, so a report that waits still shows when it
    // arose and who was set then.
    report.timestamp = QDateTime::currentDateTimeUtc();
    report.user = s.user;
    s.queue.enqueue(std::move(report));
    s.changed.wakeAll();
    start_if_possible(s);
}
} // namespace

std::optional<Dsn> parse_dsn(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) ||
        url.host().isEmpty() || url.userName().isEmpty())
        return std::nullopt;
    QString path = url.path();
    // Trailing slashes go first, otherwise the project after the last slash would be empty.
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString project = path.mid(slash + 1);
    if (slash < 0 || project.isEmpty())
        return std::nullopt;
    QUrl envelope;
    envelope.setScheme(url.scheme());
    envelope.setHost(url.host());
    // A missing port is -1 on both sides, which leaves the scheme's default in force.
    envelope.setPort(url.port());
    envelope.setPath(path.left(slash) + QStringLiteral("/api/") + project + QStringLiteral("/envelope/"));
    return Dsn{text.trimmed(), url.userName(), envelope};
}

QByteArray build_envelope(const Report& report, const Dsn& dsn, const QDateTime& sent_at)
{
    QJsonObject event{
        {QStringLiteral("event_id"), report.event_id},
        {QStringLiteral("timestamp"), rfc3339(report.timestamp)},
        {QStringLiteral("platform"), QStringLiteral("native")},
        {QStringLiteral("logger"), QStringLiteral("stowvane")},
        {QStringLiteral("level"), report.level},
        {QStringLiteral("release"), CLIENT_VERSION},
        {QStringLiteral("environment"), QStringLiteral("prod")},
        {QStringLiteral("server_name"), QSysInfo::machineHostName()},
        {QStringLiteral("sdk"), QJsonObject{{QStringLiteral("name"), QStringLiteral("stowvane.native")},
                                            {QStringLiteral("version"), CLIENT_VERSION}}},
        {QStringLiteral("contexts"),
         QJsonObject{{QStringLiteral("os"),
                      QJsonObject{{QStringLiteral("name"), QSysInfo::productType()},
                                  {QStringLiteral("version"), QSysInfo::productVersion()},
                                  {QStringLiteral("kernel_version"), QSysInfo::kernelVersion()}}}}},
    };
    if (report.user) {
        event.insert(QStringLiteral("user"),
                     QJsonObject{{QStringLiteral("username"), report.user->username},
                                 {QStringLiteral("backup_id"), report.user->backup_id}});
    }
    // The kind alone decides between the two forms; a report with an empty kind is sent as a
    // message.
    if (!report.exception_kind.isEmpty()) {
        const QJsonObject frame{{QStringLiteral("filename"), report.file},
                                {QStringLiteral("function"), report.function},
                                {QStringLiteral("lineno"), report.line}};
        const QJsonObject exception{
            {QStringLiteral("type"), report.exception_kind},
            {QStringLiteral("value"), report.exception_text},
            {QStringLiteral("stacktrace"), QJsonObject{{QStringLiteral("frames"), QJsonArray{frame}}}},
        };
        event.insert(QStringLiteral("exception"),
                     QJsonObject{{QStringLiteral("values"), QJsonArray{exception}}});
        event.insert(QStringLiteral("culprit"), report.function);
    } else {
        event.insert(QStringLiteral("message"), QJsonObject{{QStringLiteral("formatted"), report.message}});
    }
    // Serialized before the headers because the item header states its length in bytes. Compact
    // JSON holds no raw line breaks, so the newlines below separate the three parts unambiguously.
    const QByteArray payload = QJsonDocument(event).toJson(QJsonDocument::Compact);
    const QJsonObject header{{QStringLiteral("event_id"), report.event_id},
                             {QStringLiteral("sent_at"), rfc3339(sent_at)},
                             {QStringLiteral("dsn"), dsn.raw}};
    const QJsonObject item{{QStringLiteral("type"), QStringLiteral("event")},
                           {QStringLiteral("content_type"), QStringLiteral("application/json")},
                           {QStringLiteral("length"), payload.size()}};
    return QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n' +
           QJsonDocument(item).toJson(QJsonDocument::Compact) + '\n' + payload + '\n';
}

void init()
{
    Sender& s = sender();
    const QString address = error_dsn();
    std::optional<Dsn> dsn = address.isEmpty() ? std::nullopt : parse_dsn(address);
    QMutexLocker lock(&s.mutex);
    s.dsn = dsn;
    // Lets reports in again after an earlier shutdown.
    s.stopping = false;
    if (!address.isEmpty() && !dsn)
        get_logger().error(QStringLiteral("The error-report address is not valid; reports are off."));
}

void set_user(const User& user)
{
    Sender& s = sender();
    QMutexLocker lock(&s.mutex);
    // Applies to reports queued from now on; those already waiting keep the user they were stamped
    // with.
    s.user = user;
    if (!s.queue.isEmpty())
        start_if_possible(s);
}

void capture_exception(const QString& kind, const QString& text, SourceLocation where)
{
    Report report;
    report.level = QStringLiteral("error");
    report.exception_kind = kind;
    report.exception_text = text;
    report.file = QString::fromUtf8(where.file_name());
    report.function = QString::fromUtf8(where.function_name());
    report.line = int(where.line());
    enqueue(std::move(report));
}

void capture_message(const QString& text, const QString& level)
{
    Report report;
    report.level = level;
    report.message = text;
    enqueue(std::move(report));
}

bool flush(int timeout_ms)
{
    Sender& s = sender();
    // One deadline covers the whole call, so repeated wake-ups do not lengthen the wait.
    QDeadlineTimer deadline(timeout_ms);
    QMutexLocker lock(&s.mutex);
    start_if_possible(s);
    while (!s.queue.isEmpty() || s.sending) {
        // Without a running thread nobody would empty the queue, so the answer is given at once
        // instead of after the timeout.
        if (!s.isRunning() || !s.changed.wait(&s.mutex, deadline))
            return s.queue.isEmpty() && !s.sending;
    }
    return true;
}

void shutdown(int timeout_ms)
{
    Sender& s = sender();
    flush(timeout_ms);
    {
        QMutexLocker lock(&s.mutex);
        s.stopping = true;
        // Whatever flush could not get sent in time counts as dropped.
        s.dropped += int(s.queue.size());
        s.queue.clear();
        s.changed.wakeAll();
    }
    // Waits with the mutex released, since the thread needs it to record its last result and
    // leave.
    if (s.isRunning())
        s.wait(QDeadlineTimer(1000));
}

int dropped_count()
{
    Sender& s = sender();
    QMutexLocker lock(&s.mutex);
    return s.dropped;
}

} // namespace errorreport
