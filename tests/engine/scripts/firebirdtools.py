"""Real Firebird databases for tests: created and read with isql-fb through the embedded engine."""

import os
import subprocess

ISQL = "isql-fb"
ROWS = [(1, "Stok kalemi"), (2, "\u00c7a\u011flar \u015ei\u015fmano\u011flu \u0130pek G\u00fcne\u015f"), (3, "Son")]


def _isql(args, script):
    env = dict(os.environ, ISC_USER="SYSDBA", ISC_PASSWORD="masterkey")
    proc = subprocess.run([ISQL, "-q", "-ch", "UTF8"] + args, input=script, env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=120)
    if proc.returncode != 0 or "Statement failed" in proc.stderr:
        raise AssertionError("isql-fb failed: " + proc.stderr + proc.stdout)
    return proc.stdout


def create_database(path, rows=ROWS):
    quoted = path.replace("'", "''")
    statements = ["CREATE DATABASE '%s' DEFAULT CHARACTER SET UTF8;" % quoted,
                  "CREATE TABLE musteri (id INTEGER NOT NULL PRIMARY KEY, ad VARCHAR(200));"]
    statements += ["INSERT INTO musteri VALUES (%d, '%s');" % (i, t.replace("'", "''")) for i, t in rows]
    statements.append("COMMIT;")
    _isql([], "\n".join(statements) + "\n")


def read_rows(path):
    out = _isql([path], "SET LIST ON;\nSELECT id, ad FROM musteri ORDER BY id;\n")
    rows, current = [], {}
    for line in out.splitlines():
        if not line.strip():
            continue
        key, _, value = line.partition(" ")
        current[key.strip()] = value.strip()
        if key.strip() == "AD":
            rows.append((int(current["ID"]), current["AD"]))
            current = {}
    return rows


def restore(backup, target):
    proc = subprocess.run(["gbak", "-c", backup, target], env=dict(os.environ, ISC_USER="SYSDBA"),
                          capture_output=True, text=True, timeout=120)
    if proc.returncode != 0:
        raise AssertionError("gbak -c failed: " + proc.stderr + proc.stdout)
