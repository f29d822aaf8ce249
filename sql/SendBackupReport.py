"""Sends one backup report mail: optional POP3 log-in, then SMTP.

Started as
    python3 SendBackupReport.py -ConfigPath <file> -PayloadPath <file> -ResultPath <file>
The settings file holds host, port, useSSL, userName, password, fromAddress, fromName,
toAddresses, bccAddresses, popBeforeSmtp, pop3Host and pop3Port; the payload file holds subject,
body and isHtml. The result file gets {"success": ..., "message": ...}. Exit code 0 on success,
1 on failure.

Every network step is bounded (VAULTRIX_MAIL_TIMEOUT_SECONDS, 60 by default), so a server that
accepts the connection and then stays silent cannot hold the caller.

A password only ever travels inside TLS: with useSSL from the first byte on the implicit-TLS ports
(SMTP 465, POP3 995) and through STARTTLS / STLS otherwise; without useSSL through STARTTLS / STLS
when the server offers it. A server that offers no TLS gets no password: the send fails instead.
"""

import json
import os
import smtplib
import socket
import ssl
import sys
import tempfile
from email.message import EmailMessage
from email.utils import formataddr

_PARAMETERS = ("ConfigPath", "PayloadPath", "ResultPath")
_SUCCESS_MESSAGE = "Mail gonderildi."
_SMTP_NO_TLS = ("SMTP sunucusu sifreli baglanti (STARTTLS) sunmuyor; sifre acik baglantida gonderilmedi. "
                "Sunucuda TLS'i acin ya da SSL ayarini kullanin.")
_POP3_NO_TLS = ("POP3 sunucusu sifreli baglanti (STLS) sunmuyor; sifre acik baglantida gonderilmedi. "
                "Sunucuda TLS'i acin ya da SSL ayarini kullanin.")


class MailError(Exception):
    """A failure whose text becomes the result's message."""


def network_timeout():
    try:
        value = float(os.environ.get("VAULTRIX_MAIL_TIMEOUT_SECONDS", "60"))
    except ValueError:
        value = 60.0
    return value if value > 0 else 60.0


def parse_arguments(argv):
    """PowerShell-style "-Name value" pairs; names compare case-insensitively; all mandatory."""
    values = {}
    i = 0
    while i < len(argv):
        word = argv[i]
        if not word.startswith("-") or i + 1 >= len(argv):
            raise MailError("Gecersiz parametre: " + word)
        match = [p for p in _PARAMETERS if p.lower() == word[1:].lower()]
        if not match:
            raise MailError("Bilinmeyen parametre: " + word)
        values[match[0]] = argv[i + 1]
        i += 2
    missing = [p for p in _PARAMETERS if not values.get(p)]
    if missing:
        raise MailError("Eksik parametre: -" + ", -".join(missing))
    return values


def read_json_object(path, what):
    try:
        with open(path, "r", encoding="utf-8-sig") as f:
            value = json.load(f)
    except OSError as e:
        raise MailError("%s dosyasi okunamadi: %s" % (what, e.strerror or e))
    except ValueError:
        raise MailError("%s dosyasi gecerli JSON degil." % what)
    if not isinstance(value, dict):
        raise MailError("%s dosyasi bir JSON nesnesi olmali." % what)
    return value


def text(obj, key):
    value = obj.get(key)
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def flag(obj, key):
    value = obj.get(key)
    if isinstance(value, bool):
        return value
    return value is not None and str(value).strip().lower() in ("true", "1")


def number(obj, key, default):
    try:
        return int(str(obj.get(key, default)).strip())
    except ValueError:
        raise MailError("Gecersiz port degeri (%s): %s" % (key, obj.get(key)))


def split_addresses(value):
    """Items separated by ";" or ",", trimmed, empty ones dropped."""
    return [a.strip() for a in value.replace(",", ";").split(";") if a.strip()]


