/*
 * A settings page for when backups may run and how fast they may upload: on battery, on metered
 * connections, within and outside working hours. The constructor builds the fields and leaves the
 * wording to translate_texts(), which can be called again when the language changes. Values go in
 * through show_settings() and come out through settings(), and nothing is stored here. The page
 * doesn't stop the user from entering hours in the wrong order; the caller learns of that by
 * asking problem().
 */
#include "conditionspage.h"

#include "foundation/translator.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>
#include <QTimeEdit>

namespace {
QString tr_settings(const QString& text)
{
    return translate(QStringLiteral("SettingsDialog"), text);
}

const QString FIELD_STYLE = QStringLiteral("background: #fff; color: #0b5ed7;");
const QString ROW_STYLE = QStringLiteral("background: rgba(255,255,255,0.1); border-radius: 5px;");

QLabel* row_label(QWidget* parent)
{
    // Wrapping lets a long translation grow downwards instead of pushing the fields aside.
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    label->setStyleSheet(ROW_STYLE);
    return label;
}
} // namespace

ConditionsPage::ConditionsPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("conditions_page"));
    m_on_battery = new QCheckBox(this);
    m_on_battery->setObjectName(QStringLiteral("on_battery_checkbox"));
    m_on_battery->setStyleSheet(ROW_STYLE);
    m_threshold = new QSpinBox(this);
    m_threshold->setObjectName(QStringLiteral("battery_threshold_spin_box"));
    m_threshold->setRange(0, 100);
    m_threshold->setSuffix(QStringLiteral(" %"));
    m_on_metered = new QCheckBox(this);
    m_on_metered->setObjectName(QStringLiteral("on_metered_checkbox"));
    m_on_metered->setStyleSheet(ROW_STYLE);
    m_work_start = new QTimeEdit(this);
    m_work_start->setObjectName(QStringLiteral("work_start_time_edit"));
    m_work_end = new QTimeEdit(this);
    m_work_end->setObjectName(QStringLiteral("work_end_time_edit"));
    m_work_limit = new QSpinBox(this);
    m_work_limit->setObjectName(QStringLiteral("work_limit_spin_box"));
    m_other_limit = new QSpinBox(this);
    m_other_limit->setObjectName(QStringLiteral("other_limit_spin_box"));
    // The upper end is the largest int, so in practice there is no cap; 0 stands for no limit, as
    // the captions say.
    for (QSpinBox* limit : {m_work_limit, m_other_limit})
        limit->setRange(0, 2147483647);
    for (QWidget* field : {static_cast<QWidget*>(m_threshold), static_cast<QWidget*>(m_work_start),
                           static_cast<QWidget*>(m_work_end), static_cast<QWidget*>(m_work_limit),
                           static_cast<QWidget*>(m_other_limit)}) {
        field->setStyleSheet(FIELD_STYLE);
        field->setMinimumHeight(24);
    }
    for (QTimeEdit* time : {m_work_start, m_work_end})
        time->setDisplayFormat(QStringLiteral("HH:mm"));

    // The labels are known by position from here on: 0 battery level, 1 working hours, 2 the "to"
    // between the two times, 3 and 4 the upload limits. The layout and translate_texts() both rely
    // on that order, so a new caption belongs at the end.
    for (int i = 0; i < 5; ++i)
        m_labels << row_label(this);
    auto* hours = new QHBoxLayout;
    hours->addWidget(m_work_start);
    hours->addWidget(m_labels[2]);
    hours->addWidget(m_work_end);
    // Captions on the left take the width the fields leave and wrap; the fields keep their size.
    auto* grid = new QGridLayout(this);
    grid->setColumnStretch(0, 1);
    // The check boxes carry their own text, so they span both columns; the other rows have a
    // caption in column 0 and the field in column 1.
    grid->addWidget(m_on_battery, 0, 0, 1, 2);
    grid->addWidget(m_labels[0], 1, 0);
    grid->addWidget(m_threshold, 1, 1);
    grid->addWidget(m_on_metered, 2, 0, 1, 2);
    grid->addWidget(m_labels[1], 3, 0);
    grid->addLayout(hours, 3, 1);
    grid->addWidget(m_labels[3], 4, 0);
    grid->addWidget(m_work_limit, 4, 1);
    grid->addWidget(m_labels[4], 5, 0);
    grid->addWidget(m_other_limit, 5, 1);
    // The empty row 6 takes the spare height, which keeps rows 0 to 5 together at the top.
    grid->setRowStretch(6, 1);
    connect(m_on_battery, &QCheckBox::toggled, m_threshold, &QWidget::setEnabled);
    // Comes last because it needs every label and field to exist.
    translate_texts();
}

