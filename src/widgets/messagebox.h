#pragma once

#include <QMessageBox>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QWidget;

// Every modal box, folder chooser, text prompt and opened web address goes through here, so GUI tests can
// answer boxes and see which pages were opened without timers or real browsers.
namespace MessageBox {

QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton default_button = QMessageBox::NoButton);
QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                    QMessageBox::StandardButton default_button = QMessageBox::NoButton);
QMessageBox::StandardButton critical(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                     QMessageBox::StandardButton default_button = QMessageBox::NoButton);
// An information box with OK and one more button, `offer`; true when the user chose `offer`. Tests
// choose it by answering QMessageBox::Open.
bool information_offering(QWidget* parent, const QString& title, const QString& text, const QString& offer);

// A question box with a button for each of `choices` and Cancel; the index of the choice, or -1 for
// Cancel (and for closing the box).
int choose(QWidget* parent, const QString& title, const QString& text, const QStringList& choices,
           int default_choice = 0);

// Tests: the next box is not shown and returns `answer`; its icon, title and text are recorded.
struct Shown
{
    QMessageBox::Icon icon;
    QString title;
    QString text;
    // The extra button of information_offering, otherwise empty.
    QString offer;
    // The choices of choose, otherwise empty.
    QStringList choices = {};
};
void set_next_answer(QMessageBox::StandardButton answer);
// Tests: every box is answered by this function instead of being shown (until reset with {}).
void set_answerer(std::function<QMessageBox::StandardButton(const Shown&)> answerer);
QList<Shown> shown();
void clear_shown();
// Tests: choose answers through this (an index, or -1) instead of opening, until reset with {}. A
// box that it does not answer, with an answerer above set, takes its default choice.
void set_choice_answerer(std::function<int(const Shown&)> answerer);

} // namespace MessageBox

// The platform's folder chooser, opening in the user's home; empty when cancelled.
QString choose_existing_folder();
// Tests: the folder chooser answers through this instead of opening (until reset with {}).
void set_folder_answerer(std::function<QString()> answerer);

// A line of text typed by the user; nothing when cancelled.
std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label);
// Tests: the text prompt answers through this instead of opening (until reset with {}).
void set_text_answerer(
    std::function<std::optional<QString>(const QString& title, const QString& label)> answerer);

// Opens an address in the default browser (or the system's handler for its scheme).
void open_url(const QUrl& url);
// Tests: addresses are recorded instead of opened.
void set_url_recorder(std::function<void(const QUrl&)> recorder);