class Pop3Session:
    """One POP3 conversation: ASCII lines with CR LF, each step bounded by the socket time-out."""

    def __init__(self, conn, timeout):
        self.conn = conn
        self.timeout = timeout
        self.reader = conn.makefile("rb")

    def upgrade(self, context, host):
        self.reader.close()
        try:
            self.conn = context.wrap_socket(self.conn, server_hostname=host)
        except socket.timeout:
            raise MailError("POP3 sunucusu %d saniye icinde yanit vermedi." % self.timeout)
        except ssl.SSLError as e:
            raise MailError("POP3 TLS hatasi: %s" % (e.reason or e))
        except OSError:
            raise MailError("POP3 sunucusu yanit vermedi.")
        self.reader = self.conn.makefile("rb")

    def read_line(self):
        try:
            line = self.reader.readline(4096)
        except socket.timeout:
            raise MailError("POP3 sunucusu %d saniye icinde yanit vermedi." % self.timeout)
        except OSError:
            line = b""
        if not line:
            raise MailError("POP3 sunucusu yanit vermedi.")
        return line.decode("ascii", errors="replace").rstrip("\r\n")

    def send(self, line):
        try:
            self.conn.sendall(line.encode("ascii", errors="replace") + b"\r\n")
        except socket.timeout:
            raise MailError("POP3 sunucusu %d saniye icinde yanit vermedi." % self.timeout)
        except OSError:
            raise MailError("POP3 sunucusu yanit vermedi.")

    def command(self, line):
        self.send(line)
        answer = self.read_line()
        if not answer.startswith("+OK"):
            raise MailError("POP3 yaniti basarisiz: " + answer)

    def offers_stls(self):
        """CAPA's list holds STLS; a server without CAPA offers nothing."""
        self.send("CAPA")
        if not self.read_line().startswith("+OK"):
            return False
        offered = False
        while True:
            line = self.read_line()
            if line == ".":
                return offered
            offered = offered or line.strip().upper() == "STLS"


def pop3_login(cfg, timeout):
    host, port = text(cfg, "pop3Host").strip(), number(cfg, "pop3Port", 110)
    context = ssl.create_default_context()
    implicit_tls = flag(cfg, "useSSL") and port == 995
    try:
        conn = socket.create_connection((host, port), timeout=timeout)
    except socket.timeout:
        raise MailError("POP3 sunucusuna %d saniye icinde baglanilamadi: %s:%d" % (timeout, host, port))
    except OSError as e:
        raise MailError("POP3 sunucusuna baglanilamadi (%s:%d): %s" % (host, port, e.strerror or e))
    session = Pop3Session(conn, timeout)
    try:
        if implicit_tls:
            session.upgrade(context, host)
        greeting = session.read_line()
        if not greeting.startswith("+OK"):
            raise MailError("POP3 giris yaniti basarisiz: " + greeting)
        if not implicit_tls:
            if not session.offers_stls():
                raise MailError(_POP3_NO_TLS)
            session.command("STLS")
            session.upgrade(context, host)
        session.command("USER " + text(cfg, "userName"))
        session.command("PASS " + text(cfg, "password"))
        session.command("QUIT")
    finally:
        session.reader.close()
        session.conn.close()


def build_message(cfg, payload):
    to = split_addresses(text(cfg, "toAddresses"))
    bcc = split_addresses(text(cfg, "bccAddresses"))
    if not to and not bcc:
        raise MailError("Alici mail adresi yok.")
    sender = text(cfg, "fromAddress").strip()
    msg = EmailMessage()
    msg["From"] = formataddr((text(cfg, "fromName").strip(), sender), charset="utf-8")
    if to:
        msg["To"] = ", ".join(to)
    msg["Subject"] = text(payload, "subject")
    subtype = "html" if flag(payload, "isHtml") else "plain"
    msg.set_content(text(payload, "body"), subtype=subtype, charset="utf-8")
    return msg, sender, to + bcc


