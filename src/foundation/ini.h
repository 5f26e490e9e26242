#pragma once

#include "result.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

// An INI document in the dialect of Python's configparser, the format that every client version
// reads and writes. Sections keep their order and case; keys keep their order and are lower case.
// Values held here are the values as seen by a reader: "%%" and "%(key)s" are resolved on parse
// and a literal "%" is escaped again on serialisation.
class IniDocument
{
public:
    bool has_section(const QString& section) const;
    void add_section(const QString& section);
    bool has_key(const QString& section, const QString& key) const;
    std::optional<QString> value(const QString& section, const QString& key) const;
    // Replaces the value, or appends the key (and the section) when missing.
    void set(const QString& section, const QString& key, const QString& value);

    QStringList sections() const;
    QStringList keys(const QString& section) const;

    // Every key of `other` replaces the one here; keys only found here stay.
    void merge_from(const IniDocument& other);

private:
    struct Section
    {
        QString name;
        QList<QPair<QString, QString>> entries;
        QHash<QString, qsizetype> index; // key -> its place in entries
        bool operator==(const Section& other) const { return name == other.name && entries == other.entries; }
    };
    Section* find(const QString& section);
    const Section* find(const QString& section) const;

    QList<Section> m_sections;
    QHash<QString, qsizetype> m_index; // section name -> its place in m_sections

public:
    bool operator==(const IniDocument& other) const { return m_sections == other.m_sections; }
};

Result<IniDocument> parse_ini(const QString& text);
QString serialize_ini(const IniDocument& document, const QString& line_end);

// "1", "yes", "true", "on" / "0", "no", "false", "off" in any case; anything else is nothing.
std::optional<bool> parse_ini_bool(const QString& text);
