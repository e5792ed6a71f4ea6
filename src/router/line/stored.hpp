#pragma once

#include <string>

#include "modules/context/context.hpp"
#include "modules/lineobj/event_store.hpp"
#include "modules/lineobj/lineobj.hpp"
#include "utils/executor.hpp"

// The webhook's answer with the durable store: 200 once the body's events are committed.
namespace line {

/// How long a body waits for its commit before it is answered 503.
inline constexpr std::chrono::milliseconds kStoreBound{1000};
/// The message of that 503.
inline constexpr std::string_view kNotStoredMessage = "events not stored";

/// Hands the events of `hook`, read from `body`, to `store` and answers once they are
/// committed: 200 "success", after which the events that are not repeats run on `events` in
/// body order (each then marked done once its output has left the process); 503 with
/// kNotStoredMessage when the commit fails or takes longer than kStoreBound.
void StoreAndAnswer(context::Context& c, const lineobj::HookEvent& hook, const std::string& body,
                    utils::Executor& events, lineobj::EventStore& store);

}  // namespace line
