#pragma once

// Sends this process's standard output and error into a file, so a test can later read everything the
// client printed (and look for what must never be printed). stop() puts them back and passes the
// captured text on to the real standard output.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

class OutputCapture
{
public:
    ~OutputCapture() { stop(); }

    bool start(const QString& path)
    {
        m_path = path;
        std::fflush(stdout);
        std::fflush(stderr);
        const int file = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0)
            return false;
        m_saved_out = ::dup(1);
        m_saved_err = ::dup(2);
        ::dup2(file, 1);
        ::dup2(file, 2);
        ::close(file);
        return true;
    }

    QByteArray stop()
    {
        if (m_saved_out < 0)
            return m_captured;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(m_saved_out, 1);
        ::dup2(m_saved_err, 2);
        ::close(m_saved_out);
        ::close(m_saved_err);
        m_saved_out = m_saved_err = -1;
        QFile file(m_path);
        if (file.open(QIODevice::ReadOnly))
            m_captured = file.readAll();
        std::fwrite(m_captured.constData(), 1, size_t(m_captured.size()), stdout);
        std::fflush(stdout);
        return m_captured;
    }

private:
    QString m_path;
    int m_saved_out = -1;
    int m_saved_err = -1;
    QByteArray m_captured;
};
