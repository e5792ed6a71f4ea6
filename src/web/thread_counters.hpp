#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace web {

/// A count with one writer, the I/O thread that owns it, and readers on any thread. The writer
/// adds with a relaxed load and store, no locked instruction: on the request path it costs what
/// a plain integer does.
class Counter {
 public:
  void Add(std::uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_ = 0;
};

/// A level that its one writer raises and lowers (connections waiting, say); readable anywhere.
class Level {
 public:
  void Add(std::int64_t n) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::int64_t Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_ = 0;
};

/// The upper bounds of the request duration histogram's buckets, in seconds.
inline constexpr std::array<double, 15> kDurationBounds{
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

/// The requests of one route of the engine: a count per status code and their durations.
struct RouteMetrics {
  static constexpr int kFirstStatus = 100;
  static constexpr int kLastStatus = 599;

  /// Counts one answered request; a status outside 100-599 counts as 500.
  void Record(int status, std::chrono::steady_clock::duration took) {
    if (status < kFirstStatus || status > kLastStatus) status = 500;
    by_status[static_cast<std::size_t>(status - kFirstStatus)].Add();
    const double seconds = std::chrono::duration<double>(took).count();
    std::size_t bucket = 0;
    while (bucket < kDurationBounds.size() && seconds > kDurationBounds[bucket]) ++bucket;
    buckets[bucket].Add();
    nanoseconds.Add(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
  }

  std::array<Counter, kLastStatus - kFirstStatus + 1> by_status;  // [status - 100]
  std::array<Counter, kDurationBounds.size() + 1> buckets;        // not cumulated; last: above
  Counter nanoseconds;                                            // the durations' sum
};

/// The outcomes of TLS handshakes on the service port, as ThreadMetrics counts them: done in
/// full, resumed from a ticket, failed (a protocol error, plain HTTP, no shared cipher) and
/// never ended (the client left, or the time-out cut it).
inline constexpr std::array<const char*, 4> kTlsOutcomes{"full", "resumed", "failed", "incomplete"};
/// The protocol versions of the handshakes done, as ThreadMetrics counts them.
inline constexpr std::array<const char*, 2> kTlsVersions{"TLSv1.2", "TLSv1.3"};

/// The request counters of one I/O thread, held by its web::IoThread (IoThread::Metrics()).
/// Only that thread writes them, as relaxed atomics of one writer each, so the request path
/// shares no cache line with another thread; a reader on another thread (a scrape) visits every
/// I/O thread through Server::VisitIoThreads and sums.
struct ThreadMetrics {
  /// Routes have a slot each in the engine (Engine::RouteSlots): these first two, then its
  /// paths; paths beyond the slots share the last one.
  static constexpr std::size_t kNotFoundSlot = 0;
  static constexpr std::size_t kRedirectSlot = 1;
  static constexpr std::size_t kRouteSlots = 12;
  /// The statuses the server answers before any route, in this order.
  static constexpr std::array<int, 4> kRefusalStatuses{400, 408, 413, 431};

  /// Counts a request that the server refused with `status` (one of kRefusalStatuses; any
  /// other counts as 400, the malformed request).
  void CountRefusal(int status) {
    std::size_t index = 0;
    for (std::size_t i = 0; i < kRefusalStatuses.size(); ++i) {
      if (kRefusalStatuses[i] == status) index = i;
    }
    refused[index].Add();
  }

  std::array<RouteMetrics, kRouteSlots> routes;
  std::array<Counter, kRefusalStatuses.size()> refused;
  // Connections: accepted and closed, each on the connection's own thread; open is their
  // difference, summed over the threads.
  Counter connections_accepted;
  Counter connections_closed;
  Level connections_idle;  // kept alive, waiting for their next request
  // TLS handshakes, by outcome (kTlsOutcomes) and, of those done, by version (kTlsVersions).
  std::array<Counter, kTlsOutcomes.size()> tls_handshakes;
  std::array<Counter, kTlsVersions.size()> tls_versions;
  // TLS connections that failed after their handshake (a record that does not decrypt, a
  // message out of place): closed, with OpenSSL's alert.
  Counter tls_errors;
};

}  // namespace web
