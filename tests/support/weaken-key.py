#!/usr/bin/python3
"""Rewrites a restic repository's key files with cheap key-derivation settings, for tests only.

   weaken-key.py REPOSITORY_FOLDER PASSWORD

Each key file under keys/ is opened with the password, and written again under the same password
with scrypt N=1024, r=1, p=1, so that every engine command opens the repository in a millisecond
instead of half a second. The master key, and so every stored byte, stays as it was."""
import base64, hashlib, json, os, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.poly1305 import Poly1305

def mask_r(r):
    r = bytearray(r)
    r[3] &= 15; r[7] &= 15; r[11] &= 15; r[15] &= 15
    r[4] &= 252; r[8] &= 252; r[12] &= 252
    return bytes(r)

def mac_key(k, r, nonce):
    encryptor = Cipher(algorithms.AES(k), modes.ECB()).encryptor()
    s = encryptor.update(nonce) + encryptor.finalize()
    return mask_r(r) + s

def derive(password, salt, n, r, p):
    key = hashlib.scrypt(password, salt=salt, n=n, r=r, p=p, maxmem=2**31 - 1, dklen=64)
    return key[:32], key[32:48], key[48:64]

def decrypt(password, keyfile):
    enc, k, r = derive(password, base64.b64decode(keyfile["salt"]), keyfile["N"], keyfile["r"], keyfile["p"])
    data = base64.b64decode(keyfile["data"])
    nonce, ciphertext, tag = data[:16], data[16:-16], data[-16:]
    Poly1305.verify_tag(mac_key(k, r, nonce), ciphertext, tag)
    decryptor = Cipher(algorithms.AES(enc), modes.CTR(nonce)).decryptor()
    return decryptor.update(ciphertext) + decryptor.finalize()

def encrypt(password, plain, keyfile):
    salt = os.urandom(64)
    n, r_, p = 1024, 1, 1
    enc, k, r = derive(password, salt, n, r_, p)
    nonce = os.urandom(16)
    encryptor = Cipher(algorithms.AES(enc), modes.CTR(nonce)).encryptor()
    ciphertext = encryptor.update(plain) + encryptor.finalize()
    tag = Poly1305.generate_tag(mac_key(k, r, nonce), ciphertext)
    weak = dict(keyfile)
    weak.update({"N": n, "r": r_, "p": p, "salt": base64.b64encode(salt).decode(),
                 "data": base64.b64encode(nonce + ciphertext + tag).decode()})
    return json.dumps(weak).encode()

def main():
    folder, password = sys.argv[1], sys.argv[2].encode()
    keys = os.path.join(folder, "keys")
    for name in os.listdir(keys):
        path = os.path.join(keys, name)
        with open(path, "rb") as f:
            keyfile = json.loads(f.read())
        weak = encrypt(password, decrypt(password, keyfile), keyfile)
        new_path = os.path.join(keys, hashlib.sha256(weak).hexdigest())
        with open(new_path, "wb") as f:
            f.write(weak)
        os.chmod(new_path, 0o400)
        os.remove(path)
    return 0

if __name__ == "__main__":
    sys.exit(main())