def smtp_send(cfg, msg, sender, recipients, timeout):
    host, port = text(cfg, "host").strip(), number(cfg, "port", 587)
    use_ssl = flag(cfg, "useSSL")
    user = text(cfg, "userName")
    with_password = bool(user.strip())
    context = ssl.create_default_context()
    implicit_tls = use_ssl and port == 465
    try:
        # Port 465 speaks TLS from the first byte; every other port upgrades with STARTTLS.
        if implicit_tls:
            smtp = smtplib.SMTP_SSL(host, port, timeout=timeout, context=context)
        else:
            smtp = smtplib.SMTP(host, port, timeout=timeout)
        with smtp:
            smtp.ehlo()
            if not implicit_tls and (use_ssl or with_password):
                if not use_ssl and not smtp.has_extn("starttls"):
                    raise MailError(_SMTP_NO_TLS)
                smtp.starttls(context=context)
                smtp.ehlo()
            if with_password:
                smtp.login(user, text(cfg, "password"))
            smtp.send_message(msg, from_addr=sender, to_addrs=recipients)
    except socket.timeout:
        raise MailError("SMTP sunucusu %d saniye icinde yanit vermedi (%s:%d)." % (timeout, host, port))
    except smtplib.SMTPServerDisconnected as e:
        # smtplib reports a read that timed out as a dropped connection.
        if isinstance(e.__context__, socket.timeout):
            raise MailError("SMTP sunucusu %d saniye icinde yanit vermedi (%s:%d)." % (timeout, host, port))
        raise MailError("SMTP sunucusu baglantiyi kapatti: %s" % e)
    except smtplib.SMTPRecipientsRefused as e:
        refused = "; ".join("%s: %s" % (a, decode(r[1])) for a, r in e.recipients.items())
        raise MailError("SMTP alicilari reddetti: " + refused)
    except smtplib.SMTPResponseException as e:
        raise MailError("SMTP hatasi %d: %s" % (e.smtp_code, decode(e.smtp_error)))
    except smtplib.SMTPException as e:
        raise MailError("SMTP hatasi: %s" % e)
    except ssl.SSLError as e:
        raise MailError("SMTP TLS hatasi: %s" % (e.reason or e))
    except OSError as e:
        raise MailError("SMTP sunucusuna baglanilamadi (%s:%d): %s" % (host, port, e.strerror or e))


def decode(value):
    return value.decode("utf-8", errors="replace") if isinstance(value, bytes) else str(value)


def write_result(path, success, message):
    """Written beside its final name (mode 0600) and renamed, so no half file is ever read."""
    if not success:
        message = message.replace('"', "'")
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(prefix=".result_", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump({"success": success, "message": message}, f, ensure_ascii=False, separators=(",", ":"))
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def send(args):
    cfg = read_json_object(args["ConfigPath"], "SMTP ayar")
    payload = read_json_object(args["PayloadPath"], "Mail icerik")
    timeout = network_timeout()
    if flag(cfg, "popBeforeSmtp"):
        pop3_login(cfg, timeout)
    msg, sender, recipients = build_message(cfg, payload)
    smtp_send(cfg, msg, sender, recipients, timeout)


def main(argv):
    try:
        args = parse_arguments(argv)
    except MailError as e:
        sys.stderr.write(str(e) + "\n")
        return 1
    try:
        send(args)
        success, message = True, _SUCCESS_MESSAGE
    except MailError as e:
        success, message = False, str(e)
    except Exception as e:  # the mailer must always get an answer it can log
        success, message = False, "Beklenmeyen mail hatasi: %s: %s" % (type(e).__name__, e)
    try:
        write_result(args["ResultPath"], success, message)
    except OSError as e:
        sys.stderr.write("Sonuc dosyasi yazilamadi: %s\n" % (e.strerror or e))
        return 1
    return 0 if success else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
