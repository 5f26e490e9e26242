/*
 * The compiler picks the one Os value for the machine, and the rest is derived from an Os, so
 * names and line ends of another platform can be asked for anywhere.
 */
#include "os.h"

Os current_os()
{
#if defined(Q_OS_WIN)
    return Os::Windows;
#elif defined(Q_OS_MACOS)
    return Os::Mac;
#else
    return Os::Other;
#endif
}

bool is_windows()
{
    return current_os() == Os::Windows;
}

bool is_mac()
{
    return current_os() == Os::Mac;
}

QString platform_short_name(Os os)
{
    switch (os) {
    case Os::Windows:
        return QStringLiteral("win32");
    case Os::Mac:
        return QStringLiteral("darwin");
    case Os::Other:
        break;
    }
    // Os::Other leaves the switch and ends here, so any system besides Windows and macOS is called
    // linux.
    return QStringLiteral("linux");
}

QString text_line_end(Os os)
{
    return os == Os::Windows ? QStringLiteral("\r\n") : QStringLiteral("\n");
}
