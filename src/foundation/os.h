#pragma once

#include <QString>

// Every decision that differs per operating system takes an Os, so that the Windows and macOS
// behaviour can be exercised on any machine; only the code that acts on it looks at the real one.
enum class Os
{
    Windows,
    Mac,
    Other,
};

Os current_os();
bool is_windows();
bool is_mac();

// "win32", "darwin" or "linux", as logged on restart.
QString platform_short_name(Os os);
// Line end of text files written on that platform.
QString text_line_end(Os os);
