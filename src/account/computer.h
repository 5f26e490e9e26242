#pragma once

#include "foundation/result.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

// Where a computer's repository lives. "backup": a REST storage server; "backup_ceph": S3-compatible.
struct StorageLocation
{
    QString type;
    QString upload_url;
    QString s3_key;
    QString s3_secret;
};

// The service's record of one registered computer.
struct Computer
{
    qint64 id = 0;
    QString name;
    QString uuid;
    qint64 user_id = 0;
    QString restic_username;
    QString restic_password;
    bool maintenance = false;
    QList<StorageLocation> storage;
    // The record as the service sent it, for the members the client only shows.
    QJsonObject json;
};

// The account's storage quota, `available` and `used` in one unit.
struct SpaceUsage
{
    double available = 0;
    double used = 0;
};

// False, null, 0 and an empty text, list or object are false; anything else is true.
bool json_truthy(const QJsonValue& value);

Result<StorageLocation> parse_storage_location(const QJsonValue& value);
Result<Computer> parse_computer(const QJsonValue& value);
Result<QList<Computer>> parse_computers(const QJsonValue& value);
Result<SpaceUsage> parse_space_usage(const QJsonValue& value);
