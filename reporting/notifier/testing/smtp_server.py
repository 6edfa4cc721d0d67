#!/usr/bin/python3
"""An SMTP server on 127.0.0.1 for the notifier's tests.

    smtp_server.py --dir D [--mail-reply "454 busy"] [--greeting "554 no"] [--stall] [--auth]
                   [--tls CERT,KEY] [--stall-after-data] [--stall-at STEP]

Writes the port it listens on to D/port once it accepts connections. Every
message it accepts goes to D/<n>.eml: "X-Envelope-From:", one
"X-Envelope-To:" per recipient, then the message as received. Every command
line it receives is appended to D/commands. --greeting and --stall answer
every connection with that greeting, or with nothing at all; --auth
advertises AUTH (also without TLS) and records the credentials it is given.
--tls offers STARTTLS with that certificate and key and requires it before
any mail (and, with --auth, before AUTH). --stall-after-data takes a
message up to its final "." line and then answers nothing more (each such
end of data is recorded as the command line "END-OF-DATA"). --stall-at
STEP stalls at one step of the dialogue and answers the others: "connect"
(connections are never accepted: the queue is full), "greeting" (as
--stall), "EHLO", "MAIL", "RCPT" or "DATA" (that command gets no reply),
"data" (the data after the 354 is never read) or "end" (as
--stall-after-data).
"""
import argparse
import asyncio
import os
import signal
import socket
import sys
import threading

parser = argparse.ArgumentParser()
parser.add_argument("--dir", required=True)
parser.add_argument("--mail-reply")
parser.add_argument("--greeting")
parser.add_argument("--stall", action="store_true")
parser.add_argument("--auth", action="store_true")
parser.add_argument("--tls")
parser.add_argument("--stall-after-data", action="store_true")
parser.add_argument("--stall-at", choices=["connect", "greeting", "EHLO", "MAIL", "RCPT", "DATA", "data", "end"])
args = parser.parse_args()
if args.stall:
    args.stall_at = "greeting"
if args.stall_after_data:
    args.stall_at = "end"


def record_command(line):
    with open(os.path.join(args.dir, "commands"), "a") as f:
        f.write(line + "\n")


def write_port(port):
    tmp = os.path.join(args.dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, os.path.join(args.dir, "port"))


def lines(c):
    """The lines a connection sends, without their CR LF, until it closes."""
    data = b""
    try:
        while True:
            chunk = c.recv(4096)
            if not chunk:
                return
            data += chunk
            while b"\r\n" in data:
                line, data = data.split(b"\r\n", 1)
                yield line
    except OSError:
        return


def dialogue(c, stall):
    """Answers every command until the step it stalls at, then nothing."""
    in_data = False
    stalled = False
    for line in lines(c):
        if in_data:
            if line == b".":
                record_command("END-OF-DATA")
                in_data = False
                stalled = stalled or stall == "end"
                if stalled:
                    continue
                c.sendall(b"250 ok\r\n")
            continue
        record_command(line.decode(errors="replace"))
        verb = line[:4].upper().decode(errors="replace")
        stalled = stalled or verb == stall
        if stalled:
            continue
        if verb == "DATA":
            c.sendall(b"354 go on\r\n")
            if stall == "data":
                threading.Event().wait()  # never reads again
            in_data = True
        elif verb == "QUIT":
            c.sendall(b"221 bye\r\n")
        else:
            c.sendall(b"250 ok\r\n")


def raw_server():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    if args.stall_at == "connect":
        # A queue of one, filled by connections of our own that are never
        # accepted: the kernel drops the client's SYN.
        sock.listen(0)
        fillers = []
        for _ in range(2):
            f = socket.socket()
            f.setblocking(False)
            f.connect_ex(sock.getsockname())
            fillers.append(f)
        write_port(sock.getsockname()[1])
        threading.Event().wait()
    sock.listen(16)
    write_port(sock.getsockname()[1])
    held = []
    while True:
        conn, _ = sock.accept()
        held.append(conn)
        if args.greeting:
            conn.sendall((args.greeting + "\r\n").encode())

            def serve(c):
                for line in lines(c):
                    record_command(line.decode(errors="replace"))
                    c.sendall(b"221 bye\r\n" if line.upper().startswith(b"QUIT") else b"503 no\r\n")

            threading.Thread(target=serve, args=(conn,), daemon=True).start()
        elif args.stall_at != "greeting":
            conn.sendall(b"220 ready\r\n")
            threading.Thread(target=dialogue, args=(conn, args.stall_at), daemon=True).start()


if args.greeting or args.stall_at:
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    raw_server()
    sys.exit(0)

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Handler:
    count = 0

    async def handle_MAIL(self, server, session, envelope, address, options):
        if args.mail_reply:
            return args.mail_reply
        envelope.mail_from = address
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        Handler.count += 1
        path = os.path.join(args.dir, "%d.eml" % Handler.count)
        with open(path + ".tmp", "wb") as f:
            f.write(("X-Envelope-From: %s\r\n" % envelope.mail_from).encode())
            for r in envelope.rcpt_tos:
                f.write(("X-Envelope-To: %s\r\n" % r).encode())
            f.write(envelope.original_content or envelope.content)
        os.rename(path + ".tmp", path)
        return "250 Message accepted"


def authenticator(server, session, envelope, mechanism, auth_data):
    with open(os.path.join(args.dir, "credentials"), "a") as f:
        f.write("%s %s:%s\n" % (mechanism, auth_data.login.decode(), auth_data.password.decode()))
    return AuthResult(success=True)


kwargs = {}
if args.auth:
    kwargs = dict(authenticator=authenticator, auth_require_tls=bool(args.tls))
if args.tls:
    import ssl

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    cert, key = args.tls.split(",", 1)
    context.load_cert_chain(cert, key)
    kwargs.update(tls_context=context, require_starttls=True)
controller = Controller(Handler(), hostname="127.0.0.1", port=0, **kwargs)

# Port 0: find a free port first (the controller needs a concrete one to
# check that it is up).
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
controller.port = port
controller.start()
write_port(port)
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *a: stop.set())
stop.wait()
controller.stop()
