/*
 * Makes a small private certificate authority and a server certificate signed by it, by running
 * the openssl command in the data folder. One helper runs each command and turns a failure into a
 * message, and the public function chains three such runs. A folder that already has the needed
 * files is left as it is, so clients that trust its ca.pem keep working across restarts.
 */
#include "certs.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace devcloud {

namespace {
// Fails on a timeout of 60 seconds, a crash or a non-zero exit code. The message names the
// subcommand, as in "openssl req failed: ...", and *error is left alone on success.
bool openssl(const QStringList& arguments, const QString& folder, QString* error)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2")
                     .arg(arguments.value(0), QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    return true;
}
} // namespace

bool ensure_certificates(const QString& folder, QString* error)
{
    const auto exists = [&](const char* name) {
        return QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(name));
    };
    // If one of the three is absent, the whole set is made again, because a server certificate
    // only verifies against the authority that signed it.
    if (exists("ca.pem") && exists("server.pem") && exists("server.key"))
        return true;

    QFile extensions(folder + QStringLiteral("/server.ext"));
    if (!extensions.open(QIODevice::WriteOnly)) {
        *error = extensions.errorString();
        return false;
    }
    extensions.write("subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
                     "basicConstraints=critical,CA:FALSE\n"
                     "keyUsage=critical,digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage=serverAuth\n");
    extensions.close();

    // The order matters: the authority comes first, then the server's key and request, then the
    // signature that needs both. The first failure stops the chain, and its message stays in
    // *error.
    const bool made =
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj",
                 "/CN=devcloud local CA", "-keyout", "ca.key", "-out", "ca.pem", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                folder, error) &&
        openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key",
                 "-out", "server.csr"},
                folder, error) &&
        openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                 "-days", "825", "-out", "server.pem", "-extfile", "server.ext"},
                folder, error);
    // The keys are written without a passphrase (-nodes), so file permissions are what restricts
    // their use.
    for (const char* key : {"ca.key", "server.key"})
        QFile::setPermissions(folder + QLatin1Char('/') + QLatin1String(key),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return made;
}

} // namespace devcloud
