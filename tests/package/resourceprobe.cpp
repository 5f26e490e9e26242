// Run from the bin folder of an unpacked install tree: checks that the client's own resource lookup,
// from that location and with no override, finds the resource folder, its images, the engine and
// the translations. Prints what is wrong and exits 1, or exits 0.
//   stowvane_resource_probe EXPECTED_RESOURCE_FOLDER

#include "foundation/assets.h"
#include "foundation/config.h"
#include "foundation/translator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s EXPECTED_RESOURCE_FOLDER\n", argv[0]);
        return 2;
    }
    QStringList problems;
    const QString expected = QFileInfo(QString::fromLocal8Bit(argv[1])).canonicalFilePath();
    const QString found = QFileInfo(resource_folder()).canonicalFilePath();
    if (found != expected)
        problems.append(QStringLiteral("resource folder %1, expected %2").arg(resource_folder(), expected));
    for (const QString& image : {LOGO_PATH(), FOLDER_PATH(), CHECK_PATH(), CLOUD_PATH(), COMPUTER_PATH()})
        if (!QFileInfo(image).isFile())
            problems.append(QStringLiteral("image missing: %1").arg(image));
    if (!QFileInfo(RESTIC_PATH()).isExecutable())
        problems.append(QStringLiteral("engine missing: %1").arg(RESTIC_PATH()));

    // English straight from the catalogue, and another language differing from it.
    IniDocument document;
    document.set(QStringLiteral("general"), QStringLiteral("language"), QStringLiteral("en"));
    config().reset(document);
    init_translator();
    const QString english = translate(QStringLiteral("RestoreDialog"), QStringLiteral("Start Restore?"));
    if (english != QLatin1String("Start Restore?"))
        problems.append(QStringLiteral("English catalogue not found: %1").arg(english));
    document.set(QStringLiteral("general"), QStringLiteral("language"), QStringLiteral("de"));
    config().reset(document);
    update_locale();
    const QString german = translate(QStringLiteral("MainWindow"), QStringLiteral("Settings"));
    if (german == QLatin1String("Settings") || german.startsWith(QLatin1String("MainWindow.")))
        problems.append(QStringLiteral("German catalogue not found: %1").arg(german));

    for (const QString& problem : problems)
        std::fprintf(stderr, "%s\n", qPrintable(problem));
    std::printf("resource folder %s: %s\n", qPrintable(resource_folder()),
                problems.isEmpty() ? "ok" : "broken");
    return problems.isEmpty() ? 0 : 1;
}
