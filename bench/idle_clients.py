#!/usr/bin/python3
"""Holds COUNT idle keep-alive connections to an HTTP server, for bench/run's memory figure.

    bench/idle_clients.py HOST PORT COUNT [REQUESTS]

Opens the connections one after another; on each it sends REQUESTS (default 1) GET "/" back to
back, each once the answer before it has come, and reads every whole answer, which must be 200
with the body "Hello". Once all of them have their answer it prints
"ready COUNT" and stays quiet, holding every connection open, until its standard input closes.
Then it prints "open N", the number of connections that the server has not closed meanwhile,
and exits. A connection that fails or gets another answer ends it at once with status 1.
With IDLE_CLIENTS_CA set to a PEM file of certificate authorities, the connections speak TLS,
checked against them (the host name is not checked).
"""
import os
import resource
import select
import socket
import ssl
import sys

REQUEST = b"GET / HTTP/1.1\r\nHost: bench\r\nUser-Agent: idle-clients\r\n\r\n"
EXPECTED_BODY = b"Hello"


def fail(message):
    print(f"idle_clients: {message}", file=sys.stderr, flush=True)
    sys.exit(1)


def raise_open_file_limit(count):
    """Every connection is a descriptor: lift the soft limit as far as the hard one allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = count + 64
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            fail(f"open-file limit {hard} is below {wanted}; raise it with ulimit -n")
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def read_answer(sock):
    """Reads one answer with a Content-Length; returns (status line, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            fail("the server closed a connection before it answered")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is None:
        fail(f"an answer without Content-Length: {lines[0]!r}")
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            fail("the server closed a connection in the middle of an answer")
        body += chunk
    return lines[0], body


def tls_context():
    ca_file = os.environ.get("IDLE_CLIENTS_CA")
    if not ca_file:
        return None
    context = ssl.create_default_context(cafile=ca_file)
    context.check_hostname = False
    return context


TLS = tls_context()


def open_connection(host, port, requests):
    sock = socket.create_connection((host, port), timeout=10)
    if TLS:
        sock = TLS.wrap_socket(sock)
    for _ in range(requests):
        sock.sendall(REQUEST)
        status, body = read_answer(sock)
        if not status.startswith(b"HTTP/1.1 200 ") or body != EXPECTED_BODY:
            fail(f"answered {status!r} {body!r}, not 200 {EXPECTED_BODY!r}")
    return sock


def count_still_open(socks):
    """A socket that has become readable while nobody sent anything was closed by the server."""
    poller = select.poll()
    for sock in socks:
        poller.register(sock, select.POLLIN | select.POLLRDHUP)
    closed = len(poller.poll(0))
    return len(socks) - closed


def main():
    if len(sys.argv) not in (4, 5):
        fail("usage: idle_clients.py HOST PORT COUNT [REQUESTS]")
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    requests = int(sys.argv[4]) if len(sys.argv) == 5 else 1
    raise_open_file_limit(count)
    socks = [open_connection(host, port, requests) for _ in range(count)]
    print(f"ready {len(socks)}", flush=True)
    sys.stdin.read()
    print(f"open {count_still_open(socks)}", flush=True)


if __name__ == "__main__":
    main()
