#!/usr/bin/env python3
"""A scripted HTTP(S) peer for the client's tests, on the loopback address only.

It listens on 127.0.0.1 (or ::1 with --ipv6) on a port the system picks, prints that port on
one line, and then serves one connection after another until it is ended. For each connection it
takes the next scripted answer (the last one repeats), reads the request (head and
Content-Length body), writes its raw bytes to the log folder as request-1, request-2, ...,
answers and closes. A connection whose TLS handshake fails uses up its answer and logs nothing.

An answer is a JSON object:
  "send":      text whose characters are the bytes to send (latin-1)
  "send_file": path of a file whose bytes follow
  "pad":       [one-character text, count]: that byte repeated, after the above
  "tail":      text sent after the padding
  "delay":     seconds to wait before answering
  "trickle":   seconds to wait between single bytes of the answer
  "close":     "notify" (a TLS close alert, the default) or "abrupt" (none)
  "read":      false to answer without reading the request
  "cert", "key": this answer's certificate and key, in place of --cert and --key
"""
import argparse
import json
import os
import socket
import ssl
import sys
import time


def read_request(conn):
    data = b""
    conn.settimeout(10)
    try:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return data
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
            data += chunk
    except (socket.timeout, OSError):
        pass
    return data


def answer_bytes(answer):
    out = answer.get("send", "").encode("latin-1")
    if "send_file" in answer:
        with open(answer["send_file"], "rb") as f:
            out += f.read()
    if "pad" in answer:
        out += answer["pad"][0].encode("latin-1") * int(answer["pad"][1])
    out += answer.get("tail", "").encode("latin-1")
    return out


def log_request(log_dir, request):
    number = 1
    while os.path.exists(os.path.join(log_dir, "request-%d" % number)):
        number += 1
    with open(os.path.join(log_dir, "request-%d" % number), "wb") as f:
        f.write(request)


def serve_one(conn, answer, log_dir):
    if answer.get("read", True):
        log_request(log_dir, read_request(conn))
    time.sleep(float(answer.get("delay", 0)))
    data = answer_bytes(answer)
    trickle = float(answer.get("trickle", 0))
    if trickle > 0:
        for i in range(len(data)):
            conn.sendall(data[i:i + 1])
            time.sleep(trickle)
    else:
        conn.sendall(data)
    if isinstance(conn, ssl.SSLSocket) and answer.get("close", "notify") == "notify":
        conn.unwrap()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log-dir", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ipv6", action="store_true")
    args = parser.parse_args()
    with open(args.script) as f:
        answers = json.load(f)

    family = socket.AF_INET6 if args.ipv6 else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.bind(("::1" if args.ipv6 else "127.0.0.1", 0))
    listener.listen(8)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    print(listener.getsockname()[1], flush=True)

    connections = 0
    while True:
        raw, _ = listener.accept()
        answer = answers[min(connections, len(answers) - 1)]
        connections += 1
        conn = raw
        try:
            chosen = context
            if "cert" in answer:
                chosen = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                chosen.load_cert_chain(answer["cert"], answer["key"])
            if chosen is not None:
                conn = chosen.wrap_socket(raw, server_side=True)
            serve_one(conn, answer, args.log_dir)
        except (ssl.SSLError, OSError) as error:
            print("peer: %s" % error, file=sys.stderr, flush=True)
        finally:
            conn.close()
            raw.close()


if __name__ == "__main__":
    main()
