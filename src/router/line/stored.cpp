#include "router/line/stored.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/apimsg/apimsg.hpp"
#include "router/line/metrics.hpp"
#include "utils/thread_state.hpp"
#include "web/io_thread.hpp"
#include "web/later.hpp"

namespace line {
namespace {

using EventPtr = std::shared_ptr<const lineobj::EventObject>;

// The lists a body's events are gathered in before the store copies them.
struct BodyLists {
  std::vector<std::string_view> texts;
  std::vector<lineobj::IncomingEvent> incoming;
};

// The events of an I/O thread whose runs returned, to be marked done once the thread's output
// is written: one handover per turn of its task queue, not one per event.
struct ThreadMarks {
  std::vector<lineobj::EventKey> keys;
  std::size_t handovers_queued = 0;
};

// Marks the thread's runs done, after writing what they printed: a mark committed before that
// write, and then a kill, would lose the line of an event marked done.
void HandOver(lineobj::EventStore& store, ThreadMarks& marks) {
  if (marks.keys.empty()) return;
  if (utils::ThreadState* state = utils::ThreadState::Current()) state->output.Flush();
  store.MarkDone(marks.keys);
  marks.keys.clear();
}

// The 503 of a body whose events are not stored, its text made once.
const std::string& NotStoredText() {
  static const std::string text = boost::json::serialize(boost::json::object{{"message", kNotStoredMessage}});
  return text;
}
constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// Marks one finished run done: on the I/O thread that gathers its output, with the thread's
// next handover; elsewhere at once, its output written by now or gathered for this thread alone.
void Finished(lineobj::EventKey& key, lineobj::EventStore& store, web::IoThread* thread) {
  if (thread != nullptr && web::IoThread::Current() == thread) {
    thread->Local<ThreadMarks>().keys.push_back(std::move(key));
    return;
  }
  if (utils::ThreadState* state = utils::ThreadState::Current()) state->output.Flush();
  store.MarkDone(std::span<lineobj::EventKey>(&key, 1));
}

// The body's fresh events as tasks, in body order, and after them the handover of the thread's
// finished runs, which only the last handover queued makes.
void SubmitFresh(std::vector<EventPtr>& records, lineobj::StoredBody& stored,
                 utils::Executor& events, lineobj::EventStore& store, web::IoThread* thread) {
  std::vector<utils::Executor::Task> tasks;
  tasks.reserve(stored.fresh.size() + 1);
  for (std::size_t i = 0; i < stored.fresh.size(); ++i) {
    tasks.emplace_back([&store, thread, event = std::move(records[stored.fresh[i]]),
                        key = std::make_shared<lineobj::EventKey>(std::move(stored.keys[i]))] {
      if (store.Run(*key, event, 1)) Finished(*key, store, thread);
    });
  }
  if (thread != nullptr) {
    ++thread->Local<ThreadMarks>().handovers_queued;
    tasks.emplace_back([&store, thread] {
      // Run on another thread's executor, the runs have marked themselves.
      ThreadMarks& marks = thread->Local<ThreadMarks>();
      if (--marks.handovers_queued == 0) HandOver(store, marks);
    });
  }
  events.Submit(tasks);
}

// What the commit came to, on the body's I/O thread: the answer, then the runs.
void Conclude(web::Later& later, std::vector<EventPtr>& records, lineobj::StoredBody& stored,
              utils::Executor& events, lineobj::EventStore& store, web::IoThread* thread) {
  if (!stored.stored) {
    later.Answer(503, kJsonType, NotStoredText());
    CountBody(thread, BodyOutcome::kNotStored);
    return;
  }
  // In time, or answered 503 by its time-out already: the events are stored all the same.
  const apimsg::ResObject& success = apimsg::DefaultRes("Success");
  const bool in_time = later.JSON(static_cast<int>(success.Status), success.Obj);
  CountBody(thread, in_time ? BodyOutcome::kAnswered : BodyOutcome::kNotStored);
  // An owner that could not renew its lease in time starts nothing: its events are another
  // replica's to claim once the lease has lapsed.
  if (stored.fresh.empty() || !store.MayStart(stored.keys.front().owner)) return;
  SubmitFresh(records, stored, events, store, thread);
}

}  // namespace

void StoreAndAnswer(context::Context& c, const lineobj::HookEvent& hook, const std::string& body,
                    utils::Executor& events, lineobj::EventStore& store) {
  // What the store copies from: an I/O thread keeps the lists for all its bodies.
  web::IoThread* thread = c.Thread();
  BodyLists off_thread;
  BodyLists& lists = thread != nullptr ? thread->Local<BodyLists>() : off_thread;
  std::vector<std::string_view>& texts = lists.texts;
  std::vector<lineobj::IncomingEvent>& incoming = lists.incoming;
  lineobj::RawEventTexts(body, texts);
  incoming.clear();
  std::vector<EventPtr> records;
  records.reserve(hook.Events.size());
  for (std::size_t i = 0; i < hook.Events.size(); ++i) {
    const EventPtr& event = hook.Events[i];
    if (event == nullptr) continue;  // a null entry is no event: nothing to keep or run
    CountEvent(c, event->Type);
    // An id counts only with a destination to scope it.
    const bool keyed = !hook.Destination.empty() && !event->WebhookEventId.empty();
    incoming.push_back({keyed ? std::string_view(event->WebhookEventId) : std::string_view(),
                        texts[i]});
    records.push_back(event);
  }
  if (incoming.empty()) {
    CountBody(c, BodyOutcome::kAnswered);
    c.Success();
    return;
  }
  web::Later later = c.Defer(kStoreBound, {503, std::string(kJsonType), NotStoredText()});
  store.Store(hook.Destination, incoming, std::chrono::system_clock::now(),
              [later, records = std::move(records), &events, &store,
               thread](lineobj::StoredBody stored) mutable {
                later.Post([later, records = std::move(records), stored = std::move(stored),
                            &events, &store, thread]() mutable {
                  Conclude(later, records, stored, events, store, thread);
                });
              });
}

}  // namespace line
