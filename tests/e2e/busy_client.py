#!/usr/bin/python3
"""An ordinary but busy client of the agent, on Python's grpcio: many calls in flight on one
channel (one connection), every answer read as it comes. Prints one line of figures, then
"ok" when no call failed; exits 1 otherwise.

    busy_client.py --target HOST:PORT --stubs DIR unary N
        N unary calls at once (GetVe, and a ListVes every tenth), all answered
    busy_client.py --target HOST:PORT --stubs DIR subscriptions N [--hold S]
        N StateEvents subscriptions at once, each read up to its full picture and kept open
        (S seconds more when given), then cancelled
    busy_client.py --target HOST:PORT --stubs DIR cancelling N --every K [--seconds S]
        N GetVe calls (or as many as S seconds take) in batches of 50 futures, every Kth
        cancelled right after it is made, the rest waited for: none of those may fail
"""
import argparse
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", required=True)
    parser.add_argument("--stubs", required=True)
    parser.add_argument("--uuid", default="5e1f0c3a-0000-4000-8000-000000000000")
    parser.add_argument("--hold", type=float, default=0)
    parser.add_argument("--every", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=0)
    parser.add_argument("mode", choices=["unary", "subscriptions", "cancelling"])
    parser.add_argument("count", type=int)
    args = parser.parse_args()
    sys.path.insert(0, args.stubs)
    import grpc
    import protocol_pb2
    import protocol_pb2_grpc

    # One connection: a channel of its own, no retries, messages of any size.
    channel = grpc.insecure_channel(args.target, options=[
        ("grpc.use_local_subchannel_pool", 1),
        ("grpc.enable_retries", 0),
        ("grpc.max_receive_message_length", -1),
    ])
    grpc.channel_ready_future(channel).result(timeout=30)
    stub = protocol_pb2_grpc.ComputeStub(channel)
    failures = {}

    def failed(code, detail):
        failures.setdefault(code, [0, detail])[0] += 1

    began = time.monotonic()
    if args.mode == "unary":
        calls = []
        for i in range(args.count):
            if i % 10 == 9:
                calls.append(stub.ListVes.future(protocol_pb2.ListVesRequest(), timeout=120))
            else:
                calls.append(stub.GetVe.future(protocol_pb2.GetVeRequest(uuid=args.uuid),
                                               timeout=120))
        for call in calls:
            try:
                call.result()
            except grpc.RpcError as e:
                failed(e.code().name, e.details())
        print(f"unary: {args.count} calls in flight, {sum(f[0] for f in failures.values())} "
              f"failed, {time.monotonic() - began:.1f} s", flush=True)
    elif args.mode == "cancelling":
        # grpc-core may reset a stream whose header block it has not sent yet: the agent takes
        # that for the cancel it is, and the calls beside it go on.
        made = cancelled = answered = 0
        while (made < args.count if args.seconds <= 0 else
               time.monotonic() - began < args.seconds):
            batch = []
            for _ in range(50):
                call = stub.GetVe.future(protocol_pb2.GetVeRequest(uuid=args.uuid), timeout=60)
                made += 1
                if made % args.every == 0:
                    call.cancel()
                    cancelled += 1
                else:
                    batch.append(call)
            for call in batch:
                try:
                    call.result()
                    answered += 1
                except grpc.RpcError as e:
                    failed(e.code().name, e.details())
        print(f"cancelling: {made} calls in batches of 50, {cancelled} cancelled, {answered} "
              f"answered, {sum(f[0] for f in failures.values())} lost, "
              f"{time.monotonic() - began:.1f} s", flush=True)
    else:
        streams = [stub.StateEvents(protocol_pb2.StateEventSubscription(subscriber_id=f"busy-{i}"),
                                    timeout=300) for i in range(args.count)]
        pictures = [0]
        lock = threading.Lock()

        def first(stream):
            try:
                event = next(stream)
                if event.event_type != "full_state_update":
                    failed("WRONG_EVENT", event.event_type)
                    return
                with lock:
                    pictures[0] += 1
            except grpc.RpcError as e:
                failed(e.code().name, e.details())
            except StopIteration:
                failed("ENDED", "the stream ended before its first event")

        readers = [threading.Thread(target=first, args=(s,)) for s in streams]
        for r in readers:
            r.start()
        for r in readers:
            r.join()
        print(f"subscriptions: {args.count} open at once, {pictures[0]} full pictures read, "
              f"{sum(f[0] for f in failures.values())} failed, "
              f"{time.monotonic() - began:.1f} s", flush=True)
        if args.hold > 0:
            time.sleep(args.hold)
        for s in streams:
            s.cancel()
    for code, (n, detail) in sorted(failures.items()):
        print(f"  {n} x {code}: {detail}", flush=True)
    channel.close()
    if failures:
        sys.exit(1)
    print("ok", flush=True)


if __name__ == "__main__":
    main()
