#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "web/tls_stream.hpp"

namespace web {

/// Stream hooks, overloaded per stream type: sockets (TCP, and local ones in tests) and, by the
/// generic ones, in-memory test streams.
template <class Protocol, class Executor>
void ShutdownSend(boost::asio::basic_stream_socket<Protocol, Executor>& socket) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::socket_base::shutdown_send, ignored);
}
template <class Stream>
void ShutdownSend(Stream&) {}
template <class Protocol, class Executor>
void CloseStream(boost::asio::basic_stream_socket<Protocol, Executor>& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}
template <class Stream>
void CloseStream(Stream& stream) {
  stream.close();
}
/// Ends the read in progress with an error, keeping the connection.
template <class Protocol, class Executor>
void CancelRead(boost::asio::basic_stream_socket<Protocol, Executor>& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
}
/// A stream that cannot cancel a read: it goes on waiting.
template <class Stream>
void CancelRead(Stream&) {}
/// Whether the peer has closed the connection: its end of stream, or a reset, is all there is
/// left to read.
template <class Protocol, class Executor>
bool PeerClosed(boost::asio::basic_stream_socket<Protocol, Executor>& socket) {
  char byte = 0;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}
/// A stream that cannot tell: its peer is there.
template <class Stream>
bool PeerClosed(Stream&) {
  return false;
}
/// Calls `handler` once `socket` has bytes to read, has ended or failed, or is closed; holds
/// no buffer meanwhile.
template <class Protocol, class Executor, class Handler>
void AwaitReadable(boost::asio::basic_stream_socket<Protocol, Executor>& socket, Handler handler) {
  socket.async_wait(
      boost::asio::socket_base::wait_read,
      [handler = std::move(handler)](boost::system::error_code) mutable { handler(); });
}
/// A stream that cannot tell readiness: the handler runs soon, and the read that follows waits.
template <class Stream, class Handler>
void AwaitReadable(Stream& stream, Handler handler) {
  boost::asio::post(stream.get_executor(), std::move(handler));
}
/// Whether bytes have come that the session has not read yet.
template <class Protocol, class Executor>
bool HasUnread(boost::asio::basic_stream_socket<Protocol, Executor>& socket) {
  boost::system::error_code ec;
  return socket.available(ec) != 0 && !ec;
}
/// A stream that cannot tell: nothing unread.
template <class Stream>
bool HasUnread(Stream&) {
  return false;
}
/// TLS: close_notify before the socket's end; readable also when OpenSSL already holds input,
/// and only once the handshake is done (which the session waits for first).
inline void ShutdownSend(TlsStream& stream) { stream.ShutdownSend(); }
inline void CloseStream(TlsStream& stream) { stream.Close(); }
inline void CancelRead(TlsStream& stream) { stream.Cancel(); }
template <class Handler>
void AwaitReadable(TlsStream& stream, Handler handler) {
  stream.AwaitReadable(std::move(handler));
}
inline bool HasUnread(TlsStream& stream) { return stream.HasUnread(); }
/// Whether a stream shakes hands before its first request, in TlsStream::AsyncHandshake.
template <class Stream>
inline constexpr bool kHandshakes = false;
template <>
inline constexpr bool kHandshakes<TlsStream> = true;

}  // namespace web
