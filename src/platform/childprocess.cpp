#include "childprocess.h"

#if defined(Q_OS_WIN)
#include <windows.h>
#endif

void prepare_child_process(QProcess& process)
{
#if defined(Q_OS_WIN)
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= CREATE_NO_WINDOW; });
#else
    Q_UNUSED(process);
#endif
}
