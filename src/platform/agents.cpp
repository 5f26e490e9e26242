/*
 * Installs and removes the autostart and updater agents: a Run value and scheduled tasks on
 * Windows, launchd property lists on macOS, nothing on other systems. The load and unload
 * functions decide the steps and hand the system work to an AgentActions, so the same steps can
 * run against the real system or a recorder. A Windows task is created, read back as XML, edited
 * and created again. On macOS the files are put in place before launchctl loads them. The
 * overloads without arguments share one target, which set_agent_target changes.
 */
#include "agents.h"

#include "foundation/assets.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "platform/childprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <optional>

QString keep_alive_command(const QString& program)
{
    // On Windows C:/My Apps/a.exe becomes "C:\My Apps\a.exe" and then the two options; elsewhere
    // the separators stay as they are.
    return QLatin1Char('"') + QDir::toNativeSeparators(program) +
           QStringLiteral("\" --open-minimized --no-reload-scripts");
}

QStringList keep_alive_task_create_arguments(const QString& program)
{
    // The whole command is one argument, and /f overwrites a task of the same name without asking,
    // so loading twice works.
    return {QStringLiteral("/create"), QStringLiteral("/tr"),    keep_alive_command(program),
            QStringLiteral("/sc"),     QStringLiteral("HOURLY"), QStringLiteral("/f")};
}

QStringList updater_task_create_arguments(const QString& updater_destination)
{
    // Quoted inside the task's command: the profile folder may hold blanks.
    return {QStringLiteral("/create"),
            QStringLiteral("/tr"),
            QLatin1Char('"') + updater_destination + QLatin1Char('"'),
            QStringLiteral("/sc"),
            QStringLiteral("HOURLY"),
            QStringLiteral("/rl"),
            QStringLiteral("HIGHEST"),
            QStringLiteral("/f")};
}

QStringList task_query_arguments(const QString& name)
{
    // With /xml schtasks prints the definition on standard output, which is what run returns.
    return {QStringLiteral("/query"), QStringLiteral("/xml"), QStringLiteral("/tn"), name};
}

QStringList task_recreate_arguments(const QString& xml_path, const QString& name)
{
    return {QStringLiteral("/create"), QStringLiteral("/xml"), xml_path,
            QStringLiteral("/f"),      QStringLiteral("/tn"),  name};
}

QStringList task_delete_arguments(const QString& name)
{
    // Without /f schtasks would ask for confirmation and wait for an answer.
    return {QStringLiteral("/delete"), QStringLiteral("/tn"), name, QStringLiteral("/f")};
}

QString rewrite_task_xml(const QString& xml)
{
    QString rewritten = xml;
    // An exact text match: XML without this element comes back unchanged, and so does XML already
    // rewritten, so a second pass adds no second time limit.
    return rewritten.replace(
        QStringLiteral("<DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>"),
        QStringLiteral("<DisallowStartIfOnBatteries>false</"
                       "DisallowStartIfOnBatteries><ExecutionTimeLimit>PT0S</ExecutionTimeLimit>"));
}

TaskXml decode_task_xml(const QByteArray& bytes)
{
    // Joins byte pairs into code units: 3C 00 read little-endian gives 0x003C, "<". An odd last
    // byte is dropped by the halved size.
    const auto utf16 = [](QByteArrayView data, bool big_endian) {
        QString text(data.size() / 2, Qt::Uninitialized);
        for (qsizetype i = 0; i < text.size(); ++i) {
            const uchar first = uchar(data[2 * i]);
            const uchar second = uchar(data[2 * i + 1]);
            text[i] = QChar(big_endian ? ushort(first << 8 | second) : ushort(second << 8 | first));
        }
        return text;
    };
    // The mark is cut off here because encode_task_xml writes its own.
    if (bytes.startsWith("\xff\xfe"))
        return {utf16(QByteArrayView(bytes).sliced(2), false), true};
    // Only the utf16 flag is remembered, not the byte order, so big-endian input is later written
    // little-endian under a matching mark.
    if (bytes.startsWith("\xfe\xff"))
        return {utf16(QByteArrayView(bytes).sliced(2), true), true};
    // Without a mark: "<" followed by a zero byte is UTF-16 little-endian.
    if (bytes.size() >= 2 && bytes[0] == '<' && bytes[1] == '\0')
        return {utf16(bytes, false), true};
    // Empty output, as from a program that did not start, also ends up here and gives empty text
    // with utf16 false.
    QByteArrayView text(bytes);
    if (text.startsWith("\xef\xbb\xbf"))
        text = text.sliced(3);
    return {QString::fromUtf8(text), false};
}

