/*
 * Each logging override appends a line to one shared list and reports success where it returns a
 * status, so callers stay on their success path and a test can compare the actions in call order.
 * Task XML, temporary folder removal and printing leave no line.
 */
#pragma once

// Records what the agent installer would do, one line per action, instead of doing it.

#include "platform/agents.h"

#include <QFileInfo>
#include <QStringList>

class AgentRecorder : public AgentActions
{
public:
    QStringList log;

    QByteArray run(const QString& program, const QStringList& arguments, bool) override
    {
        // Without arguments the line keeps its separator: "tool" is logged as "tool ".
        log.append(program + " " + arguments.join(' '));
        return {};
    }
    Status copy_file(const QString& from, const QString& to) override
    {
        // The source folder is dropped, so the line stays the same wherever the source lies.
        log.append("copy " + QFileInfo(from).fileName() + " " + to);
        return Status::ok();
    }
    Status make_executable(const QString& path) override
    {
        log.append("chmod " + path);
        return Status::ok();
    }
    DeleteOutcome delete_file(const QString& path, QString*) override
    {
        log.append("delete " + path);
        return DeleteOutcome::Deleted;
    }
    void set_windows_run_key(const QString& name, const QString& value) override
    {
        log.append("run key " + name + " = " + value);
    }
    QString write_task_xml(const QByteArray&) override { return {}; }
    void remove_temporary_folder_of(const QString&) override {}
    void print(const QString&) override {}
};
