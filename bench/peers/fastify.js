'use strict';
// Peer: fastify with a hand-written signature check over the raw body (node:crypto HMAC and
// timingSafeEqual), the lean way to serve the same webhook in Node.js.
const crypto = require('node:crypto');
const fs = require('node:fs');
const fastify = require('fastify');
const {runCluster} = require('./cluster');
const {dispatchEvents} = require('./events');

runCluster('fastify', ({port, secret}) => {
  // With PEER_TLS_CERT and PEER_TLS_KEY (PEM files) it serves HTTPS itself, by Node's https.
  const tls = process.env.PEER_TLS_CERT
    ? {cert: fs.readFileSync(process.env.PEER_TLS_CERT), key: fs.readFileSync(process.env.PEER_TLS_KEY)}
    : null;
  const app = fastify({logger: false, https: tls});

  // Keep the body as received, whatever its type: the signature covers the exact bytes.
  app.removeAllContentTypeParsers();
  app.addContentTypeParser('*', {parseAs: 'buffer'}, (req, body, done) => done(null, body));

  app.get('/', (req, reply) => {
    reply.type('text/plain; charset=utf-8').send('Hello');
  });

  app.post('/line', (req, reply) => {
    const body = Buffer.isBuffer(req.body) ? req.body : Buffer.alloc(0);
    if (!signatureMatches(secret, body, req.headers['x-line-signature'])) {
      reply.code(403).send({message: 'sign verify fail'});
      return;
    }
    let hook;
    try {
      hook = JSON.parse(body.toString('utf8'));
    } catch {
      reply.code(500).send({message: 'internal error'});
      return;
    }
    dispatchEvents(hook);
    reply.send({message: 'success'});
  });

  app.listen({port, host: '127.0.0.1'}).catch((err) => {
    console.error(`fastify: ${err.message}`);
    process.exit(1);
  });
});

// Compares the Base64 HMAC-SHA256 of body under secret with the header, in constant time.
function signatureMatches(secret, body, header) {
  if (typeof header !== 'string' || header === '') return false;
  const expected = Buffer.from(crypto.createHmac('sha256', secret).update(body).digest('base64'));
  const given = Buffer.from(header);
  return given.length === expected.length && crypto.timingSafeEqual(given, expected);
}
