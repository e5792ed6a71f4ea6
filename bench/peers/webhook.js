'use strict';
// The webhook route every fastify peer shares: the body kept as received, the signature checked
// over its exact bytes (node:crypto HMAC and timingSafeEqual), the JSON parsed, then the peer's
// own handling of the parsed body before the 200.
const crypto = require('node:crypto');
const fs = require('node:fs');
const fastify = require('fastify');

// A fastify app with GET "/" and POST "/line". `handle(hook)` gets each verified, parsed body;
// it returns nothing to answer at once, or a promise to answer once it has settled (503 when it
// rejects, as a store that failed must not acknowledge).
function webhookApp(secret, handle) {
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
    const stored = handle(hook);
    if (!stored) {
      reply.send({message: 'success'});
      return;
    }
    stored.then(
      () => reply.send({message: 'success'}),
      () => reply.code(503).send({message: 'store unavailable'}),
    );
  });
  return app;
}

// Listens on 127.0.0.1:port, ending the worker when it cannot.
function listen(name, app, port) {
  app.listen({port, host: '127.0.0.1'}).catch((err) => {
    console.error(`${name}: ${err.message}`);
    process.exit(1);
  });
}

// Compares the Base64 HMAC-SHA256 of body under secret with the header, in constant time.
function signatureMatches(secret, body, header) {
  if (typeof header !== 'string' || header === '') return false;
  const expected = Buffer.from(crypto.createHmac('sha256', secret).update(body).digest('base64'));
  const given = Buffer.from(header);
  return given.length === expected.length && crypto.timingSafeEqual(given, expected);
}

// The events of a parsed body that are objects (a body may lack events or hold nulls).
function eventsOf(hook) {
  return ((hook && hook.events) || []).filter((event) => event && typeof event === 'object');
}

// The key an event is stored under: its webhookEventId, or an id of its own when it has none.
function eventId(event) {
  return typeof event.webhookEventId === 'string' ? event.webhookEventId : crypto.randomUUID();
}

// The PostgreSQL connection the store peers use, from bench/run's CARDBOT_PG_* variables.
function databaseSettings() {
  const env = process.env;
  return {
    host: env.CARDBOT_PG_HOST,
    port: Number(env.CARDBOT_PG_PORT),
    user: env.CARDBOT_PG_USER,
    password: env.CARDBOT_PG_PASS,
    database: env.CARDBOT_PG_DB,
    max: Number(env.PEER_PG_POOL || 32),
  };
}

module.exports = {webhookApp, listen, eventsOf, eventId, databaseSettings};
