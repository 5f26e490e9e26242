/*
 * Writes JSON values as ASCII text by appending to a byte array. Control passes back and forth:
 * ascii_json writes the members of an object and hands each value to write_value, which calls
 * itself for array elements and returns to ascii_json for nested objects. The outermost members
 * keep the caller's order, while nested objects follow the order in which QJsonObject iterates.
 */
#include "jsonwriter.h"

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>

namespace {
void write_string(QByteArray& out, const QString& text)
{
    out += '"';
    // Works on UTF-16 units, so a character beyond U+FFFF comes out as two escapes, the surrogate
    // pair that JSON expects.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (u < 0x20 || u > 0x7e)
                out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0')).toLatin1();
            else
                out += char(u);
        }
    }
    out += '"';
}

void write_value(QByteArray& out, const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    // JSON has no word for an undefined value, so it is written as null.
    case QJsonValue::Undefined:
        out += "null";
        return;
    case QJsonValue::Bool:
        out += value.toBool() ? "true" : "false";
        return;
    case QJsonValue::Double: {
        const double number = value.toDouble();
        // Whole numbers are written without a fraction or exponent, so 5.0 gives 5. Below 2^53 the
        // cast to qint64 is exact. Other finite numbers get 17 significant digits, enough to read
        // the same double back.
        if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 9.007199254740992e15)
            out += QByteArray::number(qint64(number));
        else
            out += QByteArray::number(number, 'g', 17);
        return;
    }
    case QJsonValue::String:
        write_string(out, value.toString());
        return;
    case QJsonValue::Array: {
        out += '[';
        bool first = true;
        for (const QJsonValue& element : value.toArray()) {
            if (!first)
                out += ", ";
            first = false;
            write_value(out, element);
        }
        out += ']';
        return;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        OrderedJson members;
        for (auto it = object.begin(); it != object.end(); ++it)
            members.append({it.key(), it.value()});
        out += ascii_json(members);
        return;
    }
    }
}
} // namespace

QByteArray ascii_json(const OrderedJson& members)
{
    QByteArray out = "{";
    bool first = true;
    for (const auto& [name, value] : members) {
        // The separator goes before each member but the first, so an empty list gives "{}".
        if (!first)
            out += ", ";
        first = false;
        write_string(out, name);
        out += ": ";
        write_value(out, value);
    }
    out += '}';
    return out;
}

QByteArray ascii_json_value(const QJsonValue& value)
{
    QByteArray out;
    write_value(out, value);
    return out;
}
