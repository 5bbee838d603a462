#!/usr/bin/python3
"""Clients that read every answer as it comes, for siege_bench: one reader a process, each on a
connection of its own. It prints "ready" once it has been served, runs until its standard input
closes, then prints what became of its calls and exits:

    ok N          calls answered OK (subscriptions: held open until the end)
    failed N      calls that failed (subscriptions: lost, ended or failed before the end)
    max_s X       the longest call answered, in seconds (unary readers)
    p99_s X       the 99th percentile of the calls answered, in seconds (unary readers)
    events N      events read (subscriptions)
    fail N TEXT   N failures of one kind: "CODE: detail"

    siege_readers.py --target HOST:PORT --stubs DIR unary ListVes|GetVe [--count N]
        N calls of the method in flight on one grpcio channel, each issued again as it ends
        (N = 1: the method in a loop)
    siege_readers.py --target HOST:PORT --stubs DIR subscriptions [--count N]
        N StateEvents subscriptions on one grpcio channel, every event read
    siege_readers.py --target HOST:PORT http1
        ListVes in a loop over one HTTP/1.1 keep-alive connection (gRPC framing, no grpcio); a
        connection closed by the agent fails the call under way, and the next call reconnects

Every call has --timeout seconds (10 by default) for its answer; after a call that failed, its
reader pauses 0.1 s before the next one, as a client that backs off.
"""
import argparse
import queue
import socket
import sys
import threading
import time

