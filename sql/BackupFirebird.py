#!/usr/bin/env python3
"""Firebird backups through gbak.

Modes: backup, test. Config keys: server, port, userName, password, gbackPath, backupOutputDir.
The credentials reach gbak through ISC_USER / ISC_PASSWORD, never on its command line. A local
database file is read directly (embedded engine) when no Firebird server answers on this machine.
"""

import os
import shutil
import socket
import sys
import tempfile

sys.dont_write_bytecode = True
from ScriptCommon import ScriptError, join_target_path, main, run_tool, text_member  # noqa: E402

_LOCAL_HOSTS = ("", "localhost", "127.0.0.1", "::1", "[::1]")
_NETWORK_ERRORS = ("unable to complete network request", "failed to establish a connection", "connection refused")


def find_gbak(config):
    configured = text_member(config, "gbackPath").strip()
    if configured and os.path.isfile(configured) and os.access(configured, os.X_OK):
        return configured
    for name in ("gbak", "/usr/bin/gbak", "/opt/firebird/bin/gbak"):
        found = shutil.which(name)
        if found:
            return found
    if configured:
        raise ScriptError("gbak bulunamadi: %s (arama yolunda da yok)." % configured)
    raise ScriptError("gbak bulunamadi. Firebird araclari (firebird3.0-utils) kurulu olmali.")


def credentials(config):
    env = {}
    user = text_member(config, "userName").strip()
    if user:
        env["ISC_USER"] = user
        env["ISC_PASSWORD"] = text_member(config, "password")
    return env


def server_port(config):
    server = text_member(config, "server").strip()
    try:
        port = int(text_member(config, "port", "0") or 0)
    except ValueError:
        port = 0
    return server, port


def connection_strings(config, database):
    """Where gbak should open the database, in order of preference."""
    server, port = server_port(config)
    if server.lower() in _LOCAL_HOSTS:
        candidates = []
        if server:
            candidates.append("%s/%d:%s" % (server, port, database) if port > 0 else "%s:%s" % (server, database))
        candidates.append(database)  # embedded access to the local file
        return candidates
    return ["%s/%d:%s" % (server, port, database) if port > 0 else "%s:%s" % (server, database)]


def gbak_error_text(out, err):
    lines = [line.strip() for line in (err + "\n" + out).splitlines() if line.strip()]
    text = " ".join(lines) or "gbak hata verdi."
    return text if len(text) <= 2000 else text[:2000] + "..."


def is_network_error(text):
    lower = text.lower()
    return any(marker in lower for marker in _NETWORK_ERRORS)


def run_backup(gbak, config, database, target):
    """Backs up into a temporary file beside the target; the old backup stays until the new one is whole."""
    folder = os.path.dirname(target) or "."
    fd, temp = tempfile.mkstemp(prefix=".gbak_", suffix=".fbk", dir=folder)
    os.close(fd)
    os.unlink(temp)  # gbak creates the file itself
    try:
        last_error = ""
        candidates = connection_strings(config, database)
        for index, source in enumerate(candidates):
            code, out, err = run_tool([gbak, "-b", source, temp], credentials(config))
            if code == 0 and os.path.isfile(temp) and os.path.getsize(temp) > 0:
                os.replace(temp, target)
                return
            last_error = gbak_error_text(out, err)
            has_next = index + 1 < len(candidates)
            if not (has_next and is_network_error(last_error)):
                break
            if os.path.exists(temp):
                os.unlink(temp)
        raise ScriptError("Firebird yedegi alinamadi (%s): %s" % (database, last_error))
    finally:
        if os.path.exists(temp):
            os.unlink(temp)


def mode_backup(config, payload):
    database = text_member(payload, "databasePath").strip()
    if not database:
        raise ScriptError("Firebird veritabani yolu bos.")
    directory = (
        text_member(payload, "backupDirectory").strip()
        or text_member(config, "backupOutputDir").strip()
        or os.path.dirname(database)
    )
    file_name = text_member(payload, "backupFileName").strip()
    if not file_name:
        base = os.path.splitext(os.path.basename(database))[0] or "backup"
        file_name = base + ".fbk"
    if os.sep in file_name or file_name in (".", ".."):
        raise ScriptError("Gecersiz yedek dosyasi adi: " + file_name)
    os.makedirs(directory, exist_ok=True)
    target = join_target_path(directory, file_name)
    run_backup(find_gbak(config), config, database, target)
    return {"success": True, "message": "Firebird yedegi alindi: " + target, "backupFilePath": target}


def mode_test(config, _payload):
    gbak = find_gbak(config)
    code, out, err = run_tool([gbak, "-z"])
    version = next((line.strip() for line in (out + err).splitlines() if "version" in line.lower()), "")
    if not version:
        raise ScriptError("gbak calismiyor (%s): %s" % (gbak, gbak_error_text(out, err)))
    server, port = server_port(config)
    if server.lower() not in _LOCAL_HOSTS:
        try:
            socket.create_connection((server, port if port > 0 else 3050), timeout=10).close()
        except OSError as e:
            raise ScriptError("Firebird sunucusuna baglanilamadi (%s:%d): %s" % (server, port, e.strerror or e))
    return {"success": True, "message": "Firebird baglanti testi basarili: " + version}


MODES = {"backup": mode_backup, "test": mode_test}

if __name__ == "__main__":
    sys.exit(main(MODES))
