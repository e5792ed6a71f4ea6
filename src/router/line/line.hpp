#pragma once

#include <string_view>

#include "modules/context/context.hpp"
#include "web/context.hpp"
#include "web/engine.hpp"

// The LINE webhook's request pipeline: GetRawBody, then VerifyLine, then LineWebhook.
namespace line {

/// The key of the raw request body (a std::string) in the request's store.
inline constexpr std::string_view kRawBodyKey = "rawbody";

/// Reads the whole request body and stores it under `rawbody`, then runs the rest of the
/// chain; answers 400 "body read fail" when the body cannot be read.
void GetRawBody(context::Context& c);

/// Runs the rest of the chain only when `X-Line-Signature` is the Base64 HMAC-SHA256 of the
/// raw body under the channel secret (read from the configuration on every call); answers
/// 403 "sign verify fail" otherwise (always, while no secret is configured), 400 without a
/// usable `rawbody`, 500 when the digest cannot be computed.
void VerifyLine(context::Context& c);

/// Reads the raw body's events and queues MessageEvent for each non-empty one on the event
/// pool, then answers 200 "success" without waiting for them; 500 when the body cannot be
/// read as a webhook body, 400 without a usable `rawbody`.
void LineWebhook(context::Context& c);

/// The route chain of POST "/line" and "/line/": the three handlers above, each wrapped by
/// PatchCtx.
web::HandlersChain WebhookChain();

/// Registers POST "/line" and POST "/line/" with WebhookChain().
void Register(web::Engine& engine);

}  // namespace line
