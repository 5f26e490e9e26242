#pragma once

#include "backup/conditions.h"

#include <QWidget>

class QCheckBox;
class QSpinBox;
class QTimeEdit;

// The settings tab of the laptop conditions: backups on battery (with the level they need), on
// metered connections, and the upload limit by time of day.
class ConditionsPage : public QWidget
{
    Q_OBJECT
public:
    explicit ConditionsPage(QWidget* parent = nullptr);

    void show_settings(const ConditionSettings& settings);
    ConditionSettings settings() const;
    // What is wrong with the shown values, in plain words, or nothing.
    QString problem() const;
    // The texts in the current language.
    void translate_texts();

private:
    QCheckBox* m_on_battery = nullptr;
    QSpinBox* m_threshold = nullptr;
    QCheckBox* m_on_metered = nullptr;
    QTimeEdit* m_work_start = nullptr;
    QTimeEdit* m_work_end = nullptr;
    QSpinBox* m_work_limit = nullptr;
    QSpinBox* m_other_limit = nullptr;
    QList<QWidget*> m_labels; // threshold, working hours, "to", working limit, other limit
};
