/*
 * Registers a hook that adds Windows creation flags when the process starts; elsewhere the process
 * is left untouched.
 */
#include "childprocess.h"

#if defined(Q_OS_WIN)
#include <windows.h>
#endif

void prepare_child_process(QProcess& process, bool low_priority)
{
#if defined(Q_OS_WIN)
    process.setCreateProcessArgumentsModifier([low_priority](QProcess::CreateProcessArguments* arguments) {
        // Or-ed in to keep the flags Qt has set.
        arguments->flags |= CREATE_NO_WINDOW;
        if (low_priority)
            arguments->flags |= IDLE_PRIORITY_CLASS;
    });
#else
    Q_UNUSED(process);
    Q_UNUSED(low_priority);
#endif
}