void ConditionsPage::translate_texts()
{
    m_on_battery->setText(tr_settings(QStringLiteral("Back up on battery power")));
    qobject_cast<QLabel*>(m_labels[0])->setText(tr_settings(QStringLiteral("Only above this battery level")));
    m_on_metered->setText(tr_settings(QStringLiteral("Back up on metered connections")));
    qobject_cast<QLabel*>(m_labels[1])->setText(tr_settings(QStringLiteral("Working hours")));
    qobject_cast<QLabel*>(m_labels[2])->setText(tr_settings(QStringLiteral("to")));
    qobject_cast<QLabel*>(m_labels[3])
        ->setText(tr_settings(QStringLiteral("Upload limit in working hours, KiB/s (0 = none)")));
    qobject_cast<QLabel*>(m_labels[4])
        ->setText(tr_settings(QStringLiteral("Upload limit at other times, KiB/s (0 = none)")));
    // Captions name their fields for screen readers.
    const QList<std::pair<int, QWidget*>> captions{
        {0, m_threshold}, {1, m_work_start}, {2, m_work_end}, {3, m_work_limit}, {4, m_other_limit}};
    // Runs after the texts are set, since the accessible names are read from the labels. Calling
    // it again only replaces the earlier names and buddies.
    for (const auto& [index, field] : captions) {
        auto* label = qobject_cast<QLabel*>(m_labels[index]);
        label->setBuddy(field);
        // "to" alone would tell a listener nothing, so the end time is named from two captions: in
        // English "Working hours to", while the start time is just "Working hours".
        field->setAccessibleName(index == 2 ? qobject_cast<QLabel*>(m_labels[1])->text() + QLatin1Char(' ') +
                                                  label->text()
                                            : label->text());
    }
}

void ConditionsPage::show_settings(const ConditionSettings& settings)
{
    m_on_battery->setChecked(settings.on_battery);
    // The spin boxes pull a value into their range, so a stored 120 shows as 100 and settings()
    // then returns 100.
    m_threshold->setValue(settings.battery_threshold);
    // Set directly because toggled is emitted only on a change. A new check box is unticked, so
    // showing on_battery as false emits nothing, and the threshold would stay enabled.
    m_threshold->setEnabled(settings.on_battery);
    m_on_metered->setChecked(settings.on_metered);
    m_work_start->setTime(settings.work_start);
    m_work_end->setTime(settings.work_end);
    m_work_limit->setValue(int(settings.work_upload_kibs));
    m_other_limit->setValue(int(settings.other_upload_kibs));
}

ConditionSettings ConditionsPage::settings() const
{
    ConditionSettings settings;
    settings.on_battery = m_on_battery->isChecked();
    // Read even while the field is disabled, so the level survives turning battery backups off and
    // on again.
    settings.battery_threshold = m_threshold->value();
    settings.on_metered = m_on_metered->isChecked();
    settings.work_start = m_work_start->time();
    settings.work_end = m_work_end->time();
    settings.work_upload_kibs = m_work_limit->value();
    settings.other_upload_kibs = m_other_limit->value();
    return settings;
}

QString ConditionsPage::problem() const
{
    // Equal times are refused too: 09:00 to 17:00 passes, while 09:00 to 09:00 and a night span
    // such as 22:00 to 06:00 do not. An empty text means there is no problem.
    if (m_work_start->time() >= m_work_end->time())
        return tr_settings(QStringLiteral("The working hours must begin before they end, on the same day."));
    return {};
}
