#include "application.h"

#include "foundation/constants.h"

namespace {
// QApplication keeps references to its arguments for its whole life; only the program name is given.
int g_argc = 1;
char* g_argv[2] = {nullptr, nullptr};

int& program_only(const char* program)
{
    g_argc = 1;
    g_argv[0] = const_cast<char*>(program);
    return g_argc;
}
} // namespace

Application::Application(const char* program) : QApplication(program_only(program), g_argv)
{
    setApplicationName(QStringLiteral("Stowvane"));
    setApplicationVersion(CLIENT_VERSION);
    setStyle(QStringLiteral("Fusion"));
    setQuitOnLastWindowClosed(false);
}
