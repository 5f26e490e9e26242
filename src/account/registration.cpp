/*
 * Registers this computer under its host name and a system description from QSysInfo, and passes
 * the result on, failed or not.
 */
#include "registration.h"

#include "foundation/errorreport.h"

#include <QSysInfo>

QString get_computer_name()
{
    return QSysInfo::machineHostName();
}

QString operating_system_description()
{
    // One arg() call fills all four places in a single pass, so a "%2" inside a value stays plain
    // text.
    return QStringLiteral("%1 %2 (%3 %4)")
        .arg(QSysInfo::productType(), QSysInfo::productVersion(), QSysInfo::kernelType(),
             QSysInfo::kernelVersion());
}

ComputerCreation create_computer(const QString& username, const QString& password)
{
    const QString name = get_computer_name();
    ComputerCreation created = create_new_computer(username, password, name, operating_system_description());
    if (!created.computer)
        errorreport::capture_message(QStringLiteral("Computer is not created: %1/%2").arg(username, name),
                                     QStringLiteral("error"));
    return created;
}

// A failure returns from here too, with computer empty, so callers must check it.
ComputerCreation create_computer_or_die(const QString& username, const QString& password)
{
    return create_computer(username, password);
}
