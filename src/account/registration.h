#pragma once

#include "account/api.h"

#include <QString>

// This computer as the service knows it: its name and system, and its registration.
QString get_computer_name();
QString operating_system_description();

// Registers this computer with the service; reports a failure to the error collector.
ComputerCreation create_computer(const QString& username, const QString& password);
ComputerCreation create_computer_or_die(const QString& username, const QString& password);
