#pragma once

#include "backup/conditions.h"
#include "platform/networksource.h"
#include "platform/powersource.h"

#include <QObject>

#include <memory>

// The laptop's power and network facts for the backup worker. The sources live on the thread that
// made the monitor (they need its event loop); their latest facts can be read from any thread.
// Tests give it sources of their own.
class ConditionMonitor : public QObject
{
    Q_OBJECT
public:
    ConditionMonitor(std::unique_ptr<PowerSource> power, std::unique_ptr<NetworkSource> network,
                     QObject* parent = nullptr);
    ~ConditionMonitor() override;

    PowerState power() const { return m_power->state(); }
    NetworkState network() const { return m_network->state(); }

    // The monitor the workers ask, the one made last; nothing when there is none (the facts are
    // then unknown, and nothing waits for them).
    static ConditionMonitor* current();

signals:
    void changed();

private:
    std::unique_ptr<PowerSource> m_power;
    std::unique_ptr<NetworkSource> m_network;
};

// The conditions of one backup run: decided at its start from the settings, the single upload
// limit and the current monitor's facts, and asked while the run goes on whether they end it.
class RunConditions
{
public:
    // `manual`: a "Backup Now", which the battery and the network never hold back.
    explicit RunConditions(bool manual);
    // The same from a configuration already read (the control panel's tick has one).
    RunConditions(bool manual, const IniDocument& document);
    const ConditionDecision& decision() const { return m_decision; }
    // Why the run under way must end now (the battery fell below the threshold, the hour's upload
    // limit changed), or nothing.
    QString ends_run() const;

private:
    bool m_manual;
    ConditionSettings m_settings;
    ConditionDecision m_decision;
};