QByteArray encode_task_xml(const TaskXml& xml)
{
    if (!xml.utf16)
        return xml.text.toUtf8();
    QByteArray bytes("\xff\xfe", 2);
    // Two bytes for the mark and two for each code unit: 10 units take 22 bytes.
    bytes.reserve(2 + 2 * xml.text.size());
    // Low byte first, as the mark announces: U+20AC becomes AC 20. Surrogate pairs pass through as
    // two units.
    for (const QChar c : xml.text) {
        bytes.append(char(c.unicode() & 0xff));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

QString AgentActions::program_path() const
{
    return QCoreApplication::applicationFilePath();
}

namespace {
const QString SCHTASKS = QStringLiteral("schtasks");
const QString LAUNCHCTL = QStringLiteral("launchctl");

void add_windows_task(AgentActions& actions, const QString& name, const QStringList& command)
{
    // The task has to exist before the query below can return its definition to edit.
    actions.run(SCHTASKS, command + QStringList{QStringLiteral("/tn"), name}, true);
    TaskXml xml = decode_task_xml(actions.run(SCHTASKS, task_query_arguments(name), true));
    xml.text = rewrite_task_xml(xml.text);
    // An empty path means nothing was written; the task then stays as first created, with its
    // default settings.
    const QString path = actions.write_task_xml(encode_task_xml(xml));
    if (path.isEmpty())
        return;
    // run returns only after schtasks has ended, so the folder can be removed right after it.
    actions.run(SCHTASKS, task_recreate_arguments(path, name), true);
    actions.remove_temporary_folder_of(path);
}

void remove_windows_task(AgentActions& actions, const QString& name)
{
    actions.run(SCHTASKS, task_delete_arguments(name), true);
}

// Deletes a file during unloading; a failure is only printed, naming `reported`.
bool delete_reporting(AgentActions& actions, const QString& path, const QString& reported)
{
    // Filled in by delete_file and printed only for OtherError; the other outcomes have their own
    // text.
    QString error;
    switch (actions.delete_file(path, &error)) {
    case DeleteOutcome::Deleted:
        return true;
    case DeleteOutcome::NotFound:
        actions.print(QStringLiteral("File '%1' not found.").arg(reported));
        return false;
    case DeleteOutcome::PermissionDenied:
        actions.print(QStringLiteral("Permission denied to delete the file '%1'.").arg(reported));
        return false;
    case DeleteOutcome::OtherError:
        actions.print(QStringLiteral("Error occurred while deleting the file: %1").arg(error));
        return false;
    }
    return false;
}

void launch_agent_reload(AgentActions& actions, const QString& plist)
{
    // Unloading first makes launchd read the new property list instead of keeping a job loaded
    // earlier. On a first load there is nothing to unload, and the result is not looked at.
    actions.run(LAUNCHCTL, {QStringLiteral("unload"), plist}, false);
    actions.run(LAUNCHCTL, {QStringLiteral("load"), plist}, false);
}

Status load_keep_alive_script(Os os, AgentActions& actions)
{
    if (os == Os::Windows) {
        const QString program = actions.program_path();
        // Two ways to start: the Run value at sign-in, the task every hour.
        actions.set_windows_run_key(RUN_VALUE_NAME, keep_alive_command(program));
        add_windows_task(actions, KEEP_ALIVE_TASK, keep_alive_task_create_arguments(program));
    } else if (os == Os::Mac) {
        // A failed copy returns before launchctl is called, so an agent already loaded keeps
        // running.
        if (Status copied = actions.copy_file(KEEP_ALIVE_PLIST_PATH(), KEEP_ALIVE_PLIST_DEST_PATH()); !copied)
            return copied;
        launch_agent_reload(actions, KEEP_ALIVE_PLIST_DEST_PATH());
    }
    return Status::ok();
}

Status load_updater_script(Os os, AgentActions& actions)
{
    if (os == Os::Windows) {
        // No updater program ships for Windows: updates come as a new installer, so the updater task
        // is left out on purpose (the README says so). A task left by an older client is removed at
        // logout as before.
        const QString said =
            QStringLiteral("No updater task on Windows: updates come through the installer.");
        get_logger().info(said);
        actions.print(said);
    } else if (os == Os::Mac) {
        // The program is copied and made executable before its agent is loaded; the first failure
        // ends the sequence.
        if (Status copied = actions.copy_file(MAC_UPDATER_PATH(), MAC_UPDATER_DEST_PATH()); !copied)
            return copied;
        if (Status made = actions.make_executable(MAC_UPDATER_DEST_PATH()); !made)
            return made;
        if (Status copied = actions.copy_file(UPDATER_PLIST_PATH(), UPDATER_PLIST_DEST_PATH()); !copied)
            return copied;
        launch_agent_reload(actions, UPDATER_PLIST_DEST_PATH());
    }
    return Status::ok();
}

class SystemAgentActions : public AgentActions
{
public:
    QByteArray run(const QString& program, const QStringList& arguments, bool no_window) override
    {
        QProcess process;
        if (no_window)
            prepare_child_process(process);
        // Error text is discarded, so callers get standard output alone.
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(program, arguments);
        // -1 waits without a time limit, here and below, so the calling thread is blocked until
        // the program ends. A program that cannot start gives empty bytes.
        if (!process.waitForStarted(-1))
            return {};
        process.waitForFinished(-1);
        return process.readAllStandardOutput();
    }

    Status copy_file(const QString& from, const QString& to) override
    {
        QFile source(from);
        if (!source.open(QIODevice::ReadOnly))
            return Status::fail(QStringLiteral("%1: %2").arg(from, source.errorString()));
        // QSaveFile does not create missing folders.
        QDir().mkpath(QFileInfo(to).absolutePath());
        // Writes to a temporary file that commit renames over the target, so a failed copy leaves
        // the old target whole.
        QSaveFile target(to);
        if (!target.open(QIODevice::WriteOnly) || target.write(source.readAll()) < 0 || !target.commit())
            return Status::fail(QStringLiteral("%1: %2").arg(to, target.errorString()));
        QFile::setPermissions(to, source.permissions());
        return Status::ok();
    }

    Status make_executable(const QString& path) override
    {
        const QFileDevice::Permissions permissions = QFile::permissions(path);
        // Adds to the rights already there: 0644 becomes 0744.
        if (!QFile::setPermissions(path, permissions | QFileDevice::ExeOwner))
            return Status::fail(QStringLiteral("%1 cannot be made executable").arg(path));
        return Status::ok();
    }

    DeleteOutcome delete_file(const QString& path, QString* error) override
    {
        QFile file(path);
        if (!file.exists())
            return DeleteOutcome::NotFound;
        if (file.remove())
            return DeleteOutcome::Deleted;
        *error = file.errorString();
        return file.error() == QFileDevice::PermissionsError ? DeleteOutcome::PermissionDenied
                                                             : DeleteOutcome::OtherError;
    }

    void set_windows_run_key(const QString& name, const QString& value) override
    {
#if defined(Q_OS_WIN)
        // The key belongs to the current user, so writing it needs no administrator rights.
        QSettings run(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
                      QSettings::NativeFormat);
        run.setValue(name, value);
        run.sync();
#else
        Q_UNUSED(name);
        Q_UNUSED(value);
#endif
    }

    QString write_task_xml(const QByteArray& xml) override
    {
        QTemporaryDir folder;
        if (!folder.isValid())
            return {};
        // The folder must outlive this function for schtasks to read the file; the caller removes
        // it with remove_temporary_folder_of.
        folder.setAutoRemove(false);
        QFile file(folder.filePath(QStringLiteral("task.xml")));
        if (!file.open(QIODevice::WriteOnly) || file.write(xml) != xml.size()) {
            // With automatic removal off, a failed write has to clean up by itself.
            folder.remove();
            return {};
        }
        // The file is closed on return, which flushes it before schtasks opens it.
        return file.fileName();
    }

    void remove_temporary_folder_of(const QString& file) override
    {
        // Deletes the file's whole parent folder, so pass only a path that write_task_xml
        // returned.
        QDir(QFileInfo(file).absolutePath()).removeRecursively();
    }

    void print(const QString& line) override
    {
        // fputs takes the line as plain text, so a percent sign in a path is harmless.
        std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
        std::fflush(stdout);
    }
};
} // namespace

AgentActions& system_agent_actions()
{
    // Built on first use and kept until the program exits, so the returned reference stays valid.
    static SystemAgentActions actions;
    return actions;
}

Status load_scripts(Os os, AgentActions& actions)
{
    // If this fails the updater is not tried; if the updater fails, the keep-alive agent stays
    // installed.
    if (Status loaded = load_keep_alive_script(os, actions); !loaded)
        return loaded;
    return load_updater_script(os, actions);
}

void unload_scripts(Os os, AgentActions& actions)
{
    // Takes the updater down before the keep-alive agent, and carries on after a failed step.
    if (os == Os::Windows) {
        remove_windows_task(actions, UPDATER_TASK);
        delete_reporting(actions, WIN_UPDATER_DEST_PATH(), WIN_UPDATER_DEST_PATH());
        remove_windows_task(actions, KEEP_ALIVE_TASK);
    } else if (os == Os::Mac) {
        // launchctl finds the job through its property list, so unloading comes before the
        // deletion.
        actions.run(LAUNCHCTL, {QStringLiteral("unload"), UPDATER_PLIST_DEST_PATH()}, false);
        // The updater program is deleted only if this call deleted the property list.
        if (delete_reporting(actions, UPDATER_PLIST_DEST_PATH(), UPDATER_PLIST_DEST_PATH()))
            delete_reporting(actions, MAC_UPDATER_DEST_PATH(), UPDATER_PLIST_DEST_PATH());
        actions.run(LAUNCHCTL, {QStringLiteral("unload"), KEEP_ALIVE_PLIST_DEST_PATH()}, false);
        delete_reporting(actions, KEEP_ALIVE_PLIST_DEST_PATH(), KEEP_ALIVE_PLIST_DEST_PATH());
    }
}

namespace {
// The pointer is not owned: the actions must live until the target is replaced or reset.
std::optional<std::pair<Os, AgentActions*>> g_target;
}

void set_agent_target(Os os, AgentActions* actions)
{
    // Null returns to the real system, and os is then ignored.
    if (actions)
        g_target = std::make_pair(os, actions);
    else
        g_target.reset();
}

Status load_scripts()
{
    return g_target ? load_scripts(g_target->first, *g_target->second)
                    : load_scripts(current_os(), system_agent_actions());
}

void unload_scripts()
{
    if (g_target)
        unload_scripts(g_target->first, *g_target->second);
    else
        unload_scripts(current_os(), system_agent_actions());
}
