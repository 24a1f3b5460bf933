#!/usr/bin/env python3
"""A TLS end for the system tests, apart from the daemon's TLS code: Python's ssl module.

connect: TLS client to --tls (the outstation listening); serve: TLS server on --tls (the outstation
dialling). Either way the test master's plain TCP connection to --plain is relayed byte for byte over the
TLS connection. The outcome of the handshake goes to standard output as one line, "handshake ok ..." or
"handshake failed: ...", and the relay ends when either side closes.

flood: complete handshakes to --tls from --source, one after the other, until killed; each is refused
(the certificate is not the master's), and "flooding" is printed once the first has been made.
"""
import argparse
import selectors
import socket
import ssl
import sys


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def listener(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(addr)
    s.listen(1)
    return s


def relay(a, b):
    sel = selectors.DefaultSelector()
    sel.register(a, selectors.EVENT_READ, b)
    sel.register(b, selectors.EVENT_READ, a)
    while True:
        for key, _ in sel.select():
            try:
                data = key.fileobj.recv(4096)
            except (ssl.SSLError, OSError) as e:
                print("closed:", e, flush=True)
                return
            if not data:
                print("closed", flush=True)
                return
            key.data.sendall(data)
            # Bytes that a TLS record left behind are not seen by select.
            while isinstance(key.fileobj, ssl.SSLSocket) and key.fileobj.pending():
                key.data.sendall(key.fileobj.recv(4096))


def flood(o):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.load_cert_chain(o.cert, o.key)
    first = True
    while True:
        try:
            raw = socket.create_connection(o.tls, source_address=(o.source, 0))
            with ctx.wrap_socket(raw) as tls:
                tls.recv(1)  # TLS 1.2: the refusal comes as an alert after the handshake's last flight
        except (ssl.SSLError, OSError):
            pass
        if first:
            print("flooding", flush=True)
            first = False


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["connect", "serve", "flood"])
    p.add_argument("--tls", type=address, required=True)
    p.add_argument("--plain", type=address)
    p.add_argument("--source", default="127.0.0.1")
    p.add_argument("--ca", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--name", default="outstation", help="the name the peer's certificate must carry")
    p.add_argument("--max-tls12", action="store_true")
    o = p.parse_args()
    if o.mode == "flood":
        return flood(o)

    plain = listener(o.plain)
    if o.mode == "connect":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = True
    else:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.verify_mode = ssl.CERT_REQUIRED
        tls_listener = listener(o.tls)
    ctx.load_verify_locations(o.ca)
    if o.cert:
        ctx.load_cert_chain(o.cert, o.key)
    if o.max_tls12:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    print("ready", flush=True)

    try:
        if o.mode == "connect":
            raw = socket.create_connection(o.tls)
            tls = ctx.wrap_socket(raw, server_hostname=o.name)
        else:
            raw, _ = tls_listener.accept()
            tls = ctx.wrap_socket(raw, server_side=True)
            names = [v for k, v in tls.getpeercert().get("subject", ((("", ""),),))[0] if k == "commonName"]
            if o.name not in names:
                print("handshake failed: peer is", names, flush=True)
                return 1
    except (ssl.SSLError, OSError) as e:
        print("handshake failed:", e, flush=True)
        return 1
    print("handshake ok", tls.version(), tls.cipher()[0], flush=True)
    master, _ = plain.accept()
    master.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    tls.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    relay(master, tls)
    return 0


if __name__ == "__main__":
    sys.exit(main())
