'use strict';
// Peer: fastify that stores each verified body's events in PostgreSQL before it answers, with
// `pg` and one autocommit INSERT ... ON CONFLICT DO NOTHING per request (every event of the body
// in its rows), the plain way to make an acknowledgement durable in Node.js. A repeat's key is
// already there and inserts nothing. Events then run as tasks, as the memory peer's do.
const {Pool} = require('pg');
const {runCluster} = require('./cluster');
const {dispatchEvents} = require('./events');
const {webhookApp, listen, eventsOf, eventId, databaseSettings} = require('./webhook');

const createTable = `CREATE TABLE IF NOT EXISTS peer_events (
  destination text NOT NULL,
  event_id text NOT NULL,
  body text NOT NULL,
  received_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (destination, event_id))`;

const insertEvents = `INSERT INTO peer_events (destination, event_id, body)
  SELECT $1, id, body FROM unnest($2::text[], $3::text[]) AS e(id, body)
  ON CONFLICT DO NOTHING`;

async function prepare() {
  const pool = new Pool({...databaseSettings(), max: 1});
  await pool.query(createTable);
  await pool.end();
}

runCluster(
  'fastify-pg',
  ({port, secret}) => {
    const pool = new Pool(databaseSettings());
    const store = async (hook) => {
      const events = eventsOf(hook);
      if (events.length === 0) return;
      const destination = typeof hook.destination === 'string' ? hook.destination : '';
      await pool.query(insertEvents, [
        destination,
        events.map(eventId),
        events.map((event) => JSON.stringify(event)),
      ]);
      dispatchEvents(hook);
    };
    listen('fastify-pg', webhookApp(secret, store), port);
  },
  prepare,
);
