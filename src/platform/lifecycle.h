#pragma once

#include "foundation/os.h"

#include <QString>
#include <QStringList>

struct CommandLine
{
    bool open_minimized = false;
    bool no_reload_scripts = false;
    // Arguments that are not one of the two flags; the program refuses to start with any.
    QStringList unknown;
};

// Parses the arguments after the program name.
CommandLine parse_command_line(const QStringList& arguments);
QString usage_text(const QString& program);

// What a restart after logout launches, decided from the platform alone.
struct RelaunchPlan
{
    bool launch = false;
    QString program;
    QStringList arguments;
    int wait_ms = 0;
    // macOS: the application bundle that is opened (logged as "Appath:").
    QString bundle_path;
};

// `executable` is the running program, `arguments` its own arguments (without the program name),
// `bundle_exists` whether the macOS bundle folder is there.
RelaunchPlan plan_relaunch(Os os, const QString& executable, const QStringList& arguments,
                           bool bundle_exists);
// Starts the program again as plan_relaunch decides, logging each step; `command_line` is the
// running program's, with its name first.
void relaunch(const QStringList& command_line, int exit_code);
// The bundle two folders above the executable's folder.
QString mac_bundle_path(const QString& executable);

void init_application_properties();

// What main returns once everything it made is gone: `status`. On Windows the process ends here
// instead, after the program's own clean-up, without unloading the libraries: a thread that was
// still ending as the process ended can leave the runtime's lock of thread-exit keys taken, and the
// C++ runtime's unloading then waits for that lock for good.
int end_process(int status);
