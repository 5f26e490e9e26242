/*
 * Provides random bytes, hashes and authenticated encryption on top of OpenSSL and Qt. Sealing
 * draws a fresh nonce and packs everything but the key into one byte array, which opening splits
 * again by fixed sizes. The two therefore have to agree on the layout and on the size constants.
 */
#include "crypto.h"

#include <QCryptographicHash>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace devcloud {

namespace {
constexpr int NONCE = 12;
constexpr int TAG = 16;
// The count goes into the hash, so changing it makes password hashes computed earlier stop
// matching.
constexpr int ITERATIONS = 20000;
} // namespace

QByteArray random_bytes(int count)
{
    QByteArray bytes(count, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count);
    return bytes;
}

QString sha256_hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QByteArray password_hash(const QString& password, const QByteArray& salt)
{
    const QByteArray utf8 = password.toUtf8();
    QByteArray out(32, '\0');
    PKCS5_PBKDF2_HMAC(utf8.constData(), int(utf8.size()),
                      reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()), ITERATIONS,
                      EVP_sha256(), int(out.size()), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// The key must hold 32 bytes, as AES-256 reads that many. GCM keeps the length of the text, so 5
// plain bytes become 12 + 5 + 16 = 33. Even an empty text gives 28 bytes, which keeps an empty
// result unambiguous as a failure.
QByteArray seal(const QByteArray& key, const QByteArray& plain)
{
    const QByteArray nonce = random_bytes(NONCE);
    QByteArray cipher(plain.size(), '\0');
    QByteArray tag(TAG, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    // The tag can only be fetched after the final call, which completes it. In GCM that call puts
    // out no further bytes, so it needs no buffer.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.constData()),
                                 reinterpret_cast<const unsigned char*>(nonce.constData())) == 1 &&
              EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &length,
                                reinterpret_cast<const unsigned char*>(plain.constData()),
                                int(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, nullptr, &length) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG, tag.data()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? nonce + cipher + tag : QByteArray();
}

QByteArray open_sealed(const QByteArray& key, const QByteArray& sealed, bool* ok)
{
    *ok = false;
    // Anything under 28 bytes cannot hold a nonce and a tag, and the cipher length computed below
    // would be negative.
    if (sealed.size() < NONCE + TAG)
        return {};
    const QByteArray nonce = sealed.left(NONCE);
    const QByteArray cipher = sealed.mid(NONCE, sealed.size() - NONCE - TAG);
    QByteArray tag = sealed.right(TAG);
    QByteArray plain(cipher.size(), '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The expected tag has to be set before the final call, because that call compares it and
    // fails on a wrong key or changed data.
    int length = 0;
    *ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                             reinterpret_cast<const unsigned char*>(key.constData()),
                             reinterpret_cast<const unsigned char*>(nonce.constData())) == 1 &&
          EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &length,
                            reinterpret_cast<const unsigned char*>(cipher.constData()),
                            int(cipher.size())) == 1 &&
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG, tag.data()) == 1 &&
          EVP_DecryptFinal_ex(ctx, nullptr, &length) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // Decrypted bytes are handed out only once the tag has matched. An empty text also opens to an
    // empty array, so callers must look at *ok.
    return *ok ? plain : QByteArray();
}

} // namespace devcloud
