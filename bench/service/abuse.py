"""Clients that abuse the service's HTTP port, for its peak memory. Each
returns a line saying what the service did to them."""

import collections
import resource
import select
import socket
import time

from harness import LOOPBACK


def allow_sockets(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 100), hard))


def ready(socks, events, timeout):
    """The sockets among `socks` ready for `events` (select.POLLIN, POLLOUT)
    within `timeout` seconds; poll, since select stops at descriptor 1023."""
    poller = select.poll()
    by_fd = {}
    for s in socks:
        poller.register(s, events)
        by_fd[s.fileno()] = s
    return [by_fd[fd] for fd, _ in poller.poll(timeout * 1000)]


def status_of(sock):
    """The status code of what the service has written to this socket, 0 for a
    plain close, None while it says nothing."""
    try:
        data = sock.recv(4096, socket.MSG_DONTWAIT)
    except BlockingIOError:
        return None
    except OSError:
        return 0
    if not data:
        return 0
    parts = data.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else -1


NEVER_CONNECTED = -2
WORDS = {None: "still open", 0: "closed", -1: "answered garbage", NEVER_CONNECTED: "never connected"}


def summary(statuses):
    counts = collections.Counter(statuses)
    return ", ".join(f"{n} {WORDS.get(s, f'answered {s}')}"
                     for s, n in sorted(counts.items(), key=lambda i: -i[1]))


def open_paced(port, count, rate=2000.0):
    """`count` connections opened at a steady `rate` a second, whatever becomes
    of each: all at once, they overflow the listen queue, and the kernel's
    one-second SYN retry would be measured instead of the service. Returns
    them (non-blocking) and those that never connected."""
    allow_sockets(count)
    socks = []
    start = time.monotonic()
    try:
        for i in range(count):
            time.sleep(max(0.0, start + i / rate - time.monotonic()))
            s = socket.socket()
            socks.append(s)
            s.setblocking(False)
            s.connect_ex((LOOPBACK, port))
        pending = list(socks)
        deadline = time.monotonic() + 10
        while pending and time.monotonic() < deadline:
            for s in ready(pending, select.POLLOUT, 0.5):
                pending.remove(s)
        failed = [s for s in socks
                  if s in pending or s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0]
        return socks, failed
    except BaseException:
        for s in socks:
            s.close()
        raise


def idle_abuse(port, count, hold=3.0):
    """`count` connections that send nothing, held open together."""
    socks, failed = open_paced(port, count)
    try:
        time.sleep(hold)
        statuses = [NEVER_CONNECTED if s in failed else status_of(s) for s in socks]
        return f"{count} connections, {hold:g} s later: " + summary(statuses)
    finally:
        for s in socks:
            s.close()


def body_abuse(port, token, length, seconds):
    """A switch request announcing a body of `length` bytes, whose body then
    comes as fast as the service takes it, for `seconds` at most."""
    with socket.create_connection((LOOPBACK, port), timeout=10) as s:
        s.sendall(f"POST /api/v1/boxes/b0/channels/1/on HTTP/1.1\r\nHost: {LOOPBACK}\r\n"
                  f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
                  f"Content-Length: {length}\r\n\r\n".encode())
        s.setblocking(False)
        chunk = b" " * 65536
        sent = 0
        status = None
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and sent < length:
            if not ready([s], select.POLLIN | select.POLLOUT, 0.2):
                continue
            status = status_of(s)
            if status is not None:
                break
            try:
                sent += s.send(chunk[:min(len(chunk), length - sent)])
            except BlockingIOError:
                pass
            except (BrokenPipeError, ConnectionResetError):
                status = status_of(s) or 0
                break
        if status is None:
            time.sleep(0.2)
            status = status_of(s)
        answer = WORDS.get(status, f"answered {status}")
        return f"{length >> 20} MiB announced, {sent >> 10} KiB of it sent: {answer}"


def header_abuse(port, count, size, seconds=20.0):
    """`count` connections each sending a request head of `size` bytes, in
    turns, a few KiB at a time, while the service keeps taking them."""
    line = b"X-Fill: " + b"a" * 1014 + b"\r\n"
    head = (f"GET /api/v1/boxes/b0 HTTP/1.1\r\nHost: {LOOPBACK}\r\n".encode() +
            line * (size // len(line)) + b"\r\n")
    socks, failed = open_paced(port, count)
    offsets = {s: 0 for s in socks}
    statuses = {s: NEVER_CONNECTED for s in failed}
    try:
        deadline = time.monotonic() + seconds
        busy = [s for s in socks if s not in failed]
        while busy and time.monotonic() < deadline:
            for s in ready(busy, select.POLLOUT, 0.2):
                status = status_of(s)
                if status is not None:
                    statuses[s] = status
                    busy.remove(s)
                    continue
                try:
                    offsets[s] += s.send(head[offsets[s]:offsets[s] + 4096])
                except BlockingIOError:
                    pass
                except (BrokenPipeError, ConnectionResetError):
                    statuses[s] = status_of(s) or 0
                    busy.remove(s)
                    continue
                if offsets[s] >= len(head):
                    busy.remove(s)
        time.sleep(0.5)
        for s in socks:
            if s not in statuses:
                statuses[s] = status_of(s)
        sent = sum(offsets.values()) >> 10
        return (f"{count} heads of {size >> 10} KiB, {sent} KiB sent in all: " +
                summary(statuses.values()))
    finally:
        for s in socks:
            s.close()
