"""Runs the shipped scripts as the engine does: python3 <script> -Mode -ConfigPath -PayloadPath -ResultPath."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
SQL_DIR = os.path.join(SOURCE, "sql")
STANDINS = os.path.join(SOURCE, "tests", "engine", "standins")


class ScriptTestCase(unittest.TestCase):
    script = ""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vaultrix-scripttest-")
        self.env = dict(os.environ)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_script(self, mode, config=None, payload=None, script=None):
        config_path = self.path("config.json")
        payload_path = self.path("payload.json")
        result_path = self.path("result.json")
        if os.path.exists(result_path):
            os.unlink(result_path)
        # The engine writes UTF-8 with a byte-order mark and ASCII-escaped JSON.
        with open(config_path, "w", encoding="utf-8-sig") as f:
            json.dump(config or {}, f, ensure_ascii=True)
        with open(payload_path, "w", encoding="utf-8-sig") as f:
            json.dump(payload or {}, f, ensure_ascii=True)
        argv = [sys.executable, os.path.join(SQL_DIR, script or self.script), "-Mode", mode,
                "-ConfigPath", config_path, "-PayloadPath", payload_path, "-ResultPath", result_path]
        proc = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=120)
        self.assertTrue(os.path.exists(result_path), "no result file; stderr: " + proc.stderr)
        with open(result_path, encoding="utf-8") as f:
            return json.load(f)
