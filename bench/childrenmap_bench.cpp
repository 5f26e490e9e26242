// Builds the children map from a listing file streamed through the engine pipe, as the tree loader
// does (the "engine" here is `cat FILE`). Prints the seconds it took; run under /usr/bin/time -v for
// the peak resident memory.

#include "engine/engineprocess.h"
#include "snapshots/childrenmap.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LISTING\n", argv[0]);
        return 2;
    }
    EngineCommand command;
    command.program = QStringLiteral("/bin/cat");
    command.arguments = {QString::fromLocal8Bit(argv[1])};
    command.environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));

    QElapsedTimer timer;
    timer.start();
    EngineChild child;
    if (!child.start(command, QString()))
        return 1;
    ChildrenMapBuilder builder;
    builder.skip_first_line();
    QByteArray pending;
    for (;;) {
        const EngineChild::Read read = child.read_available(&pending, 100);
        if (read == EngineChild::Read::Ended)
            break;
        if (!builder.feed(pending))
            return 1;
    }
    if (!pending.isEmpty()) {
        pending.append('\n');
        builder.feed(pending);
    }
    const long lines = 0;
    auto map = builder.finish();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    std::printf("lines %ld nodes %d seconds %.3f\n", lines, map->size(), seconds);
    return 0;
}