# A client pauses this long (seconds) after a call that failed, before its next one.
PAUSE = 0.1


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.ok = 0
        self.failures = {}
        self.max_s = 0.0
        self.seconds = []  # of every call answered (unary readers)
        self.events = 0
        self.first_ok = threading.Event()

    def success(self, seconds=0.0):
        with self.lock:
            self.ok += 1
            self.max_s = max(self.max_s, seconds)
            self.seconds.append(seconds)
        self.first_ok.set()

    def failure(self, text):
        with self.lock:
            self.failures[text] = self.failures.get(text, 0) + 1

    def report(self, unary):
        with self.lock:
            print(f"ok {self.ok}")
            print(f"failed {sum(self.failures.values())}")
            if unary:
                print(f"max_s {self.max_s:.3f}")
                ranked = sorted(self.seconds)
                p99 = ranked[min(len(ranked) - 1, len(ranked) * 99 // 100)] if ranked else 0.0
                print(f"p99_s {p99:.3f}")
            else:
                print(f"events {self.events}")
            for text, n in sorted(self.failures.items(), key=lambda kv: -kv[1]):
                print(f"fail {n} {' '.join(text.split())}")
        sys.stdout.flush()


def grpc_channel(target, stubs):
    sys.path.insert(0, stubs)
    import grpc
    # A connection of its own, no retries, messages of any size.
    channel = grpc.insecure_channel(target, options=[
        ("grpc.use_local_subchannel_pool", 1),
        ("grpc.enable_retries", 0),
        ("grpc.max_receive_message_length", -1),
    ])
    grpc.channel_ready_future(channel).result(timeout=30)
    return grpc, channel


def unary(args, tally, stop):
    grpc, channel = grpc_channel(args.target, args.stubs)
    import protocol_pb2
    import protocol_pb2_grpc
    stub = protocol_pb2_grpc.ComputeStub(channel)
    if args.method == "ListVes":
        call, request = stub.ListVes, protocol_pb2.ListVesRequest()
    else:
        call, request = stub.GetVe, protocol_pb2.GetVeRequest(uuid=args.uuid)
    # Chains to issue again (their number and the time to do it), and the call of each chain.
    todo = queue.Queue()
    current = [None] * args.count

    def done(k, began, f):
        if f.cancelled() or stop.is_set():
            return
        error = f.exception()
        if error is None:
            tally.success(time.monotonic() - began)
            todo.put((k, 0))
        else:
            tally.failure(f"{error.code().name}: {error.details()}")
            todo.put((k, time.monotonic() + PAUSE))

    def issuer():
        while True:
            k, at = todo.get()
            if stop.is_set():
                return
            time.sleep(max(0, at - time.monotonic()))
            began = time.monotonic()
            current[k] = call.future(request, timeout=args.timeout)
            current[k].add_done_callback(lambda f, k=k, began=began: done(k, began, f))

    for k in range(args.count):
        todo.put((k, 0))
    thread = threading.Thread(target=issuer, daemon=True)
    thread.start()

    def finish():
        todo.put((0, 0))
        thread.join(timeout=10)
        for f in current:
            if f is not None:
                f.cancel()
        channel.close()

    return finish


def subscriptions(args, tally, stop):
    grpc, channel = grpc_channel(args.target, args.stubs)
    import protocol_pb2
    import protocol_pb2_grpc
    stub = protocol_pb2_grpc.ComputeStub(channel)
    streams = [stub.StateEvents(protocol_pb2.StateEventSubscription(subscriber_id=f"siege-{i}"))
               for i in range(args.count)]
    pictures = [0]  # subscriptions whose first event (the full picture) has come

    def read(stream):
        first = True
        try:
            for _ in stream:
                with tally.lock:
                    tally.events += 1
                    if first:
                        pictures[0] += 1
                        if pictures[0] == args.count:
                            tally.first_ok.set()
                first = False
            if not stop.is_set():
                tally.failure("ENDED: the subscription ended")
                return
        except grpc.RpcError as e:
            if not stop.is_set():
                tally.failure(f"{e.code().name}: {e.details()}")
                return
        tally.success()

    readers = [threading.Thread(target=read, args=(s,), daemon=True) for s in streams]
    for r in readers:
        r.start()

    def finish():
        for s in streams:
            s.cancel()
        for r in readers:
            r.join(timeout=10)
        channel.close()

    return finish


# The answer to one HTTP/1.1 request: its status and its header and trailer fields; None when
# the connection ended first.
def read_answer(f):
    line = f.readline()
    if not line:
        return None
    status = int(line.split()[1])
    fields = {}

    def read_fields():
        while True:
            field = f.readline()
            if not field:
                return False
            if field in (b"\r\n", b"\n"):
                return True
            name, _, value = field.decode("latin-1").partition(":")
            fields[name.strip().lower()] = value.strip()

    if not read_fields():
        return None
    if "content-length" in fields:
        n = int(fields["content-length"])
        if len(f.read(n)) < n:
            return None
    elif fields.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size_line = f.readline()
            if not size_line:
                return None
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                if not read_fields():  # the trailer section
                    return None
                break
            if len(f.read(size + 2)) < size + 2:
                return None
    return status, fields


def http1(args, tally, stop):
    host, port = args.target.rsplit(":", 1)
    request = (b"POST /protocol.Compute/ListVes HTTP/1.1\r\nhost: agent\r\n"
               b"content-type: application/grpc\r\nte: trailers\r\ncontent-length: 5\r\n\r\n"
               b"\x00\x00\x00\x00\x00")
    names = {8: "RESOURCE_EXHAUSTED", 14: "UNAVAILABLE"}
    current = [None]

    def loop():
        sock = None
        while not stop.is_set():
            failure = None
            try:
                if sock is None:
                    sock = socket.create_connection((host, int(port)), timeout=args.timeout)
                    f = sock.makefile("rb")
                    current[0] = sock
                began = time.monotonic()
                sock.sendall(request)
                answer = read_answer(f)
                if answer is None:
                    failure = "the agent closed the connection"
            except socket.timeout:
                failure = f"no answer within {args.timeout:g} s"
            except (ConnectionResetError, BrokenPipeError):
                failure = "the agent closed the connection (reset)"
            except OSError as e:
                failure = f"connection: {e.strerror or e}"
            except (ValueError, IndexError) as e:
                failure = f"malformed answer: {e}"
            if stop.is_set():
                break
            if failure is None:
                status, fields = answer
                code = int(fields.get("grpc-status", "-1"))
                if status == 200 and code == 0:
                    tally.success(time.monotonic() - began)
                    if fields.get("connection", "").lower() != "close":
                        continue
                else:
                    failure = (f"HTTP {status} {names.get(code, code)}: "
                               f"{fields.get('grpc-message', '')}")
            if failure is not None:
                tally.failure(failure)
            if sock is not None:
                sock.close()
                sock = None
            if failure is not None:
                time.sleep(PAUSE)

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()

    def finish():
        sock = current[0]
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        thread.join(timeout=10)

    return finish


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", required=True)
    parser.add_argument("--stubs", default="")
    parser.add_argument("--uuid", default="5e1f0c3a-0000-4000-8000-000000000000")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=10)
    parser.add_argument("mode", choices=["unary", "subscriptions", "http1"])
    parser.add_argument("method", nargs="?", choices=["ListVes", "GetVe"], default="GetVe")
    args = parser.parse_args()

    tally = Tally()
    stop = threading.Event()
    finish = {"unary": unary, "subscriptions": subscriptions, "http1": http1}[args.mode](
        args, tally, stop)
    waiter = threading.Thread(target=lambda: (tally.first_ok.wait(), print("ready", flush=True)),
                              daemon=True)
    waiter.start()
    sys.stdin.read()  # until the benchmark closes it
    stop.set()
    finish()
    tally.report(args.mode != "subscriptions")


if __name__ == "__main__":
    main()
