#pragma once

#include "engine/engineprocess.h"

#include <QByteArray>

// Reads an engine child's output until it has ended, and answers its exit code.
inline int run_to_end(EngineChild& child)
{
    QByteArray line;
    while (child.read_line(&line, 100) != EngineChild::Read::Ended) {
    }
    return child.exit_code();
}
