/*
 * Reads, edits and writes INI text. Parsing takes two passes: the lines are first gathered into
 * raw sections, then the references are expanded, so a value may refer to a key further down its
 * section. The document keeps sections and keys in lists for their order, with hashes beside them
 * that map a name to its position. Both are extended together and nothing is ever removed, which
 * keeps the positions valid.
 */
#include "ini.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace {
// The value being read counts as level 1. A key that refers to itself, as in "a = %(a)s", is given
// up at level 11 instead of recursing without end.
constexpr int MAX_INTERPOLATION_DEPTH = 10;

// What the expansion of one document may cost in all: references that nest and repeat grow
// exponentially, so a small file could otherwise keep the start busy for minutes.
struct InterpolationBudget
{
    // Charged for inserted text at each level, so text handed up through three references counts
    // three times.
    qsizetype characters = 1024 * 1024;
    // Needed beside the character limit because a reference to an empty value costs no characters.
    qsizetype references = 100000;
};

// Resolves "%%" and "%(name)s" against the raw values of the same section, as configparser's basic
// interpolation does. Nothing when the value does not follow that syntax or the budget runs out.
std::optional<QString> interpolate(const QString& raw, const QHash<QString, QString>& section, int depth,
                                   InterpolationBudget& budget)
{
    // A failure at any level makes the whole value fail; the caller then keeps the raw text.
    if (depth > MAX_INTERPOLATION_DEPTH)
        return std::nullopt;
    QString out;
    qsizetype i = 0;
    while (i < raw.size()) {
        const qsizetype p = raw.indexOf(QLatin1Char('%'), i);
        if (p < 0) {
            out += QStringView(raw).mid(i);
            break;
        }
        out += QStringView(raw).mid(i, p - i);
        // A "%" at the very end gives a null character here, which matches neither branch and
        // fails.
        const QChar next = p + 1 < raw.size() ? raw.at(p + 1) : QChar();
        if (next == QLatin1Char('%')) {
            out += QLatin1Char('%');
            i = p + 2;
        } else if (next == QLatin1Char('(')) {
            const qsizetype close = raw.indexOf(QLatin1Char(')'), p + 2);
            // The name must not be empty and an "s" must follow the bracket. In "%(home)s" the
            // bracket is at 6, the name is the 4 characters from 2, and reading goes on at 8.
            if (close < 0 || close == p + 2 || close + 1 >= raw.size() ||
                raw.at(close + 1) != QLatin1Char('s'))
                return std::nullopt;
            // Once spent, the count stays below zero, so later references in the same document
            // fail too.
            if (--budget.references < 0)
                return std::nullopt;
            // Keys are stored in lower case, so the name must be lowered to be found.
            const QString name = raw.mid(p + 2, close - p - 2).toLower();
            const auto found = section.constFind(name);
            if (found == section.constEnd())
                return std::nullopt;
            // The nested value is expanded before it is inserted, and the output is not scanned
            // again, so a "%" that came from "%%" stays literal.
            if (found->contains(QLatin1Char('%'))) {
                const std::optional<QString> nested = interpolate(*found, section, depth + 1, budget);
                if (!nested || (budget.characters -= nested->size()) < 0)
                    return std::nullopt;
                out += *nested;
            } else {
                if ((budget.characters -= found->size()) < 0)
                    return std::nullopt;
                out += *found;
            }
            i = close + 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

qsizetype indent_of(const QString& line)
{
    // Counts characters, not columns: a tab weighs the same as one space.
    qsizetype n = 0;
    while (n < line.size() && line.at(n).isSpace())
        ++n;
    return n;
}
} // namespace

IniDocument::Section* IniDocument::find(const QString& section)
{
    const auto found = m_index.constFind(section);
    // The pointer leads into m_sections and may dangle once a section is appended, so it must not
    // be kept across add_section.
    return found == m_index.constEnd() ? nullptr : &m_sections[*found];
}

const IniDocument::Section* IniDocument::find(const QString& section) const
{
    const auto found = m_index.constFind(section);
    return found == m_index.constEnd() ? nullptr : &m_sections.at(*found);
}

bool IniDocument::has_section(const QString& section) const
{
    return find(section) != nullptr;
}

void IniDocument::add_section(const QString& section)
{
    if (find(section))
        return;
    // The size before the append is the place the new section will take.
    m_index.insert(section, m_sections.size());
    m_sections.append(Section{section, {}, {}});
}

bool IniDocument::has_key(const QString& section, const QString& key) const
{
    return value(section, key).has_value();
}

std::optional<QString> IniDocument::value(const QString& section, const QString& key) const
{
    const Section* s = find(section);
    if (!s)
        return std::nullopt;
    const auto found = s->index.constFind(key.toLower());
    if (found == s->index.constEnd())
        return std::nullopt;
    return s->entries.at(*found).second;
}

void IniDocument::set(const QString& section, const QString& key, const QString& value)
{
    // The section is added before find is called, so the pointer below is not null and nothing
    // moves it during this call.
    add_section(section);
    Section* s = find(section);
    const QString lower = key.toLower();
    const auto found = s->index.constFind(lower);
    if (found != s->index.constEnd()) {
        // Overwriting in place keeps the key's position in the written file.
        s->entries[*found].second = value;
        return;
    }
    s->index.insert(lower, s->entries.size());
    s->entries.append({lower, value});
}

QStringList IniDocument::sections() const
{
    QStringList names;
    for (const Section& s : m_sections)
        names.append(s.name);
    return names;
}

QStringList IniDocument::keys(const QString& section) const
{
    QStringList names;
    if (const Section* s = find(section))
        for (const auto& entry : s->entries)
            names.append(entry.first);
    return names;
}

void IniDocument::merge_from(const IniDocument& other)
{
    // Sections without keys are carried over as well; new names go to the end in the order of the
    // other document.
    for (const Section& s : other.m_sections) {
        add_section(s.name);
        for (const auto& entry : s.entries)
            set(s.name, entry.first, entry.second);
    }
}

Result<IniDocument> parse_ini(const QString& input)
{
    // The match is greedy up to the last bracket: "[a]b]" names the section "a]b", and text after
    // that bracket is ignored.
    static const QRegularExpression section_re(QStringLiteral("^\\[(.+)\\]"));

    QString text = input;
    // A byte order mark left in place would keep a header on the first line from matching.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);

    // One section as read, before its lines are joined and its references expanded; the key set
    // serves only to find duplicates.
    struct RawSection
    {
        QString name;
        QList<QPair<QString, QStringList>> entries; // value lines, joined later
        QSet<QString> keys;
    };
    QSet<QString> section_names;
    QList<RawSection> raw;
    RawSection* current = nullptr;
    // Both pointers lead into lists that grow. An append may move the elements, so the pointers
    // are set anew or cleared after each one.
    QStringList* current_value = nullptr;
    // The indentation of the last header or key line, which later lines are compared with.
    qsizetype indent_level = 0;

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype number = 0; number < lines.size(); ++number) {
        QString line = lines.at(number);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString stripped = line.trimmed();
        const bool comment = stripped.startsWith(QLatin1Char('#')) || stripped.startsWith(QLatin1Char(';'));
        if (stripped.isEmpty() || comment) {
            // An empty line may belong to a value that continues below it; a comment never does.
            if (!comment && current_value)
                current_value->append(QString());
            continue;
        }
        const qsizetype indent = indent_of(line);
        // This comes before the header and key checks, so under "path = a" an indented "b = c" or
        // "[x]" is more text of the value. Right after a header there is no current value, so an
        // indented first key is still read as a key.
        if (current_value && indent > indent_level) {
            current_value->append(stripped);
            continue;
        }
        indent_level = indent;
        const auto header = section_re.match(stripped);
        if (header.hasMatch()) {
            const QString name = header.captured(1);
            if (section_names.contains(name))
                return Result<IniDocument>::fail(
                    QStringLiteral("line %1: section [%2] appears twice").arg(number + 1).arg(name));
            section_names.insert(name);
            raw.append(RawSection{name, {}, {}});
            current = &raw.last();
            current_value = nullptr;
            continue;
        }
        if (!current)
            return Result<IniDocument>::fail(
                QStringLiteral("line %1: a key stands before the first section header").arg(number + 1));
        // The key ends at the first "=" or ":".
        const qsizetype delimiter = std::min<size_t>(size_t(stripped.indexOf(QLatin1Char('='))),
                                                     size_t(stripped.indexOf(QLatin1Char(':'))));
        // A missing delimiter's -1 becomes the largest size_t and loses to one that is present;
        // only when both are missing does -1 come back. "a:b=c" is split at the colon, giving the
        // key "a" and the value "b=c".
        const QString key =
            delimiter == qsizetype(-1) ? QString() : stripped.left(delimiter).trimmed().toLower();
        if (key.isEmpty())
            return Result<IniDocument>::fail(
                QStringLiteral("line %1: not a key = value line").arg(number + 1));
        // The key is already in lower case, so "Name" and "name" in one section clash.
        if (current->keys.contains(key))
            return Result<IniDocument>::fail(QStringLiteral("line %1: key '%2' appears twice in [%3]")
                                                 .arg(number + 1)
                                                 .arg(key, current->name));
        current->keys.insert(key);
        current->entries.append({key, QStringList{stripped.mid(delimiter + 1).trimmed()}});
        current_value = &current->entries.last().second;
    }

    IniDocument document;
    // One budget serves all sections, so the cost is bounded for the document and not per value.
    InterpolationBudget budget;
    for (const RawSection& s : raw) {
        document.add_section(s.name);
        // All values of the section are joined before the first is expanded, because a reference
        // may point downwards.
        QHash<QString, QString> joined;
        for (const auto& entry : s.entries) {
            QString value = entry.second.join(QLatin1Char('\n'));
            // Blank lines between a value and the next key were gathered with it and are dropped
            // here; those inside the value stay.
            while (value.endsWith(QLatin1Char('\n')))
                value.chop(1);
            joined.insert(entry.first, value);
        }
        for (const auto& entry : s.entries) {
            const QString& value = joined.value(entry.first);
            // A hand-written value with a lone "%" is taken literally rather than refused.
            document.set(s.name, entry.first,
                         value.contains(QLatin1Char('%'))
                             ? interpolate(value, joined, 1, budget).value_or(value)
                             : value);
        }
    }
    return Result<IniDocument>::ok(document);
}

QString serialize_ini(const IniDocument& document, const QString& line_end)
{
    QString out;
    for (const QString& section : document.sections()) {
        out += QLatin1Char('[') + section + QLatin1Char(']') + line_end;
        for (const QString& key : document.keys(section)) {
            QString value = document.value(section, key).value_or(QString());
            // References were resolved on parse, so the expanded text is written. This escaping
            // must come first only in the sense that line_end is then left as given.
            value.replace(QLatin1Char('%'), QStringLiteral("%%"));
            // Keys are written without indentation, so the tab marks the following lines as part
            // of the value when they are read back.
            value.replace(QLatin1Char('\n'), line_end + QLatin1Char('\t'));
            out += key + QStringLiteral(" = ") + value + line_end;
        }
        out += line_end;
    }
    return out;
}

std::optional<bool> parse_ini_bool(const QString& text)
{
    // Spaces are not trimmed, so " yes" gives nothing.
    const QString lower = text.toLower();
    if (lower == QLatin1String("1") || lower == QLatin1String("yes") || lower == QLatin1String("true") ||
        lower == QLatin1String("on"))
        return true;
    if (lower == QLatin1String("0") || lower == QLatin1String("no") || lower == QLatin1String("false") ||
        lower == QLatin1String("off"))
        return false;
    return std::nullopt;
}
