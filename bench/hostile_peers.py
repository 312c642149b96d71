#!/usr/bin/env python3
"""Hostile peers for bench/hostile. Peers come from 127.0.0.2 and up, 50 per address, so that a
per-address limit does not refuse them all; the measured client is 127.0.0.1.

  hostile_peers.py stall PORT N READY_FILE
      N transfer connections that each stop inside a packet (every other one inside the
      header, the rest inside the body of a start packet); READY_FILE is written once all are
      open, then the peers hold until killed.
  hostile_peers.py intake PORT IDLE TRICKLE COUNT
      IDLE connections that send nothing and TRICKLE that send half a request and then one
      byte every 2 s; meanwhile COUNT /CheckProcessing requests from 127.0.0.1, one after the
      other, each on a new connection with a 2 s bound. Prints the answer times.
  hostile_peers.py dribble PORT ADDRESSES PER COUNT TARGET
      PER connections from each of ADDRESSES addresses (127.0.0.2 and up) that send a request
      head one byte every 5 s and connect again whenever the server closes one; meanwhile
      COUNT requests of TARGET from 127.0.0.1 (the CMS), as for intake.
"""
import resource
import socket
import struct
import sys
import threading
import time

PER_ADDRESS = 50
BOUND_S = 2.0


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def peer(port, i):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((f"127.0.0.{2 + i // PER_ADDRESS}", 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.connect(("127.0.0.1", port))
    return s


def stall(port, n, ready_file):
    peers = []
    for i in range(n):
        s = peer(port, i)
        path = f"D:\\stall\\{i}".encode()
        start = struct.pack("<BiI", 1, 5 + 4 + len(path) + 12, len(path)) + path + struct.pack("<qi", 0, 1)
        s.sendall(start[: 3 if i % 2 else 9])
        peers.append(s)
    with open(ready_file, "w") as f:
        f.write(f"{len(peers)}\n")
    while True:
        time.sleep(3600)


def check_processing(target=b"/CheckProcessing?Processing=bench"):
    """Seconds until the answer of one request of target; None when it did not come within the bound."""
    began = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=BOUND_S) as s:
            s.settimeout(max(0.01, BOUND_S - (time.monotonic() - began)))
            s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            got = b""
            while b"\r\n\r\n" not in got:
                left = BOUND_S - (time.monotonic() - began)
                if left <= 0:
                    return None
                s.settimeout(left)
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            if not got.startswith(b"HTTP/1.") or b"\r\n\r\n" not in got:
                return None
    except OSError:
        return None
    return time.monotonic() - began


def intake(port, idle, trickle, count):
    global PORT
    PORT = port
    held = []
    for i in range(idle):
        held.append(peer(port, i))
    trickling = []
    for i in range(trickle):
        s = peer(port, idle + i)
        s.sendall(b"GET /CheckProcessing?Processing=slow HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        trickling.append(s)
    stop = threading.Event()

    def drip():
        while not stop.wait(2.0):
            for s in trickling:
                try:
                    s.send(b"X")
                except OSError:
                    pass

    threading.Thread(target=drip, daemon=True).start()
    times = [check_processing() for _ in range(count)]
    stop.set()
    answered = sorted(t for t in times if t is not None)
    missed = len(times) - len(answered)
    # A request without an answer counts as the bound: the figure is then a floor.
    ranked = sorted((t if t is not None else BOUND_S) for t in times)
    p99 = ranked[min(len(ranked) - 1, int(len(ranked) * 0.99))] * 1000
    median = ranked[len(ranked) // 2] * 1000
    print(f"answers={len(answered)} missed={missed} p50_ms={median:.1f} p99_ms={p99:.1f}")
    for s in held + trickling:
        s.close()


def summary(times):
    answered = sorted(t for t in times if t is not None)
    missed = len(times) - len(answered)
    # A request without an answer counts as the bound: the figure is then a floor.
    ranked = sorted((t if t is not None else BOUND_S) for t in times)
    p99 = ranked[min(len(ranked) - 1, int(len(ranked) * 0.99))] * 1000
    median = ranked[len(ranked) // 2] * 1000
    return f"answers={len(answered)} missed={missed} p50_ms={median:.1f} p99_ms={p99:.1f}"


def dribble(port, addresses, per, count, target):
    global PORT
    PORT = port
    head = b"GET /CheckFile?FilePath=D:\\x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    slots = [(f"127.0.0.{2 + a}", None, 0) for a in range(addresses) for _ in range(per)]
    lock = threading.Lock()
    stop = threading.Event()

    def connect(address):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((address, 0))
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return None
        return s

    def holder():
        # Every 5 s each connection gets its next byte; a closed one is made again at once.
        while not stop.is_set():
            with lock:
                for i, (address, s, sent) in enumerate(slots):
                    if s is not None:
                        try:
                            if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                                raise OSError("closed")
                        except BlockingIOError:
                            pass
                        except OSError:
                            s.close()
                            s = None
                    if s is None:
                        s, sent = connect(address), 0
                    elif sent < len(head) - 1:
                        try:
                            s.send(head[sent:sent + 1])
                            sent += 1
                        except OSError:
                            pass
                    slots[i] = (address, s, sent)
            stop.wait(5.0)

    threading.Thread(target=holder, daemon=True).start()
    time.sleep(2.0)  # the crowd is in place
    times = [check_processing(target.encode()) for _ in range(count)]
    stop.set()
    print(summary(times))


def main():
    raise_descriptor_limit()
    mode = sys.argv[1]
    if mode == "stall":
        stall(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif mode == "intake":
        intake(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif mode == "dribble":
        dribble(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
    else:
        sys.exit(f"hostile_peers.py: unknown mode {mode}")


if __name__ == "__main__":
    main()
