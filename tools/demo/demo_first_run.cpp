// The demo's --auto: signs in and completes the first run without the dialogs, exactly as they would
// (the access token, the computer, its repository, the default selections, the password in the
// keyring), so the client that starts next goes straight to the control panel and backs up.
// Nothing happens when this data directory is already set up.
//   demo_first_run USER PASSWORD

#include "account/api.h"
#include "foundation/config.h"
#include "foundation/paths.h"
#include "foundation/translator.h"
#include "setup/initializethread.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s USER PASSWORD\n", argv[0]);
        return 2;
    }
    const QString username = QString::fromLocal8Bit(argv[1]);
    const QString password = QString::fromLocal8Bit(argv[2]);
    if (const Status ready = setup_data_directory(); !ready) {
        std::fprintf(stderr, "demo: %s\n", qPrintable(ready.error()));
        return 1;
    }
    if (const Status loaded = init_config(); !loaded) {
        std::fprintf(stderr, "demo: %s\n", qPrintable(loaded.error()));
        return 1;
    }
    init_translator();
    if (client_initialized()) {
        std::printf("demo: %s is already signed in on this demo computer\n", qPrintable(username));
        return 0;
    }
    const std::optional<QJsonObject> reply = login(username, password);
    const QString token =
        reply ? reply->value("user").toObject().value("access_token").toString() : QString();
    if (token.isEmpty()) {
        std::fprintf(stderr, "demo: the sign-in as %s failed\n", qPrintable(username));
        return 1;
    }
    config().set(QStringLiteral("meta"), QStringLiteral("auth_token"), token);
    if (const QString failure = initialize_client(username, password); !failure.isEmpty()) {
        std::fprintf(stderr, "demo: the first run failed: %s\n", qPrintable(failure));
        return 1;
    }
    std::printf("demo: signed in as %s, computer registered, first backup next\n", qPrintable(username));
    return 0;
}
