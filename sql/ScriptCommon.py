"""Shared plumbing of the backup scripts: the command line, the run files and child processes.

Every script is started as
    python3 <script> -Mode <mode> -ConfigPath <file> -PayloadPath <file> -ResultPath <file>
and answers with one JSON object in the result file. The engine relies on `success`,
`message` and `backupFilePath`; each mode adds its own keys.
"""

import json
import os
import signal
import subprocess
import sys

_PARAMETERS = ("Mode", "ConfigPath", "PayloadPath", "ResultPath")

# The child that runs right now; ended when the engine asks this script to stop.
_current_child = None


class ScriptError(Exception):
    """A failure whose text becomes the result's message."""


def parse_arguments(argv):
    """PowerShell-style "-Name value" pairs; names compare case-insensitively."""
    values = {}
    i = 0
    while i < len(argv):
        word = argv[i]
        if not word.startswith("-") or i + 1 >= len(argv):
            raise ScriptError("Gecersiz parametre: " + word)
        name = word[1:]
        match = [p for p in _PARAMETERS if p.lower() == name.lower()]
        if not match:
            raise ScriptError("Bilinmeyen parametre: " + word)
        values[match[0]] = argv[i + 1]
        i += 2
    if "Mode" not in values or "ResultPath" not in values:
        raise ScriptError("-Mode ve -ResultPath parametreleri zorunludur.")
    return values


def read_json_object(path, what):
    """Reads a UTF-8 JSON object (byte-order mark allowed); a missing path gives {}."""
    if not path:
        return {}
    try:
        with open(path, "r", encoding="utf-8-sig") as f:
            text = f.read()
    except OSError as e:
        raise ScriptError("%s dosyasi okunamadi: %s" % (what, e.strerror or e))
    if not text.strip():
        return {}
    try:
        value = json.loads(text)
    except ValueError:
        raise ScriptError("%s dosyasi gecerli JSON degil." % what)
    if not isinstance(value, dict):
        raise ScriptError("%s dosyasi bir JSON nesnesi olmali." % what)
    return value


def write_result(path, result):
    """Writes <result>.tmp and renames it, so no half file is ever read; the engine removes a
    .tmp left by a script that was ended in between."""
    temp = path + ".tmp"
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0), 0o600)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(result, f, ensure_ascii=True)
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def text_member(obj, key, default=""):
    value = obj.get(key)
    if value is None:
        return default
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def bool_member(obj, key):
    value = obj.get(key)
    if isinstance(value, bool):
        return value
    return str(value).strip().lower() == "true" if value is not None else False


def _stop_handler(signum, _frame):
    child = _current_child
    if child is not None and child.poll() is None:
        try:
            child.terminate()
        except OSError:
            pass
    raise SystemExit(128 + signum)


def install_stop_handler():
    """A stop request ends the running tool too, so no orphan keeps working on the database."""
    signal.signal(signal.SIGTERM, _stop_handler)
    signal.signal(signal.SIGINT, _stop_handler)


def _die_with_parent():
    """In the tool's child: killed when this script dies, even by SIGKILL (Linux only)."""
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_pdeathsig = 1
        libc.prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def run_tool(argv, env_extra=None, stdin_text=None):
    """Runs a tool without a shell; returns (exit code, stdout, stderr) as text."""
    global _current_child
    env = dict(os.environ)
    if env_extra:
        env.update(env_extra)
    try:
        child = subprocess.Popen(
            argv,
            stdin=subprocess.PIPE if stdin_text is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            preexec_fn=_die_with_parent if sys.platform.startswith("linux") else None,
        )
    except OSError as e:
        raise ScriptError("%s calistirilamadi: %s" % (argv[0], e.strerror or e))
    _current_child = child
    try:
        out, err = child.communicate(stdin_text.encode("utf-8") if stdin_text is not None else None)
    finally:
        _current_child = None
    return (
        child.returncode,
        out.decode("utf-8", errors="replace"),
        err.decode("utf-8", errors="replace"),
    )


def join_target_path(directory, name):
    """Joins with the directory's own separator style (a Windows share keeps its backslashes)."""
    if not directory:
        return name
    if "\\" in directory and "/" not in directory:
        return directory.rstrip("\\") + "\\" + name
    return os.path.join(directory, name)


def main(modes, argv=None):
    """Runs the handler of the requested mode and always leaves a result file when it can."""
    # What the tools write (gbak's backup, copies) is private while it is written, not only after
    # the engine narrows it: a reader who opened it in between would keep reading.
    os.umask(0o077)
    install_stop_handler()
    argv = sys.argv[1:] if argv is None else argv
    try:
        args = parse_arguments(argv)
    except ScriptError as e:
        sys.stderr.write(str(e) + "\n")
        return 2
    result = {"success": False, "message": "", "backupFilePath": ""}
    try:
        handler = modes.get(args["Mode"].strip().lower())
        if handler is None:
            raise ScriptError("Desteklenmeyen mod: " + args["Mode"])
        config = read_json_object(args.get("ConfigPath", ""), "Ayar")
        payload = read_json_object(args.get("PayloadPath", ""), "Istek")
        result.update(handler(config, payload))
    except ScriptError as e:
        result["success"] = False
        result["message"] = str(e)
    except Exception as e:  # the engine must always get an answer it can show
        result["success"] = False
        result["message"] = "Beklenmeyen script hatasi: %s: %s" % (type(e).__name__, e)
    write_result(args["ResultPath"], result)
    return 0 if result.get("success") else 1
