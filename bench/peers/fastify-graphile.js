'use strict';
// Peer: fastify that queues each verified body's events as graphile-worker jobs before it
// answers: `addJob` for a body of one event, the queue's own `add_jobs` (one statement, one
// commit) for a body of more. Only the queueing is measured: no worker runs the jobs.
const {makeWorkerUtils, runMigrations} = require('graphile-worker');
const {runCluster} = require('./cluster');
const {webhookApp, listen, eventsOf, databaseSettings} = require('./webhook');

const addJobs = `SELECT graphile_worker.add_jobs(ARRAY(
  SELECT json_populate_recordset(NULL::graphile_worker.job_spec, $1::json)))`;

function workerOptions(poolSize) {
  const {host, port, user, password, database} = databaseSettings();
  const connectionString = `postgres://${encodeURIComponent(user)}:${encodeURIComponent(password)}@${host}:${port}/${database}`;
  return {connectionString, maxPoolSize: poolSize};
}

runCluster(
  'fastify-graphile',
  ({port, secret}) => {
    const utils = makeWorkerUtils(workerOptions(databaseSettings().max));
    const queue = async (hook) => {
      const events = eventsOf(hook);
      if (events.length === 0) return;
      const ready = await utils;
      if (events.length === 1) {
        await ready.addJob('webhook_event', events[0]);
        return;
      }
      const jobs = events.map((event) => ({identifier: 'webhook_event', payload: event}));
      await ready.withPgClient((client) => client.query(addJobs, [JSON.stringify(jobs)]));
    };
    listen('fastify-graphile', webhookApp(secret, queue), port);
  },
  () => runMigrations(workerOptions(1)),
);
