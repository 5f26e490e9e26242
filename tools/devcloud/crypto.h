#pragma once

#include <QByteArray>
#include <QString>

// Small wrappers over OpenSSL for the stand-in's secrets at rest.
namespace devcloud {

QByteArray random_bytes(int count);
QString sha256_hex(const QByteArray& data);
// PBKDF2-HMAC-SHA256 of a password with its salt.
QByteArray password_hash(const QString& password, const QByteArray& salt);
// AES-256-GCM; the result holds the nonce, the cipher text and the tag. Empty on failure.
QByteArray seal(const QByteArray& key, const QByteArray& plain);
QByteArray open_sealed(const QByteArray& key, const QByteArray& sealed, bool* ok);

} // namespace devcloud
