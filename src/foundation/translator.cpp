/*
 * Turns a domain and a key into text in the user's language. translate() takes the lock, looks the
 * key up in the tables in memory and loads the domain's catalogue from disk when the key is
 * missing, first for the current locale and then for English. Nested JSON is flattened into dotted
 * keys, and plural groups are resolved during the lookup. Placeholders are filled in after the
 * lock is released. All functions share one State, whose mutex guards its other fields.
 */
#include "translator.h"

#include "assets.h"
#include "config.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMutex>
#include <QSet>

namespace {
const QString FALLBACK_LOCALE = QStringLiteral("en");

// A value of a catalogue: a text, or a plural group chosen by the "count" placeholder.
struct Entry
{
    // Used only while plural is empty; lookup() tells the two kinds of entry apart by that.
    QString text;
    QHash<QString, QString> plural;
};

// The helpers that take a State& do not lock; their caller must already hold the mutex.
struct State
{
    QMutex mutex;
    QString locale = FALLBACK_LOCALE;
    QString folder;
    QHash<QString, QHash<QString, Entry>> tables; // locale -> full key -> entry
    QSet<QString> reported;                       // problems already logged once
};

State& state()
{
    // Never deleted, so texts can still be translated while static objects are destroyed at exit.
    static State* const s = new State;
    return *s;
}

bool is_plural_group(const QJsonObject& object)
{
    static const QStringList forms = {QStringLiteral("zero"), QStringLiteral("one"), QStringLiteral("few"),
                                      QStringLiteral("many"), QStringLiteral("other")};
    int count = 0;
    for (const QString& form : forms)
        count += object.contains(form) ? 1 : 0;
    // One matching name is not enough, since a word like "other" can be an ordinary key. {"one",
    // "other"} is a plural group, while {"other", "title"} is a nested section.
    return count >= 2;
}

// Walks the object recursively and joins the names with dots: in domain Main, {"menu": {"quit":
// "Quit"}} is stored as "Main.menu.quit". Numbers, arrays and other values that are neither text
// nor object are skipped.
void add_members(QHash<QString, Entry>& table, const QString& prefix, const QJsonObject& object)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = prefix + QLatin1Char('.') + it.key();
        if (it->isObject()) {
            const QJsonObject inner = it->toObject();
            if (is_plural_group(inner)) {
                Entry entry;
                for (auto form = inner.begin(); form != inner.end(); ++form)
                    entry.plural.insert(form.key(), form->toString());
                table.insert(key, entry);
            } else {
                add_members(table, key, inner);
            }
        } else if (it->isString()) {
            table.insert(key, Entry{it->toString(), {}});
        }
    }
}

// A key that stays missing makes lookup() try the catalogue again each time, so an unreadable file
// would otherwise fill the log. The translator's lock is held here and is not recursive, so
// nothing on the logging path may call translate().
void report_once(State& s, const QString& problem)
{
    if (s.reported.contains(problem))
        return;
    s.reported.insert(problem);
    get_logger().error(problem);
}

// Loads <domain>.<locale>.json into the locale's table; called with the lock held.
void load_catalogue(State& s, const QString& domain, const QString& locale)
{
    if (!QFileInfo(s.folder).isDir()) {
        report_once(s, QStringLiteral("Translation catalogue folder not found: %1").arg(s.folder));
        return;
    }
    const QString path =
        s.folder + QLatin1Char('/') + domain + QLatin1Char('.') + locale + QStringLiteral(".json");
    QFile file(path);
    // A domain without a catalogue for this locale is not reported; the lookup just finds nothing
    // and translate() goes on to English or the key.
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        report_once(s,
                    QStringLiteral("Cannot read translation catalogue %1: %2").arg(path, file.errorString()));
        return;
    }
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !json.isObject()) {
        report_once(s,
                    QStringLiteral("Translation catalogue %1 is not a JSON object: %2")
                        .arg(path, error.error != QJsonParseError::NoError ? error.errorString()
                                                                           : QStringLiteral("wrong shape")));
        return;
    }
    // All domains of a locale share one table, and the domain prefix keeps their keys apart.
    // Loading again overwrites equal keys and leaves the rest.
    add_members(s.tables[locale], domain, json.object());
}

// Counts 0 and 1 ask for "zero" and "one", 2 to 5 for "few", and larger ones go straight to the
// general forms. A form the group lacks is replaced by the first of "many", "other" and "one" that
// exists: with {"one", "other"}, a count of 3 finds no "few" and takes "other".
QString choose_plural(const Entry& entry, const QVariantHash& placeholders)
{
    const auto pick = [&](std::initializer_list<const char*> forms) -> std::optional<QString> {
        for (const char* form : forms)
            if (const auto it = entry.plural.constFind(QLatin1String(form)); it != entry.plural.constEnd())
                return *it;
        return std::nullopt;
    };
    // Without a "count" placeholder this is an invalid QVariant, so ok becomes false and a general
    // form is chosen.
    const QVariant count_value = placeholders.value(QStringLiteral("count"));
    bool ok = false;
    const qlonglong count = count_value.toLongLong(&ok);
    std::optional<QString> chosen;
    if (ok && count == 0)
        chosen = pick({"zero"});
    else if (ok && count == 1)
        chosen = pick({"one"});
    else if (ok && count <= 5)
        chosen = pick({"few"});
    if (!chosen)
        chosen = pick({"many", "other", "one"});
    return chosen.value_or(QString());
}

