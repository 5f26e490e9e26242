#include "lifecycle.h"

#include "foundation/assets.h"
#include "foundation/constants.h"
#include "foundation/logger.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#if defined(Q_OS_WIN)
#include <cstdio>
#include <process.h>
#include <windows.h>
#endif

CommandLine parse_command_line(const QStringList& arguments)
{
    CommandLine line;
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--open-minimized"))
            line.open_minimized = true;
        else if (argument == QLatin1String("--no-reload-scripts"))
            line.no_reload_scripts = true;
        else
            line.unknown.append(argument);
    }
    return line;
}

QString usage_text(const QString& program)
{
    return QStringLiteral(
               "usage: %1 [--open-minimized] [--no-reload-scripts]\n"
               "\n"
               "  --open-minimized     start in the system tray without showing the control panel\n"
               "  --no-reload-scripts  accepted for the autostart agents; changes nothing\n")
        .arg(program);
}

QString mac_bundle_path(const QString& executable)
{
    return QDir::cleanPath(executable + QStringLiteral("/../../.."));
}

RelaunchPlan plan_relaunch(Os os, const QString& executable, const QStringList& arguments, bool bundle_exists)
{
    RelaunchPlan plan;
    switch (os) {
    case Os::Mac:
        plan.bundle_path = mac_bundle_path(executable);
        if (!bundle_exists)
            return plan;
        plan.launch = true;
        plan.program = QStringLiteral("open");
        plan.arguments = {QStringLiteral("-n"), plan.bundle_path};
        plan.wait_ms = 2 * HEARTBEAT_SECONDS * 1000;
        return plan;
    case Os::Windows:
    case Os::Other:
        // The executable itself, with this process's arguments: no command interpreter parses them again.
        plan.launch = true;
        plan.program = executable;
        plan.arguments = arguments;
        plan.wait_ms = 2 * HEARTBEAT_SECONDS * 1000;
        return plan;
    }
    return plan;
}

void init_application_properties()
{
    qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
}

void relaunch(const QStringList& command_line, int exit_code)
{
    Logger& logger = get_logger();
    const QString executable = executable_path();
    logger.info("Executable:");
    logger.info(executable);
    logger.info("Args:");
    logger.info(command_line.join(QLatin1Char(' ')));
    logger.info("Restarting application...");
    const Os os = current_os();
    logger.info(platform_short_name(os));

    const bool bundle_exists = QFileInfo(mac_bundle_path(executable)).isDir();
    const RelaunchPlan plan = plan_relaunch(os, executable, command_line.mid(1), bundle_exists);
    if (os == Os::Mac) {
        logger.info("Appath:");
        logger.info(plan.bundle_path);
    } else {
        logger.info(plan.program);
    }
    if (plan.launch) {
        QThread::msleep(plan.wait_ms);
        qint64 pid = 0;
        if (QProcess::startDetached(plan.program, plan.arguments, QString(), &pid))
            logger.info(QStringLiteral("Started process %1: %2 %3")
                            .arg(pid)
                            .arg(plan.program, plan.arguments.join(QLatin1Char(' '))));
        else
            logger.error(QStringLiteral("Could not start %1").arg(plan.program));
    }
    logger.info("exit code:");
    logger.info(exit_code);
}

int end_process(int status)
{
#if defined(Q_OS_WIN)
    // A thread that has left run() but still runs its thread-exit destructors holds winpthreads'
    // lock of keys; ExitProcess ends such a thread where it stands, and libstdc++ then deletes its
    // key while unloading and waits for that lock, never given back. _cexit does all the program's
    // own exit work (atexit functions, static objects, stream buffers); only the unloading is left out.
    std::fflush(nullptr);
    _cexit();
    ::TerminateProcess(::GetCurrentProcess(), UINT(status));
#endif
    return status;
}
