'use strict';
// Peer: express with the LINE SDK's own webhook middleware, the usual way a bot back end is
// written. The middleware reads the raw body, checks X-Line-Signature and parses the JSON.
const express = require('express');
const {middleware, SignatureValidationFailed} = require('@line/bot-sdk');
const {runCluster} = require('./cluster');
const {dispatchEvents} = require('./events');

runCluster('express', ({port, secret}) => {
  const app = express();
  app.set('etag', false);
  app.set('x-powered-by', false);

  app.get('/', (req, res) => {
    res.type('text/plain; charset=utf-8').send('Hello');
  });

  app.post('/line', middleware({channelSecret: secret}), (req, res) => {
    dispatchEvents(req.body);
    res.json({message: 'success'});
  });

  // The SDK reports a bad signature (and a body that is not JSON) through next(err).
  app.use((err, req, res, next) => {
    if (err instanceof SignatureValidationFailed) {
      res.status(403).json({message: 'sign verify fail'});
      return;
    }
    res.status(500).json({message: 'internal error'});
  });

  app.listen(port, '127.0.0.1');
});
