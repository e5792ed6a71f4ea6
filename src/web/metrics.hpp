#pragma once

namespace web {

/// The request counters of one I/O thread, held by its web::IoThread (IoThread::Metrics()).
/// Only that thread writes them, as relaxed atomics of one writer each, so the request path
/// shares no cache line with another thread; a reader on another thread (a scrape) visits every
/// I/O thread through Server::VisitIoThreads and sums. Members are added here as the service
/// comes to count things; none yet.
struct ThreadMetrics {};

}  // namespace web
