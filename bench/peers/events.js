'use strict';
// What both peers do with the events of a verified webhook body, as cardbot does: hand each one
// to a task of its own and answer without waiting for them.

// Schedules one task per event of the parsed body `hook` (which may be null or lack events).
function dispatchEvents(hook) {
  for (const event of (hook && hook.events) || []) {
    if (event) setImmediate(handleEvent, event);
  }
}

// The bot replies to no event: a message event ends here, any other kind would be reported.
function handleEvent(event) {
  return event.type === 'message';
}

module.exports = {dispatchEvents};
