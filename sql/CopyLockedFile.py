#!/usr/bin/env python3
"""Readable copy of a file that another program holds open.

Mode: copy. Config keys: sourcePath, destinationPath. The copy is written beside its final name
and renamed, so a reader never sees half a file; it is made only readable by this user.
"""

import os
import sys
import tempfile

sys.dont_write_bytecode = True
from ScriptCommon import ScriptError, main, text_member  # noqa: E402

_BLOCK = 1024 * 1024


def copy_file(source, destination):
    folder = os.path.dirname(os.path.abspath(destination))
    os.makedirs(folder, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix=".copy_", dir=folder)
    try:
        with open(source, "rb") as src, os.fdopen(fd, "wb") as dst:
            while True:
                block = src.read(_BLOCK)
                if not block:
                    break
                dst.write(block)
            dst.flush()
            os.fsync(dst.fileno())
        os.replace(temp, destination)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise


def mode_copy(config, _payload):
    source = text_member(config, "sourcePath").strip()
    destination = text_member(config, "destinationPath").strip()
    if not source or not destination:
        raise ScriptError("Kaynak ve hedef yol belirtilmeli.")
    if not os.path.isfile(source):
        raise ScriptError("Kaynak dosya bulunamadi: " + source)
    try:
        copy_file(source, destination)
    except OSError as e:
        raise ScriptError("Dosya kopyalanamadi (%s): %s" % (source, e.strerror or e))
    return {"success": True, "message": "Kopya olusturuldu: " + destination, "backupFilePath": destination}


MODES = {"copy": mode_copy}

if __name__ == "__main__":
    sys.exit(main(MODES))
