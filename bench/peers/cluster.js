'use strict';
// Runs a peer server as a Node.js cluster, the way a bot operator scales one process over the
// cores it has. The primary only forks and supervises; each worker listens on the shared port.
const cluster = require('node:cluster');

// Settings from the environment that bench/run sets for every peer.
function peerSettings() {
  const port = Number(process.env.PEER_PORT);
  const secret = process.env.PEER_SECRET;
  const workers = Number(process.env.PEER_WORKERS || 2);
  if (!Number.isInteger(port) || port <= 0 || !secret || !(workers > 0)) {
    console.error('peer: PEER_PORT, PEER_SECRET (and optionally PEER_WORKERS) must be set');
    process.exit(2);
  }
  return {port, secret, workers};
}

// Forks `workers` copies of this script; in a worker, calls startWorker(settings), which must
// start listening on settings.port. The primary prints one line once every worker listens, and
// ends the whole cluster when a worker dies (a benchmark must not go on with fewer workers).
// `prepare(settings)`, when given, runs in the primary before the fork (a peer's tables), and
// a promise it returns is awaited.
function runCluster(name, startWorker, prepare = async () => {}) {
  const settings = peerSettings();
  if (!cluster.isPrimary) {
    startWorker(settings);
    return;
  }
  let listening = 0;
  cluster.on('listening', () => {
    listening += 1;
    if (listening === settings.workers) {
      console.error(`${name}: ${settings.workers} workers listening on 127.0.0.1:${settings.port}`);
    }
  });
  cluster.on('exit', (worker, code, signal) => {
    console.error(`${name}: worker ${worker.process.pid} ended (${signal || code})`);
    process.exit(1);
  });
  Promise.resolve(prepare(settings)).then(
    () => {
      for (let i = 0; i < settings.workers; i += 1) cluster.fork();
    },
    (err) => {
      console.error(`${name}: ${err.message}`);
      process.exit(1);
    },
  );
  // On SIGTERM the primary ends its workers first, so that none outlives it.
  process.on('SIGTERM', () => {
    cluster.removeAllListeners('exit');
    for (const worker of Object.values(cluster.workers)) worker.process.kill('SIGTERM');
    process.exit(0);
  });
}

module.exports = {runCluster};
