/*
 * Presents a label with a link to assistive tools as a link. The first LinkLabel installs a
 * factory for the whole process; Qt asks it for an interface, and LinkAccessible then reads the
 * name and the target from the label's current text and turns an action into the label's
 * linkActivated signal.
 */
#include "linklabel.h"

#include <QAccessibleWidget>
#include <QRegularExpression>
#include <QTextDocumentFragment>

namespace {
const QString JUMP = QStringLiteral("jump");

QString link_target(const QLabel* label)
{
    // Matches a double-quoted href and takes the first one: href="#register" gives #register.
    // Without a match the captured text is empty.
    static const QRegularExpression href(QStringLiteral("<a\\s[^>]*href\\s*=\\s*\"([^\"]*)\""));
    return href.match(label->text()).captured(1);
}

class LinkAccessible : public QAccessibleWidget
{
public:
    explicit LinkAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::Link) {}

    QString text(QAccessible::Text t) const override
    {
        // A name set on the label wins; otherwise the name is the label's text without its markup.
        if (t == QAccessible::Name && label()->accessibleName().isEmpty())
            return QTextDocumentFragment::fromHtml(label()->text()).toPlainText().simplified();
        if (t == QAccessible::Value)
            return link_target(label());
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override { return {JUMP, pressAction()}; }

    void doAction(const QString& action) override
    {
        if (action != JUMP && action != pressAction())
            return;
        // As a click on the link does.
        QMetaObject::invokeMethod(label(), "linkActivated", Qt::QueuedConnection,
                                  Q_ARG(QString, link_target(label())));
    }

private:
    QLabel* label() const { return static_cast<QLabel*>(widget()); }
};

// Asked for the most derived class first, so it answers before the one Qt has for every QLabel.
QAccessibleInterface* link_factory(const QString& class_name, QObject* object)
{
    if (class_name == QLatin1String("LinkLabel") && object && object->isWidgetType())
        return new LinkAccessible(static_cast<QLabel*>(object));
    // Null lets Qt go on to its other factories, so other widgets keep their usual interface.
    return nullptr;
}
} // namespace

LinkLabel::LinkLabel(QWidget* parent) : QLabel(parent)
{
    static const bool installed = [] {
        QAccessible::installFactory(link_factory);
        return true;
    }();
    Q_UNUSED(installed);
}
