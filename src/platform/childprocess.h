#pragma once

#include <QProcess>

// Prepares a QProcess for a child of the client, the engine or an agent tool (no console window on
// Windows). A low-priority child gets the lowest priority class there; elsewhere the caller lowers it.
void prepare_child_process(QProcess& process, bool low_priority = false);
