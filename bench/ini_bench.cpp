// Times the configuration reader on two hostile files: 60,000 keys in one section, and 1.1 KB of
// values that nest and repeat references to each other (each level sixteen copies of the one below).

#include "foundation/ini.h"

#include <QElapsedTimer>

#include <cstdio>

namespace {
double time_parse(const QString& text, bool* parsed)
{
    QElapsedTimer timer;
    timer.start();
    *parsed = bool(parse_ini(text));
    return double(timer.nsecsElapsed()) / 1e9;
}
} // namespace

int main()
{
    QString many = QStringLiteral("[meta]\n");
    for (int i = 0; i < 60000; ++i)
        many += QStringLiteral("key%1 = value %1\n").arg(i);

    QString nested = QStringLiteral("[a]\nv0 = xxxxxxxxxxxxxxxx\n");
    for (int level = 1; level <= 10; ++level)
        nested += QStringLiteral("v%1 = %2\n")
                      .arg(level)
                      .arg(QStringLiteral("%(v%1)s").arg(level - 1).repeated(16));

    bool many_ok = false;
    bool nested_ok = false;
    const double many_seconds = time_parse(many, &many_ok);
    const double nested_seconds = time_parse(nested, &nested_ok);
    std::printf("keys_60000 %.3f bytes %lld parsed %d nested %.3f bytes %lld parsed %d\n", many_seconds,
                static_cast<long long>(many.toUtf8().size()), many_ok, nested_seconds,
                static_cast<long long>(nested.toUtf8().size()), nested_ok);
    return 0;
}
