/*
 * Makes a combo box of language codes show language names while the codes stay behind as item
 * data, by which the other two functions read and select.
 */
#include "languagebox.h"

#include "foundation/translator.h"

#include <QComboBox>

void show_language_names(QComboBox* box)
{
    for (int index = 0; index < box->count(); ++index) {
        // Data goes before text, so a second call still finds "de" after the text has become
        // "Deutsch".
        const QString code =
            box->itemData(index).isValid() ? box->itemData(index).toString() : box->itemText(index);
        box->setItemData(index, code);
        box->setItemText(index, language_native_name(code));
    }
}

QString chosen_language(const QComboBox* box)
{
    return box->currentData().toString();
}

bool choose_language(QComboBox* box, const QString& code)
{
    const int index = box->findData(code);
    if (index < 0)
        return false;
    box->setCurrentIndex(index);
    return true;
}
