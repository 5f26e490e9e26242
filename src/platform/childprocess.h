#pragma once

#include <QProcess>

// Prepares a QProcess for a child of the client, the engine or an agent tool (no console window on
// Windows).
void prepare_child_process(QProcess& process);
