// Runs ML-KEM-768 (@noble/post-quantum) and the round-3 Kyber768 (crystals-kyber) on the inputs the
// C++ test wrote, for comparison with the own implementation.
//   node npm_peers.mjs <folder holding node_modules> <inputs file>
// Input lines: "d||z m bad_ct" (hex). Output lines, per input and per variant:
//   "mlkem|kyber ek dk ct ss rejected_ss" (hex), where rejected_ss is the decapsulation of bad_ct.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import crypto from 'node:crypto';

const [, , prefix, inputsFile] = process.argv;
const modules = join(prefix, 'node_modules');
const { ml_kem768 } = await import(join(modules, '@noble/post-quantum/ml-kem.js'));

// crystals-kyber draws its randomness from webcrypto; feed it the test's bytes in its order
// (d, then z at key generation; m at encapsulation).
let queue = [];
crypto.webcrypto.getRandomValues = (arr) => {
  const want = arr.length;
  const next = queue.shift();
  if (!next || next.length !== want) throw new Error(`unexpected randomness request of ${want}`);
  arr.set(next);
  return arr;
};
const require = createRequire(join(modules, 'crystals-kyber', 'index.js'));
const kyber = require(join(modules, 'crystals-kyber', 'kyber768.js'));
const KeyGen768 = kyber.KeyGen768 ?? globalThis.KeyGen768;
const Encrypt768 = kyber.Encrypt768 ?? globalThis.Encrypt768;
const Decrypt768 = kyber.Decrypt768 ?? globalThis.Decrypt768;

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const out = [];
for (const line of readFileSync(inputsFile, 'utf8').split('\n')) {
  if (!line) continue;
  const [seedHex, mHex, badHex] = line.split(' ');
  const seed = unhex(seedHex), m = unhex(mHex), bad = unhex(badHex);
  {
    const { publicKey, secretKey } = ml_kem768.keygen(seed);
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
    const again = ml_kem768.decapsulate(cipherText, secretKey);
    if (hex(again) !== hex(sharedSecret)) throw new Error('noble does not agree with itself');
    const rejected = ml_kem768.decapsulate(bad, secretKey);
    out.push(`mlkem ${hex(publicKey)} ${hex(secretKey)} ${hex(cipherText)} ${hex(sharedSecret)} ${hex(rejected)}`);
  }
  {
    queue = [seed.slice(0, 32), seed.slice(32)];
    const [pk, sk] = KeyGen768();
    queue = [m];
    const [ct, ss] = Encrypt768(pk);
    const rejected = Decrypt768(Array.from(bad), sk);
    out.push(`kyber ${hex(pk)} ${hex(sk)} ${hex(ct)} ${hex(ss)} ${hex(rejected)}`);
  }
}
process.stdout.write(out.join('\n') + '\n');
