/*
 * Shows message boxes, prompts and the folder chooser and opens web addresses, each behind a hook
 * that can answer instead. The box functions first build a Shown record and offer it to the hooks;
 * a real box opens only when none of them answers. information(), warning() and critical() differ
 * only in the icon they hand to show_box(). The hooks and the records are shared by the whole
 * program and outlast a call, so a hook left set also answers later boxes.
 */
#include "messagebox.h"

#include "foundation/assets.h"
#include "foundation/format.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QIcon>
#include <QInputDialog>
#include <QPushButton>

namespace {
// Long enough for every sentence of ours, short enough that a service's error page cannot fill the screen.
constexpr qsizetype MAX_BOX_TEXT = 1500;

// Holds the boxes that a hook answered, in order; a box really shown to the user is not recorded.
QList<MessageBox::Shown> g_shown;
std::optional<QMessageBox::StandardButton> g_next_answer;
std::function<QMessageBox::StandardButton(const MessageBox::Shown&)> g_answerer;
std::function<void(const QUrl&)> g_url_recorder;
std::function<QString()> g_folder_answerer;
std::function<int(const MessageBox::Shown&)> g_choice_answerer;
std::function<std::optional<QString>(const QString&, const QString&)> g_text_answerer;

// No value means that no hook is set and the caller must open the box. The single answer goes
// first and is used up: with Yes set once and an answerer returning No, three boxes get Yes, No,
// No.
std::optional<QMessageBox::StandardButton> test_answer(const MessageBox::Shown& record)
{
    if (g_next_answer) {
        g_shown.append(record);
        const QMessageBox::StandardButton answer = *g_next_answer;
        g_next_answer.reset();
        return answer;
    }
    if (g_answerer) {
        // Recorded before the call, so shown() already includes this box while the answerer runs.
        g_shown.append(record);
        return g_answerer(record);
    }
    return std::nullopt;
}

QMessageBox::StandardButton show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button)
{
    // The real box shows record.text as well, so tests see the same shortened text as the user.
    const MessageBox::Shown record{icon, title, plain_outside_text(text, MAX_BOX_TEXT, true), {}};
    if (const std::optional<QMessageBox::StandardButton> answer = test_answer(record))
        return *answer;
    // Boxes often carry what the service or the engine said: never markup, never a wall of text.
    QMessageBox box(icon, title, record.text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    box.setWindowIcon(QIcon(LOGO_PATH()));
    // NoButton leaves the choice of the default button to Qt.
    if (default_button != QMessageBox::NoButton)
        box.setDefaultButton(default_button);
    const int result = box.exec();
    // Closing the box without a choice counts as its escape answer (No, or the only button).
    return static_cast<QMessageBox::StandardButton>(result);
}
} // namespace

namespace MessageBox {

QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button)
{
    return show_box(parent, QMessageBox::Information, title, text, buttons, default_button);
}

QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button)
{
    return show_box(parent, QMessageBox::Warning, title, text, buttons, default_button);
}

QMessageBox::StandardButton critical(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button)
{
    return show_box(parent, QMessageBox::Critical, title, text, buttons, default_button);
}

bool information_offering(QWidget* parent, const QString& title, const QString& text, const QString& offer)
{
    const Shown record{QMessageBox::Information, title, plain_outside_text(text, MAX_BOX_TEXT, true), offer};
    // The added button has no standard value of its own, so hooks name it with Open; any other
    // answer counts as declining.
    if (const std::optional<QMessageBox::StandardButton> answer = test_answer(record))
        return *answer == QMessageBox::Open;
    QMessageBox box(QMessageBox::Information, title, record.text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.setWindowIcon(QIcon(LOGO_PATH()));
    QPushButton* offered = box.addButton(offer, QMessageBox::ActionRole);
    box.setDefaultButton(QMessageBox::Ok);
    // Escape and closing the window count as OK, so they give false.
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
    return box.clickedButton() == offered;
}

int choose(QWidget* parent, const QString& title, const QString& text, const QStringList& choices,
           int default_choice)
{
    const Shown record{
        QMessageBox::Question, title, plain_outside_text(text, MAX_BOX_TEXT, true), {}, choices};
    // Asked before test_answer(), so an answer from set_next_answer() is not used up here and
    // waits for a later box.
    if (g_choice_answerer) {
        g_shown.append(record);
        return g_choice_answerer(record);
    }
    // Which button the hook names does not matter: any answer selects default_choice.
    if (test_answer(record))
        return default_choice;
    QMessageBox box(QMessageBox::Question, title, record.text, QMessageBox::Cancel, parent);
    box.setTextFormat(Qt::PlainText);
    box.setWindowIcon(QIcon(LOGO_PATH()));
    // Kept in the order of choices, so a position here is the index to return: the last of three
    // choices gives 2.
    QList<QPushButton*> buttons;
    for (const QString& choice : choices)
        buttons.append(box.addButton(choice, QMessageBox::AcceptRole));
    // An index outside the list, such as -1, sets no default button.
    if (default_choice >= 0 && default_choice < buttons.size())
        box.setDefaultButton(buttons.at(default_choice));
    box.setEscapeButton(QMessageBox::Cancel);
    box.exec();
    // Cancel is not in the list, so indexOf() gives -1 for it.
    return int(buttons.indexOf(static_cast<QPushButton*>(box.clickedButton())));
}

void set_choice_answerer(std::function<int(const Shown&)> answerer)
{
    g_choice_answerer = std::move(answerer);
}

void set_next_answer(QMessageBox::StandardButton answer)
{
    // Holds a single answer: a second call before a box comes up replaces the first.
    g_next_answer = answer;
}

void set_answerer(std::function<QMessageBox::StandardButton(const Shown&)> answerer)
{
    g_answerer = std::move(answerer);
}

QList<Shown> shown()
{
    // Returned by value, so clear_shown() does not empty a list the caller already holds.
    return g_shown;
}

void clear_shown()
{
    // Drops the records only; the hooks stay set.
    g_shown.clear();
}

} // namespace MessageBox

QString choose_existing_folder()
{
    if (g_folder_answerer)
        return g_folder_answerer();
    // In the user's home, not the program's working folder (on Windows, its install folder).
    return QFileDialog::getExistingDirectory(nullptr, QString(), QDir::homePath());
}

void set_folder_answerer(std::function<QString()> answerer)
{
    g_folder_answerer = std::move(answerer);
}

std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label)
{
    if (g_text_answerer)
        return g_text_answerer(title, label);
    bool ok = false;
    const QString text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, QString(), &ok);
    // Tells cancelling from an empty line: OK on an empty field returns an empty string, Cancel
    // returns no value.
    if (!ok)
        return std::nullopt;
    return text;
}

void set_text_answerer(std::function<std::optional<QString>(const QString&, const QString&)> answerer)
{
    g_text_answerer = std::move(answerer);
}

void open_url(const QUrl& url)
{
    if (g_url_recorder) {
        g_url_recorder(url);
        return;
    }
    QDesktopServices::openUrl(url);
}

void set_url_recorder(std::function<void(const QUrl&)> recorder)
{
    // An empty function makes open_url() open addresses again.
    g_url_recorder = std::move(recorder);
}
