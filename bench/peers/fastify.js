'use strict';
// Peer: fastify with a hand-written signature check over the raw body, the lean way to serve
// the same webhook in Node.js. Events run as tasks after the answer, from memory alone.
const {runCluster} = require('./cluster');
const {dispatchEvents} = require('./events');
const {webhookApp, listen} = require('./webhook');

runCluster('fastify', ({port, secret}) => {
  listen('fastify', webhookApp(secret, dispatchEvents), port);
});
