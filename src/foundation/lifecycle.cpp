/*
 * Reads the start arguments, works out how the program would be started again, and prepares Qt's
 * environment. Nothing is launched here: plan_relaunch only fills in a plan for its caller.
 */
#include "lifecycle.h"

#include "constants.h"

#include <QDir>
#include <QFileInfo>

CommandLine parse_command_line(const QStringList& arguments)
{
    CommandLine line;
    // Arguments must match exactly; "--open-minimized=1" or a program name left in the list ends
    // up in unknown.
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
    // Two levels above the executable's folder: "/Applications/A.app/Contents/MacOS/A" gives
    // "/Applications/A.app". cleanPath works on the text alone.
    return QDir::cleanPath(QFileInfo(executable).absolutePath() + QStringLiteral("/../.."));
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
        // "-n" makes open start a new instance even while one is running; this process's arguments
        // are not passed on.
        plan.arguments = {QStringLiteral("-n"), plan.bundle_path};
        // Two heartbeat periods in milliseconds, the age at which heartbeat_is_fresh stops
        // accepting a heartbeat.
        plan.wait_ms = 2 * HEARTBEAT_SECONDS * 1000;
        return plan;
    case Os::Windows:
        // The executable itself, with this process's arguments: no command interpreter parses them again.
        plan.launch = true;
        plan.program = executable;
        plan.arguments = arguments;
        plan.wait_ms = 2 * HEARTBEAT_SECONDS * 1000;
        return plan;
    case Os::Other:
        break;
    }
    return plan;
}

void init_application_properties()
{
    // Must run before the application object is created, since Qt reads its scaling variables at
    // that point.
    qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
}
