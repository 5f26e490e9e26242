/*
 * Converts the service's JSON into Computer, StorageLocation and SpaceUsage values, checking
 * member types on the way. Small typed readers fetch one member each and return either its value
 * or a message; the record parsers stop at the first failure and pass that message up. Parsing is
 * all or nothing: one bad storage location fails its computer, and one bad computer fails the
 * list. No state is kept between calls.
 */
#include "computer.h"

#include <QJsonArray>

#include <cmath>

namespace {
// The message names the member but not the value found, which could be a password, because callers
// write these messages to the log.
QString describe(const QString& member, const QString& expected)
{
    return QStringLiteral("the member '%1' is missing or is not %2").arg(member, expected);
}

Result<QString> text_member(const QJsonObject& object, const QString& member)
{
    const QJsonValue value = object.value(member);
    // A missing member is undefined and fails here as well. An empty text is accepted.
    if (!value.isString())
        return Result<QString>::fail(describe(member, QStringLiteral("a text")));
    return Result<QString>::ok(value.toString());
}

Result<qint64> integer_member(const QJsonObject& object, const QString& member)
{
    const QJsonValue value = object.value(member);
    const double number = value.toDouble();
    // Accepts 12 and 12.0 but not 12.5 or "12". The bound is 2^53: above it a double cannot
    // represent every whole number, so an id could silently turn into its neighbour. It also keeps
    // the cast to qint64 in range.
    if (!value.isDouble() || std::floor(number) != number || std::fabs(number) > 9007199254740992.0)
        return Result<qint64>::fail(describe(member, QStringLiteral("a whole number")));
    return Result<qint64>::ok(qint64(number));
}

// Unlike integer_member(), this accepts fractions, and it sets no range: a negative number passes.
Result<double> number_member(const QJsonObject& object, const QString& member)
{
    const QJsonValue value = object.value(member);
    if (!value.isDouble())
        return Result<double>::fail(describe(member, QStringLiteral("a number")));
    return Result<double>::ok(value.toDouble());
}
} // namespace

bool json_truthy(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return false;
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double:
        return value.toDouble() != 0.0;
    case QJsonValue::String:
        // Only the length counts, so the texts "0" and "false" are true, just as the list [0] is
        // below.
        return !value.toString().isEmpty();
    case QJsonValue::Array:
        return !value.toArray().isEmpty();
    case QJsonValue::Object:
        return !value.toObject().isEmpty();
    }
    // Reached only if type() gives a value outside the cases above.
    return false;
}

Result<StorageLocation> parse_storage_location(const QJsonValue& value)
{
    using R = Result<StorageLocation>;
    if (!value.isObject())
        return R::fail(QStringLiteral("a storage location is not an object"));
    const QJsonObject object = value.toObject();
    StorageLocation location;
    const Result<QString> type = text_member(object, QStringLiteral("type"));
    const Result<QString> url = text_member(object, QStringLiteral("upload_url"));
    if (!type)
        return R::fail(type.error());
    if (!url)
        return R::fail(url.error());
    // The type has to be stored before the loop below, which reads it to decide whether the keys
    // are required.
    location.type = *type;
    location.upload_url = *url;
    // The object-storage keys matter only for object storage.
    for (const auto& [member, target] : {std::pair{QStringLiteral("s3_key"), &location.s3_key},
                                         std::pair{QStringLiteral("s3_secret"), &location.s3_secret}}) {
        // A text is stored whatever the location's type. Without one, "backup_ceph" fails, while
        // other types accept a missing or null key and leave the field empty. A key of another
        // kind, such as the number 5, fails for every type.
        const QJsonValue key = object.value(member);
        if (key.isString())
            *target = key.toString();
        else if (location.type == QLatin1String("backup_ceph") || !(key.isNull() || key.isUndefined()))
            return R::fail(describe(member, QStringLiteral("a text")));
    }
    return R::ok(location);
}

Result<Computer> parse_computer(const QJsonValue& value)
{
    using R = Result<Computer>;
    if (!value.isObject())
        return R::fail(QStringLiteral("the computer record is not an object"));
    const QJsonObject object = value.toObject();
    Computer computer;
    computer.json = object;

    const Result<qint64> id = integer_member(object, QStringLiteral("id"));
    const Result<qint64> user_id = integer_member(object, QStringLiteral("user_id"));
    const Result<QString> name = text_member(object, QStringLiteral("name"));
    const Result<QString> uuid = text_member(object, QStringLiteral("uuid"));
    const Result<QString> restic_username = text_member(object, QStringLiteral("restic_username"));
    const Result<QString> restic_password = text_member(object, QStringLiteral("restic_password"));
    // Relies on error() being empty for a successful result. With several bad members, the first
    // in this order is reported. The values may be dereferenced only after this loop has passed.
    for (const QString* error : {&id.error(), &user_id.error(), &name.error(), &uuid.error(),
                                 &restic_username.error(), &restic_password.error()})
        if (!error->isEmpty())
            return R::fail(*error);
    computer.id = *id;
    computer.user_id = *user_id;
    computer.name = *name;
    computer.uuid = *uuid;
    computer.restic_username = *restic_username;
    computer.restic_password = *restic_password;
    // Optional, unlike the members above: a missing flag reads as false, and 1 works as well as
    // true.
    computer.maintenance = json_truthy(object.value(QStringLiteral("maintenance")));

    const QJsonValue storage = object.value(QStringLiteral("storage"));
    // The list must be present but may be empty, so a parsed computer can have no storage location
    // at all.
    if (!storage.isArray())
        return R::fail(describe(QStringLiteral("storage"), QStringLiteral("a list")));
    for (const QJsonValue& element : storage.toArray()) {
        Result<StorageLocation> location = parse_storage_location(element);
        if (!location)
            return R::fail(location.error());
        computer.storage.append(*location);
    }
    return R::ok(computer);
}

Result<QList<Computer>> parse_computers(const QJsonValue& value)
{
    using R = Result<QList<Computer>>;
    if (!value.isArray())
        return R::fail(QStringLiteral("the computer list is not a list"));
    QList<Computer> computers;
    // Stops at the first unusable record and drops those already read, so a caller does not
    // mistake a shortened list for the full one.
    for (const QJsonValue& element : value.toArray()) {
        Result<Computer> computer = parse_computer(element);
        if (!computer)
            return R::fail(computer.error());
        computers.append(*computer);
    }
    return R::ok(computers);
}

Result<SpaceUsage> parse_space_usage(const QJsonValue& value)
{
    using R = Result<SpaceUsage>;
    if (!value.isObject())
        return R::fail(QStringLiteral("the space usage is not an object"));
    // Both members are required; when both are bad, the message is about "available".
    const Result<double> available = number_member(value.toObject(), QStringLiteral("available"));
    const Result<double> used = number_member(value.toObject(), QStringLiteral("used"));
    if (!available)
        return R::fail(available.error());
    if (!used)
        return R::fail(used.error());
    return R::ok(SpaceUsage{*available, *used});
}
