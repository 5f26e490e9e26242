#pragma once

#include "foundation/os.h"
#include "foundation/result.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The operating system's autostart (keep-alive) and updater agents. What to run is decided by pure
// functions; AgentActions does it, and tests replace it with a recorder.

inline const QString RUN_VALUE_NAME = QStringLiteral("Stowvane");
inline const QString KEEP_ALIVE_TASK = QStringLiteral("com.stowvane");
// What the Run value and the keep-alive task start: the installed program, wherever the installer
// put it, quoted (the path may hold blanks), with native separators.
QString keep_alive_command(const QString& program);
inline const QString UPDATER_TASK = QStringLiteral("com.stowvane.updater");
inline constexpr unsigned CREATE_NO_WINDOW_FLAG = 134217728;

// schtasks argument lists; the create lists are given without "/tn <name>", which
// add_windows_task appends.
QStringList keep_alive_task_create_arguments(const QString& program);
QStringList updater_task_create_arguments(const QString& updater_destination);
QStringList task_query_arguments(const QString& name);
QStringList task_recreate_arguments(const QString& xml_path, const QString& name);
QStringList task_delete_arguments(const QString& name);
// Lets the task start on battery power and run without a time limit.
QString rewrite_task_xml(const QString& xml);
// A task definition as schtasks writes it (UTF-16 with a byte-order mark on Windows, which its XML
// declaration says) and back in the same encoding, which is what schtasks expects to read.
struct TaskXml
{
    QString text;
    bool utf16 = false;
};
TaskXml decode_task_xml(const QByteArray& bytes);
QByteArray encode_task_xml(const TaskXml& xml);

enum class DeleteOutcome
{
    Deleted,
    NotFound,
    PermissionDenied,
    OtherError,
};

class AgentActions
{
public:
    virtual ~AgentActions() = default;
    // Runs a program to its end; its standard output.
    virtual QByteArray run(const QString& program, const QStringList& arguments, bool no_window) = 0;
    virtual Status copy_file(const QString& from, const QString& to) = 0;
    virtual Status make_executable(const QString& path) = 0;
    virtual DeleteOutcome delete_file(const QString& path, QString* error) = 0;
    virtual void set_windows_run_key(const QString& name, const QString& value) = 0;
    // A new temporary folder with task.xml in it; its path, or empty on failure.
    virtual QString write_task_xml(const QByteArray& xml) = 0;
    virtual void remove_temporary_folder_of(const QString& file) = 0;
    // One line on standard output.
    virtual void print(const QString& line) = 0;
    // The running client's program, which the agents start.
    virtual QString program_path() const;
};

// The real thing: the registry, schtasks and launchctl, the file system, stdout.
AgentActions& system_agent_actions();

Status load_scripts(Os os, AgentActions& actions);
void unload_scripts(Os os, AgentActions& actions);
// On this system, or on what set_agent_target chose (tests).
Status load_scripts();
void unload_scripts();
void set_agent_target(Os os, AgentActions* actions);
