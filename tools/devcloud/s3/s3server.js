// devcloud's S3 storage: s3rver over TLS with devcloud's certificate, accepting only the key pair
// that devcloud hands out. devcloud starts it and stops it; it also ends when devcloud's end of its
// standard input closes, so it never outlives devcloud.
//   node s3server.js NODE_MODULES DATA_DIR ADDRESS PORT CERT KEY
// The key pair comes in the environment (DEVCLOUD_S3_KEY, DEVCLOUD_S3_SECRET), not on the command
// line. Once it listens it prints "s3 ready port=<port>". s3rver checks the key id of every request
// but not a version 4 signature, so a wrong secret with the right key id is not noticed here.
'use strict';

const fs = require('fs');
const path = require('path');

const [modules, directory, address, port, cert, key] = process.argv.slice(2);
const keyId = process.env.DEVCLOUD_S3_KEY;
const secret = process.env.DEVCLOUD_S3_SECRET;
if (!key || !keyId || !secret) {
  process.stderr.write('usage: node s3server.js NODE_MODULES DATA_DIR ADDRESS PORT CERT KEY\n');
  process.exit(2);
}

const S3rver = require(path.join(modules, 's3rver'));
const AWSAccount = require(path.join(modules, 's3rver', 'lib', 'models', 'account'));
// Only devcloud's key pair: the well-known default one is revoked.
AWSAccount.DUMMY_ACCOUNT.revokeAccessKey('S3RVER');
AWSAccount.DUMMY_ACCOUNT.createKeyPair(keyId, secret);

const server = new S3rver({
  directory,
  address,
  port: Number(port),
  cert: fs.readFileSync(cert),
  key: fs.readFileSync(key),
  silent: true,
  vhostBuckets: false,
});
server.run().then(
  (listening) => process.stdout.write(`s3 ready port=${listening.port}\n`),
  (error) => {
    process.stderr.write(`s3: ${error.message}\n`);
    process.exit(1);
  },
);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
