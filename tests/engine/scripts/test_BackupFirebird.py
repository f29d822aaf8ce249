import os
import unittest

import firebirdtools
from scripttest import ScriptTestCase


class BackupFirebirdScript(ScriptTestCase):
    script = "BackupFirebird.py"

    def setUp(self):
        super().setUp()
        self.config = {"server": "", "port": 3050, "userName": "SYSDBA", "password": "masterkey",
                       "gbackPath": "", "backupOutputDir": ""}

    def test_backup_restores_to_the_same_rows(self):
        # "localhost" without a running server falls back to the local file.
        for server in ("", "localhost"):
            with self.subTest(server=server):
                db = self.path("shop_%s.fdb" % (server or "embedded"))
                firebirdtools.create_database(db)
                self.config["server"] = server
                result = self.run_script("backup", self.config, {"databasePath": db, "backupDirectory": self.path("out"),
                                                                 "backupFileName": "SHOP_.fbk"})
                self.assertTrue(result["success"], result["message"])
                self.assertEqual(result["backupFilePath"], self.path("out/SHOP_.fbk"))
                restored = self.path("restored_%s.fdb" % (server or "embedded"))
                firebirdtools.restore(result["backupFilePath"], restored)
                self.assertEqual(firebirdtools.read_rows(restored), firebirdtools.ROWS)

    def test_backup_is_closed_to_other_users_while_gbak_writes_it(self):
        # A shell's umask: gbak would make the file 0644, and a reader who opened it during the
        # backup would keep reading after the engine narrowed it.
        old = os.umask(0o022)
        try:
            db = self.path("shop.fdb")
            firebirdtools.create_database(db)
            result = self.run_script("backup", self.config, {"databasePath": db, "backupDirectory": self.path("out"),
                                                             "backupFileName": "SHOP_.fbk"})
        finally:
            os.umask(old)
        self.assertTrue(result["success"], result["message"])
        self.assertEqual(os.stat(result["backupFilePath"]).st_mode & 0o077, 0)
        self.assertEqual(os.stat(self.path("out")).st_mode & 0o077, 0)

    def test_failed_backup_keeps_the_previous_file(self):
        os.makedirs(self.path("out"))
        with open(self.path("out/OLD_.fbk"), "w") as f:
            f.write("previous backup")
        result = self.run_script("backup", self.config, {"databasePath": self.path("missing.fdb"),
                                                         "backupDirectory": self.path("out"), "backupFileName": "OLD_.fbk"})
        self.assertFalse(result["success"])
        self.assertIn("missing.fdb", result["message"])
        with open(self.path("out/OLD_.fbk")) as f:
            self.assertEqual(f.read(), "previous backup")
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["OLD_.fbk"])

    def test_gbak_path_and_connection_test(self):
        ok = self.run_script("test", self.config)
        self.assertTrue(ok["success"], ok["message"])
        self.assertIn("Firebird", ok["message"])
        self.config["gbackPath"] = "C:\\Program Files\\Firebird\\gbak.exe"  # settings from a Windows machine
        self.assertTrue(self.run_script("test", self.config)["success"])
        self.config.update({"server": "127.0.0.2", "port": 1})
        bad = self.run_script("test", self.config)
        self.assertFalse(bad["success"])
        self.assertIn("baglanilamadi", bad["message"])


class CopyLockedFileScript(ScriptTestCase):
    script = "CopyLockedFile.py"

    def test_copy_and_missing_source(self):
        with open(self.path("src.bak"), "wb") as f:
            f.write(os.urandom(3 * 1024 * 1024 + 5))
        result = self.run_script("copy", {"sourcePath": self.path("src.bak"), "destinationPath": self.path("c/d/copy.bak")})
        self.assertTrue(result["success"], result["message"])
        self.assertEqual(result["backupFilePath"], self.path("c/d/copy.bak"))
        with open(self.path("src.bak"), "rb") as a, open(self.path("c/d/copy.bak"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        result = self.run_script("copy", {"sourcePath": self.path("none.bak"), "destinationPath": self.path("x.bak")})
        self.assertFalse(result["success"])
        self.assertIn("Kaynak dosya bulunamadi", result["message"])


if __name__ == "__main__":
    unittest.main()
