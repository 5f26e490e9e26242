#pragma once

#include <QString>
#include <QThread>

// The developer tools' "Verify Now": a restore check of the newest snapshot and a storage check of
// the next part, whether or not they are due, recorded like the scheduled ones.
class VerifyThread : public QThread
{
    Q_OBJECT
signals:
    // `passed`: nothing wrong was found; `summary` says what was done, in fixed English.
    void verified(bool passed, const QString& summary);

protected:
    void run() override;
};
