#pragma once

#include <QString>

class QComboBox;

// A language box is filled with the stored codes ("de"). This shows each language in its own name
// ("Deutsch") and keeps the code as the item's data, which is what gets stored.
void show_language_names(QComboBox* box);
// The code of the language shown, and choosing one by its code (false when the box lacks it).
QString chosen_language(const QComboBox* box);
bool choose_language(QComboBox* box, const QString& code);
