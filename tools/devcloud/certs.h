#pragma once

#include <QString>

namespace devcloud {

// Creates <folder>/ca.pem, ca.key, server.pem and server.key on first start (with the openssl
// command), the server certificate valid for 127.0.0.1, ::1 and localhost.
bool ensure_certificates(const QString& folder, QString* error);

} // namespace devcloud
