#include "appexit.h"

#include <QCoreApplication>

namespace {
std::function<void(int)> g_handler;
}

void exit_application(int code)
{
    if (g_handler)
        g_handler(code);
    else
        QCoreApplication::exit(code);
}

void set_exit_handler(std::function<void(int)> handler)
{
    g_handler = std::move(handler);
}
