#!/usr/bin/python3
"""HTTP/2 clients made by hand that reset their streams, against a running agent (a host of
3,000 VMs: `scripts/sim-host --scenario` with tests/support/many_vms.hpp's host; the agent at
KORB_LOG=http_server::http2=debug logs how many resets ended a connection). One connection each;
prints what it sent, the answers that came (those with a message), and the GOAWAY (its code, last
stream and text) when one came.

    reset_clients.py --target HOST:PORT --uuid U beside N
        N times: a GetVe, a reset of a stream above it never to be opened, then a GetVe on a
        lower stream than the reset's (grpc-core's order); the answers of each 50 awaited
    reset_clients.py --target HOST:PORT --uuid U rapid N [--answered-first M]
        a GetVe and its reset at once, N times, as fast as the socket takes them (after M GetVe
        answered)
    reset_clients.py --target HOST:PORT --uuid U idle N [--answered-first M]
        resets of streams never opened, N times
    reset_clients.py --target HOST:PORT --uuid U burst N [--every K] [--delay S]
        5 times: N GetVe whose requests have not ended, then S seconds later every Kth of them
        reset and the rest ended, their answers awaited
"""
import argparse
import socket
import struct
import threading
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
CODES = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 3: "FLOW_CONTROL_ERROR",
         6: "FRAME_SIZE_ERROR", 7: "REFUSED_STREAM", 8: "CANCEL", 11: "ENHANCE_YOUR_CALM"}


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def literal(name, value):
    name, value = name.encode(), value.encode()
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", required=True)
    parser.add_argument("--uuid", required=True)
    parser.add_argument("mode", choices=["beside", "rapid", "idle", "burst"])
    parser.add_argument("--delay", type=float, default=0)
    parser.add_argument("--every", type=int, default=1)
    parser.add_argument("count", type=int)
    parser.add_argument("--answered-first", type=int, default=0)
    args = parser.parse_args()
    host, port = args.target.rsplit(":", 1)
    block = (literal(":method", "POST") + literal(":scheme", "http") +
             literal(":path", "/protocol.Compute/GetVe") + literal(":authority", "x") +
             literal("content-type", "application/grpc") + literal("te", "trailers"))
    uuid = args.uuid.encode()
    message = b"\x0a" + bytes([len(uuid)]) + uuid
    body = b"\x00" + struct.pack(">I", len(message)) + message

    def get_ve(stream):
        return frame(HEADERS, 0x4, stream, block) + frame(DATA, 0x1, stream, body)

    def reset(stream):
        return frame(RST, 0, stream, struct.pack(">I", 8))

    sock = socket.create_connection((host, int(port)))
    lock = threading.Lock()
    state = {"answered": 0, "messages": 0, "goaway": None, "eof": False}
    cond = threading.Condition()

    def send(data):
        with lock:
            sock.sendall(data)

    def reader():
        buf = b""
        while True:
            try:
                got = sock.recv(65536)
            except OSError:
                got = b""
            if not got:
                with cond:
                    state["eof"] = True
                    cond.notify_all()
                return
            buf += got
            while len(buf) >= 9:
                length = int.from_bytes(buf[:3], "big")
                if len(buf) < 9 + length:
                    break
                kind, flags = buf[3], buf[4]
                payload = buf[9:9 + length]
                buf = buf[9 + length:]
                with cond:
                    if kind == HEADERS and flags & 0x1:
                        state["answered"] += 1
                    elif kind == DATA and length > 5:
                        state["messages"] += 1  # an answer's message: no error
                    elif kind == SETTINGS and not flags & 0x1:
                        try:
                            send(frame(SETTINGS, 0x1, 0))
                        except OSError:
                            pass
                    elif kind == GOAWAY:
                        last, code = struct.unpack(">II", payload[:8])
                        state["goaway"] = (CODES.get(code, code), last & 0x7fffffff,
                                           payload[8:].decode(errors="replace"))
                    cond.notify_all()

    send(PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 1 << 30)) +
         frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 30)))
    threading.Thread(target=reader, daemon=True).start()
    began = time.monotonic()
    sent = 0  # iterations sent
    if args.mode == "burst":
        # 5 times: `count` calls whose requests have not ended (none answered), then after
        # `delay` s every `every`th of them reset at once, the rest ended and answered.
        stream = 1
        for _ in range(5):
            if state["goaway"] is not None or state["eof"]:
                break
            ids = list(range(stream, stream + 2 * args.count, 2))
            stream += 2 * args.count
            send(b"".join(frame(HEADERS, 0x4, i, block) for i in ids))
            time.sleep(args.delay)
            out = b""
            answers = 0
            for k, i in enumerate(ids):
                if k % args.every == 0:
                    out += reset(i)
                else:
                    out += frame(DATA, 0x1, i, body)
                    answers += 1
            try:
                send(out)
            except OSError:
                break
            sent += args.count
            target = state["answered"] + answers
            with cond:
                cond.wait_for(lambda: state["answered"] >= target or state["goaway"] is not None
                              or state["eof"], timeout=60)
    elif args.mode == "beside":
        stream = 1
        while sent < args.count and state["goaway"] is None and not state["eof"]:
            out = b""
            n = min(50, args.count - sent)
            for _ in range(n):
                out += get_ve(stream) + reset(stream + 4) + get_ve(stream + 2)
                stream += 6
            send(out)
            sent += n
            with cond:
                cond.wait_for(lambda: state["answered"] >= 2 * sent or state["goaway"] is not None
                              or state["eof"], timeout=60)
    else:
        stream = 1
        first = 0
        while first < args.answered_first:
            n = min(100, args.answered_first - first)
            out = b""
            for _ in range(n):
                out += get_ve(stream)
                stream += 2
            send(out)
            first += n
            with cond:
                cond.wait_for(lambda: state["answered"] >= first, timeout=60)
        try:
            while sent < args.count and state["goaway"] is None and not state["eof"]:
                out = b""
                n = min(100, args.count - sent)
                for _ in range(n):
                    out += (get_ve(stream) if args.mode == "rapid" else b"") + reset(stream)
                    stream += 2
                send(out)
                sent += n
        except OSError:
            pass
        with cond:
            cond.wait_for(lambda: state["goaway"] is not None or state["eof"], timeout=30)
    elapsed = time.monotonic() - began
    # A GOAWAY on its way is told too.
    with cond:
        cond.wait_for(lambda: state["goaway"] is not None or state["eof"], timeout=1)
    print(f"{args.mode}: {sent} sent in {elapsed:.1f} s, {state['answered']} answered "
          f"({state['messages']} with their message), GOAWAY: {state['goaway']}, connection "
          f"{'ended' if state['eof'] or state['goaway'] else 'kept'}", flush=True)
    sock.close()


if __name__ == "__main__":
    main()
