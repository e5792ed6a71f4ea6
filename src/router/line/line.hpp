#pragma once

#include <string>
#include <string_view>

#include "modules/context/context.hpp"
#include "modules/lineobj/event_store.hpp"
#include "utils/executor.hpp"
#include "web/context.hpp"
#include "web/engine.hpp"

// The LINE webhook's request pipeline: GetRawBody, then VerifyLine, then LineWebhook.
namespace line {

/// The key of the raw request body (a RawBody) in the request's store.
inline constexpr std::string_view kRawBodyKey = "rawbody";

/// What GetRawBody stores under `rawbody`: the request's body, where the server read it; valid
/// while the request's chain runs. (One pointer, which std::any holds without allocating.)
struct RawBody {
  const std::string* bytes;
};

/// Reads the whole request body, leaving it in place, and stores it under `rawbody`, then runs
/// the rest of the chain; answers 400 "body read fail" when the body cannot be read.
void GetRawBody(context::Context& c);

/// Runs the rest of the chain only when `X-Line-Signature` is the Base64 HMAC-SHA256 of the
/// raw body under the channel secret (read from the configuration on every call); answers
/// 403 "sign verify fail" otherwise (always, while no secret is configured), 400 without a
/// usable `rawbody`, 500 when the digest cannot be computed.
void VerifyLine(context::Context& c);

/// Reads the raw body's events and submits one task running MessageEvent for each non-empty
/// one to `events`, then answers 200 "success" without waiting for them; 500 when the body
/// cannot be read as a webhook body, 400 without a usable `rawbody`.
///
/// The per-event handler must not block, or must be given a pool: the service's executor runs
/// the tasks on the I/O thread that read the webhook (web::IoThreadExecutor), where a task that
/// waits holds up every connection of that thread. A handler that must wait (a database query,
/// a call to the platform) needs a utils::WorkerPool as `events`.
///
/// With a durable `store` (events.store: database), the answer waits for the commit of the
/// body's events instead (see StoreAndAnswer).
void LineWebhook(context::Context& c, utils::Executor& events,
                 lineobj::EventStore* store = nullptr);

/// The route chain of POST "/line" and "/line/": the three handlers above, each wrapped by
/// PatchCtx, the per-event tasks going to `events` and the events to `store` when there is
/// one; both must outlive the chain.
web::HandlersChain WebhookChain(utils::Executor& events, lineobj::EventStore* store = nullptr);

/// Registers POST "/line" and POST "/line/" with WebhookChain(events), and the webhook's
/// counters (WebhookCounters) as a slot of every I/O thread that serves `engine`.
void Register(web::Engine& engine, utils::Executor& events,
              lineobj::EventStore* store = nullptr);

}  // namespace line
