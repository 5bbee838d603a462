#!/usr/bin/env python3
"""Writes the seed corpus of korb_fuzz_connection: one file per valid client exchange.

    fuzz/make_connection_seeds.py [DIR]      (default: fuzz/corpus/connection)

HTTP/1.1 requests as text; HTTP/2 with prior knowledge as the client preface and frames whose
header blocks use HPACK literals without indexing (no Huffman coding), so that the bytes stay
readable and mutations of names and values stay meaningful.
"""
import os
import struct
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def header_block(fields):
    out = bytearray()
    for name, value in fields:
        out += b"\x00"  # literal without indexing, new name
        out += hpack_int(len(name), 7, 0) + name
        out += hpack_int(len(value), 7, 0) + value
    return bytes(out)


def request_headers(stream, method, path, extra=(), end_stream=False):
    fields = [(b":method", method), (b":scheme", b"http"), (b":authority", b"localhost"),
              (b":path", path)] + list(extra)
    flags = END_HEADERS | (END_STREAM if end_stream else 0)
    return frame(HEADERS, flags, stream, header_block(fields))


def grpc_message(message):
    return b"\x00" + struct.pack(">I", len(message)) + message


def grpc_call(stream, path, message, metadata=()):
    extra = [(b"content-type", b"application/grpc"), (b"te", b"trailers")] + list(metadata)
    return (request_headers(stream, b"POST", path, extra) +
            frame(DATA, END_STREAM, stream, grpc_message(message)))


def string_field(number, text):
    return bytes([number << 3 | 2, len(text)]) + text


def h2(*frames):
    return PREFACE + frame(SETTINGS, 0, 0) + b"".join(frames) + frame(SETTINGS, ACK, 0)


SEEDS = {
    "http1_health": b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "http1_pipelined": (b"GET /v1/vnc/ve%2Done HTTP/1.1\r\nHost: localhost\r\n\r\n"
                        b"POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                        b"5\r\nhello\r\n0\r\nx-trailer: 1\r\n\r\n"
                        b"OPTIONS /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"),
    "http1_grpc_path": (b"POST /protocol.Compute/GetVe HTTP/1.1\r\nHost: localhost\r\n"
                        b"Content-Type: application/grpc\r\nContent-Length: 7\r\n\r\n"
                        + grpc_message(b"\x0a\x00")),
    "h2_get_health": h2(request_headers(1, b"GET", b"/health", end_stream=True)),
    "h2_head_and_post": h2(request_headers(1, b"HEAD", b"/health", end_stream=True),
                           request_headers(3, b"POST", b"/echo", [(b"content-length", b"4")]),
                           frame(DATA, END_STREAM, 3, b"body")),
    "grpc_get_ve": h2(grpc_call(1, b"/protocol.Compute/GetVe",
                                string_field(1, b"7c9e6679-7425-40de-944b-e07fc1f90ae7"),
                                [(b"grpc-timeout", b"5S")])),
    "grpc_list_ves_and_start": h2(grpc_call(1, b"/protocol.Compute/ListVes", b""),
                                  grpc_call(3, b"/protocol.Compute/StartVe", b"")),
    "grpc_state_events": h2(grpc_call(1, b"/protocol.Compute/StateEvents",
                                      string_field(1, b"fuzz")),
                            frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 65535))),
    "grpc_state_events_reset": h2(grpc_call(1, b"/protocol.Compute/StateEvents",
                                            string_field(1, b"fuzz")),
                                  frame(PING, 0, 0, b"12345678"),
                                  frame(RST_STREAM, 0, 1, struct.pack(">I", 8))),
    "grpc_reflection": h2(grpc_call(1, b"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                                    string_field(7, b""))),
    "grpc_unknown_method": h2(grpc_call(1, b"/protocol.Compute/Nope", b""),
                              frame(GOAWAY, 0, 0, struct.pack(">II", 1, 0))),
}


def main():
    root = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "corpus", "connection")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