// Tries memory first and reads the file only on a miss, so catalogues are loaded on first use. The
// plural form depends on the placeholders, so it is chosen on each call and not stored.
std::optional<QString> lookup(State& s, const QString& locale, const QString& full_key, const QString& domain,
                              const QVariantHash& placeholders)
{
    auto find = [&]() -> std::optional<QString> {
        const auto table = s.tables.constFind(locale);
        if (table == s.tables.constEnd())
            return std::nullopt;
        const auto it = table->constFind(full_key);
        if (it == table->constEnd())
            return std::nullopt;
        return it->plural.isEmpty() ? it->text : choose_plural(*it, placeholders);
    };
    if (std::optional<QString> found = find())
        return found;
    load_catalogue(s, domain, locale);
    return find();
}

// ASCII only, so an accented letter directly after a bare %name ends the name.
bool is_name_start(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || c == QLatin1Char('_');
}

bool is_name_char(QChar c)
{
    return is_name_start(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}
} // namespace

void init_translator()
{
    State& s = state();
    // The configuration is read before the lock is taken, so the translator's lock is never held
    // while config() works.
    const QString locale =
        config().value(QStringLiteral("general"), QStringLiteral("language"), FALLBACK_LOCALE);
    QMutexLocker lock(&s.mutex);
    s.locale = locale.isEmpty() ? FALLBACK_LOCALE : locale;
    s.folder = TRANSLATIONS_PATH();
}

void update_locale()
{
    State& s = state();
    const QString locale =
        config().value(QStringLiteral("general"), QStringLiteral("language"), FALLBACK_LOCALE);
    QMutexLocker lock(&s.mutex);
    // The tables can stay because they are kept per locale; switching back to an earlier language
    // finds its texts still loaded.
    s.locale = locale.isEmpty() ? FALLBACK_LOCALE : locale;
}

void set_translations_folder(const QString& folder)
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    s.folder = folder;
    // Texts from the old folder would otherwise keep answering. Clearing the reported problems
    // lets the same message be logged again for the new folder.
    s.tables.clear();
    s.reported.clear();
}

QString current_locale()
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    return s.locale;
}

QString translate(const QString& domain, const QString& key, const QVariantHash& placeholders)
{
    const QString full_key = domain + QLatin1Char('.') + key;
    std::optional<QString> value;
    {
        State& s = state();
        QMutexLocker lock(&s.mutex);
        // Makes translate() usable before init_translator(), with the locale still at "en".
        if (s.folder.isEmpty())
            s.folder = TRANSLATIONS_PATH();
        value = lookup(s, s.locale, full_key, domain, placeholders);
        // The second lookup is skipped when the locale is already English, as it would only repeat
        // the first.
        if (!value && s.locale != FALLBACK_LOCALE)
            value = lookup(s, FALLBACK_LOCALE, full_key, domain, placeholders);
    }
    if (!value)
        return full_key;
    return format_translation(*value, placeholders);
}

QString placeholder_text(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::Double:
    case QMetaType::Float:
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    default:
        return value.toString();
    }
}

// Goes through the text once, from left to right, and never scans an inserted value again, so a
// "%" inside a value stays as it is. With n = 2 and total = 5, "%{n} of %total, 10%%" becomes "2
// of 5, 10%".
QString format_translation(const QString& text, const QVariantHash& placeholders)
{
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        // A "%" as the last character has nothing to introduce and is copied like any other.
        if (c != QLatin1Char('%') || i + 1 >= text.size()) {
            out += c;
            ++i;
            continue;
        }
        const QChar next = text.at(i + 1);
        if (next == QLatin1Char('%')) {
            out += QLatin1Char('%');
            i += 2;
            continue;
        }
        qsizetype name_start = i + 1;
        const bool braced = next == QLatin1Char('{');
        if (braced)
            ++name_start;
        qsizetype name_end = name_start;
        // The name runs as far as it can, so "%counter" asks for "counter", never for "count";
        // text directly after a name needs the braces, as in "%{count}er".
        if (name_end < text.size() && is_name_start(text.at(name_end))) {
            ++name_end;
            while (name_end < text.size() && is_name_char(text.at(name_end)))
                ++name_end;
        }
        // A bare name needs no end mark, while a braced one counts only if "}" directly follows
        // the name.
        const bool closed = !braced || (name_end < text.size() && text.at(name_end) == QLatin1Char('}'));
        const QString name = text.mid(name_start, name_end - name_start);
        const qsizetype end = braced ? name_end + 1 : name_end;
        if (!name.isEmpty() && closed && placeholders.contains(name)) {
            out += placeholder_text(placeholders.value(name));
            i = end;
        } else {
            // Only the "%" is consumed, so the characters after it are copied by the next rounds
            // and an unknown "%{x}" comes out unchanged.
            out += c; // not a placeholder with a value: the "%" stays
            ++i;
        }
    }
    return out;
}

QString language_native_name(const QString& code)
{
    // Written out rather than asked of QLocale, which names English after a country and writes
    // some names in lower case.
    static const QHash<QString, QString> names{
        {QStringLiteral("en"), QStringLiteral("English")}, {QStringLiteral("de"), QStringLiteral("Deutsch")},
        {QStringLiteral("es"), QStringLiteral("Español")}, {QStringLiteral("fr"), QStringLiteral("Français")},
        {QStringLiteral("hu"), QStringLiteral("Magyar")},  {QStringLiteral("it"), QStringLiteral("Italiano")},
        {QStringLiteral("pl"), QStringLiteral("Polski")},  {QStringLiteral("ru"), QStringLiteral("Русский")},
    };
    // The second argument is the default, which hands an unlisted code back.
    return names.value(code, code);
}
