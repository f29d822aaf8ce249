"""Mail servers for the report mail tests, on free loopback ports.

    python3 test_SendBackupReportServer.py --out DIR [--smtp] [--tls] [--auth USER:PASS]
                                           [--pop3 MODE] [--rawsmtp MODE] [--silent]

Prints one JSON line with the ports ({"smtp": n, "pop3": n, "rawsmtp": n, "silent": n}) once
every listener is ready, then serves until SIGTERM. Every message the SMTP server receives is
written to DIR/msg_<n>.json (envelope, authenticated user, decoded headers and body, raw message).
A throw-away certificate for 127.0.0.1 is made with the openssl command (DIR/cert.pem) for the
listeners that speak TLS; with --tls the SMTP server offers STARTTLS and requires it.

POP3 modes: ok (offers STLS), reject-pass (offers STLS, refuses the password), plain (CAPA
without STLS), no-capa (refuses CAPA), stls-refused (offers STLS, refuses it), bad-greeting,
close, silent; the commands it receives go to DIR/pop3.log, those that came inside TLS marked
"tls ". --rawsmtp is a scripted SMTP server that offers AUTH and accepts any credentials, and
writes every line it receives to DIR/rawsmtp.log; modes: no-tls (no STARTTLS offered),
tls-refused (STARTTLS offered, then refused). --silent adds a listener that accepts and never
answers.
"""

import argparse
import asyncio
import base64
import email.parser
import email.policy
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


warnings.filterwarnings("ignore", message="Session.login_data")


def listening_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    sock.setblocking(False)
    return sock


def write_atomic(path, data):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(data, f)
    os.replace(path + ".tmp", path)


class Recorder:
    def __init__(self, out):
        self.out = out
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        user = session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else ""
        raw = envelope.original_content or envelope.content
        msg = email.parser.BytesParser(policy=email.policy.default).parsebytes(raw)
        write_atomic(
            os.path.join(self.out, "msg_%d.json" % self.count),
            {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "auth_user": user,
                "tls": session.ssl is not None,
                "from": str(msg["From"] or ""),
                "to": str(msg["To"] or ""),
                "has_bcc_header": "Bcc" in msg,
                "subject": str(msg["Subject"] or ""),
                "content_type": msg.get_content_type(),
                "charset": msg.get_content_charset() or "",
                "body": msg.get_content(),
                "data": base64.b64encode(raw).decode(),
            },
        )
        return "250 OK"


def make_certificate(out):
    cert, key = os.path.join(out, "cert.pem"), os.path.join(out, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


def authenticator_for(user, password):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == user and auth_data.password.decode() == password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data)
    return check


def append_line(path, line):
    with open(path, "a", encoding="utf-8") as f:
        f.write(line + "\n")


async def pop3_session(mode, log_path, tls_context, reader, writer):
    if mode == "silent":
        await reader.read()
        return
    writer.write(b"-ERR server busy\r\n" if mode == "bad-greeting" else b"+OK POP3 ready\r\n")
    await writer.drain()
    tls = False
    while True:
        line = await reader.readline()
        if not line:
            break
        command = line.decode("ascii", "replace").rstrip("\r\n")
        append_line(log_path, ("tls " if tls else "") + command)
        if mode == "close":
            break
        if command == "CAPA":
            if mode == "no-capa":
                writer.write(b"-ERR unknown command\r\n")
            else:
                stls = b"" if mode == "plain" else b"STLS\r\n"
                writer.write(b"+OK\r\nTOP\r\nUSER\r\n" + stls + b".\r\n")
        elif command == "STLS" and mode == "stls-refused":
            writer.write(b"-ERR TLS not available\r\n")
        elif command == "STLS" and mode not in ("plain", "no-capa"):
            writer.write(b"+OK begin TLS\r\n")
            await writer.drain()
            await writer.start_tls(tls_context)
            tls = True
            continue
        elif mode == "reject-pass" and command.startswith("PASS"):
            writer.write(b'-ERR "invalid" password\r\n')
        else:
            writer.write(b"+OK\r\n")
        await writer.drain()
        if command == "QUIT":
            break
    writer.close()


async def raw_smtp_session(mode, log_path, reader, writer):
    """Just enough SMTP to take a mail, so that whatever a client sends is seen."""
    writer.write(b"220 localhost ESMTP\r\n")
    await writer.drain()
    in_data = False
    while True:
        line = await reader.readline()
        if not line:
            break
        text = line.decode("utf-8", "replace").rstrip("\r\n")
        append_line(log_path, text)
        verb = text.split(" ", 1)[0].upper()
        if in_data:
            if text == ".":
                in_data = False
                writer.write(b"250 OK\r\n")
        elif verb in ("EHLO", "HELO"):
            starttls = b"250-STARTTLS\r\n" if mode == "tls-refused" else b""
            writer.write(b"250-localhost\r\n250-AUTH PLAIN LOGIN\r\n" + starttls + b"250 8BITMIME\r\n")
        elif verb == "STARTTLS":
            writer.write(b"454 TLS not available due to temporary reason\r\n")
        elif verb == "AUTH":
            writer.write(b"235 Authentication successful\r\n")
        elif verb == "DATA":
            in_data = True
            writer.write(b"354 End data with <CR><LF>.<CR><LF>\r\n")
        elif verb == "QUIT":
            writer.write(b"221 Bye\r\n")
            await writer.drain()
            break
        else:
            writer.write(b"250 OK\r\n")
        await writer.drain()
    writer.close()


async def silent_session(reader, writer):
    await reader.read()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--smtp", action="store_true")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--auth", default="")
    parser.add_argument("--pop3", default="")
    parser.add_argument("--rawsmtp", default="")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    ports = {}
    servers = []

    tls_context = make_certificate(args.out) if (args.tls or args.pop3) else None
    if args.smtp:
        kwargs = {"hostname": "localhost"}
        if args.tls:
            kwargs.update(tls_context=tls_context, require_starttls=True)
        if args.auth:
            user, password = args.auth.split(":", 1)
            kwargs.update(authenticator=authenticator_for(user, password), auth_required=True,
                          auth_require_tls=args.tls)
        handler = Recorder(args.out)
        sock = listening_socket()
        servers.append(await loop.create_server(lambda: SMTP(handler, **kwargs), sock=sock))
        ports["smtp"] = sock.getsockname()[1]
    if args.pop3:
        log_path = os.path.join(args.out, "pop3.log")
        sock = listening_socket()
        servers.append(await asyncio.start_server(
            lambda r, w: pop3_session(args.pop3, log_path, tls_context, r, w), sock=sock))
        ports["pop3"] = sock.getsockname()[1]
    if args.rawsmtp:
        log_path = os.path.join(args.out, "rawsmtp.log")
        sock = listening_socket()
        servers.append(await asyncio.start_server(
            lambda r, w: raw_smtp_session(args.rawsmtp, log_path, r, w), sock=sock))
        ports["rawsmtp"] = sock.getsockname()[1]
    if args.silent:
        sock = listening_socket()
        servers.append(await asyncio.start_server(silent_session, sock=sock))
        ports["silent"] = sock.getsockname()[1]

    sys.stdout.write(json.dumps(ports) + "\n")
    sys.stdout.flush()
    await stop.wait()
    for server in servers:
        server.close()


if __name__ == "__main__":
    asyncio.run(main())
