#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

// A JSON object whose members keep the order given, written in ASCII with every other character
// as a \uXXXX escape and ", " / ": " between items, the way the service's other clients send it.
using OrderedJson = QList<QPair<QString, QJsonValue>>;

QByteArray ascii_json(const OrderedJson& members);
QByteArray ascii_json_value(const QJsonValue& value);
