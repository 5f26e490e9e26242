#pragma once

#include <QString>
#include <QVariantHash>

// Every visible text goes through translate(domain, key): the key is the English text, the domain
// the window class. Catalogues are <domain>.<locale>.json in the resource folder's translations.

// Sets the locale from [general] language, the fallback "en" and the catalogue folder.
void init_translator();
// Sets the locale again from [general] language.
void update_locale();
// The catalogue folder; tests point it elsewhere.
void set_translations_folder(const QString& folder);
QString current_locale();
// A language's name in that language ("Deutsch" for "de"), for choosing it; the code itself when
// it is not one of the shipped languages.
QString language_native_name(const QString& code);

// Looks the key up in the current locale, then in English, then gives "<domain>.<key>" unformatted.
// Placeholders %{name} and %name take the given values; "%%" gives "%".
QString translate(const QString& domain, const QString& key, const QVariantHash& placeholders = {});

// The formatting rule alone: replaces the placeholders that have values, turns "%%" into "%", and
// leaves every other "%" as it is.
QString format_translation(const QString& text, const QVariantHash& placeholders);
// A placeholder value as text: numbers in their shortest form, booleans as True/False.
QString placeholder_text(const QVariant& value);
