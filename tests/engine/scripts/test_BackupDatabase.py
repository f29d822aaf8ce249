import json
import os
import unittest

from scripttest import STANDINS, ScriptTestCase


class BackupDatabaseScript(ScriptTestCase):
    script = "BackupDatabase.py"

    def setUp(self):
        super().setUp()
        self.log = self.path("sqlcmd.log")
        self.state_path = self.path("state.json")
        self.env["PATH"] = STANDINS + os.pathsep + self.env.get("PATH", "")
        self.env["STANDIN_SQLCMD_LOG"] = self.log
        self.env["STANDIN_SQLCMD_STATE"] = self.state_path
        self.config = {"server": "db.local", "userName": "sa", "password": "p@ss'word", "backupOutputDir": ""}
        self.set_state({"databases": ["Stok", "Cari"]})

    def set_state(self, state):
        with open(self.state_path, "w", encoding="utf-8") as f:
            json.dump(state, f)

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def backup(self, name, **extra):
        payload = {"databaseName": name, "backupDirectory": self.dir, "backupFileName": "out.bak",
                   "useCompression": False, "backupType": "Full"}
        payload.update(extra)
        return self.run_script("backup", self.config, payload)

    def test_names_cannot_break_out_of_their_quotes(self):
        names = ["Stok", "a]b", "x'y", "a]; DROP DATABASE master; SELECT [", "$(SQLCMDPASSWORD)",
                 "\u00c7a\u011flar \u015eube", "N'; --"]
        self.set_state({"databases": names})
        for name in names:
            with self.subTest(name=name):
                os.path.exists(self.log) and os.unlink(self.log)
                result = self.backup(name, backupFileName="it's.bak")
                self.assertTrue(result["success"], result["message"])
                backup = self.calls()[0]
                self.assertNotIn("syntaxError", backup)
                self.assertEqual(backup["backup"]["database"], name)
                self.assertEqual(backup["backup"]["path"], self.path("it's.bak"))
                self.assertEqual(result["backupFilePath"], self.path("it's.bak"))

    def test_options_follow_the_request(self):
        cases = [({"backupType": "Full", "useCompression": False}, ["FORMAT", "INIT", "NO_COMPRESSION", "CHECKSUM"]),
                 ({"backupType": "Full", "useCompression": True}, ["FORMAT", "INIT", "COMPRESSION", "CHECKSUM"]),
                 ({"backupType": "Diff", "useCompression": True},
                  ["FORMAT", "INIT", "DIFFERENTIAL", "COMPRESSION", "CHECKSUM"]),
                 ({"backupType": "diff", "useCompression": "TRUE"},
                  ["FORMAT", "INIT", "DIFFERENTIAL", "COMPRESSION", "CHECKSUM"]),
                 ({"backupType": "Diff", "useCompression": False},
                  ["FORMAT", "INIT", "DIFFERENTIAL", "NO_COMPRESSION", "CHECKSUM"])]
        for extra, options in cases:
            with self.subTest(extra=extra):
                os.path.exists(self.log) and os.unlink(self.log)
                result = self.backup("Stok", **extra)
                self.assertTrue(result["success"], result["message"])
                self.assertEqual(self.calls()[0]["backup"]["options"], options)

    def test_password_travels_in_the_environment_and_variables_are_off(self):
        self.backup("Stok")
        call = self.calls()[0]
        self.assertEqual(call["passwordFromEnv"], "p@ss'word")
        self.assertIsInstance(call["query"], str)
        self.assertIn("BACKUP DATABASE", call["query"])
        self.assertNotIn("p@ss", call["query"])
        self.assertNotIn("p@ss", " ".join(map(str, call["flags"])))
        self.assertIn("-x", call["flags"])
        self.assertIn("-b", call["flags"])
        self.assertEqual((call["server"], call["user"]), ("db.local", "sa"))

    def test_result_carries_file_list_and_header_thumbprint(self):
        self.set_state({"databases": ["Stok"], "bakThumbprint": {"Stok": "ab12cd"}})
        result = self.backup("Stok")
        self.assertTrue(result["success"])
        self.assertEqual([f["type"] for f in result["bakFileList"]], ["D", "L"])
        self.assertEqual(result["bakFileList"][0]["logicalName"], "Stok")
        self.assertEqual(result["bakTdeThumbprint"], "AB12CD")
        self.assertEqual(result["bakTdeCheckError"], "")
        self.assertTrue(os.path.exists(result["backupFilePath"]))

    def test_header_read_failure_is_reported_beside_a_good_backup(self):
        self.set_state({"databases": ["Stok"], "filelistError": "Msg 3241, Level 16\nThe media family is incorrectly formed."})
        result = self.backup("Stok")
        self.assertTrue(result["success"])
        self.assertIn("3241", result["bakTdeCheckError"])
        self.assertIn("3241", result["bakFileListError"])

    def test_sqlcmd_errors_become_the_message(self):
        self.set_state({"databases": ["Stok"], "fail": {"Stok": "Msg 3201, Level 16, State 1\nCannot open backup device 'x'."}})
        result = self.backup("Stok")
        self.assertFalse(result["success"])
        self.assertIn("Cannot open backup device", result["message"])
        self.assertTrue(result["message"].startswith("SQL Server hatasi: "))
        result = self.backup("Yok")
        self.assertFalse(result["success"])
        self.assertIn("does not exist", result["message"])

    def backup_options(self):
        return [c["backup"]["options"] for c in self.calls() if "backup" in c]

    def test_express_edition_retries_without_compression(self):
        self.set_state({"databases": ["Stok"], "noCompression": True})
        result = self.backup("Stok", useCompression=True)
        self.assertTrue(result["success"], result["message"])
        self.assertIn("sikistirmasiz", result["message"])
        self.assertEqual(self.backup_options(), [["FORMAT", "INIT", "COMPRESSION", "CHECKSUM"],
                                                 ["FORMAT", "INIT", "NO_COMPRESSION", "CHECKSUM"]])

    def test_only_message_1844_means_no_compression(self):
        # Other failures that merely mention the number or the phrase are real failures.
        for text in ["Msg 3201, Level 16\nCannot open backup device 'D:\\1844\\Stok_.bak'.",
                     "Msg 18440, Level 16\nsomething else",
                     "Msg 50000, Level 16\nBACKUP DATABASE WITH COMPRESSION is not supported here."]:
            with self.subTest(text=text):
                os.path.exists(self.log) and os.unlink(self.log)
                self.set_state({"databases": ["Stok"], "fail": {"Stok": text}})
                result = self.backup("Stok", useCompression=True)
                self.assertFalse(result["success"])
                self.assertEqual(len(self.backup_options()), 1)

    def test_a_file_left_by_an_earlier_backup_is_always_replaced(self):
        # A broken partial backup, and a backup of the other compression kind, at the target.
        for old, compression in [("half a backup", True), (None, False)]:
            with self.subTest(old=old):
                target = self.path("out.bak")
                if old is None:
                    self.assertTrue(self.backup("Stok", useCompression=True)["success"])
                else:
                    with open(target, "w") as f:
                        f.write(old)
                result = self.backup("Stok", useCompression=compression)
                self.assertTrue(result["success"], result["message"])
                with open(target) as f:
                    self.assertEqual(json.load(f)["options"], self.backup_options()[-1])

    def test_differential_the_server_cannot_take_becomes_a_full_backup_in_the_full_file(self):
        self.set_state({"databases": ["Stok", "Cari"], "noFullBackup": ["Stok"]})
        cases = [("Stok", "veritabaninin henuz tam yedegi yok", 2),
                 ("master", "master veritabaninin yalnizca tam yedegi alinabilir", 1)]
        for name, reason, attempts in cases:
            with self.subTest(name=name):
                os.path.exists(self.log) and os.unlink(self.log)
                result = self.backup(name, backupType="Diff", backupFileName="x__DIFF.bak",
                                     fullBackupFileName="x__FULL.bak", useCompression=True)
                self.assertTrue(result["success"], result["message"])
                self.assertEqual(result["backupType"], "Full")
                self.assertEqual(result["backupFilePath"], self.path("x__FULL.bak"))
                self.assertIn(reason, result["backupNote"])
                self.assertIn("Fark yedegi yerine tam yedek alindi", result["message"])
                self.assertFalse(os.path.exists(self.path("x__DIFF.bak")))
                backups = [c["backup"] for c in self.calls() if "backup" in c]
                self.assertEqual(len(backups), attempts)
                self.assertEqual(backups[-1]["path"], self.path("x__FULL.bak"))
                self.assertEqual(backups[-1]["options"], ["FORMAT", "INIT", "COMPRESSION", "CHECKSUM"])
                # The restore information describes the file that was written.
                self.assertEqual(result["bakFileList"][0]["logicalName"], name)
        # Without a name for the full backup nothing is written over the differential file.
        result = self.backup("Stok", backupType="Diff", backupFileName="y__DIFF.bak")
        self.assertFalse(result["success"])
        self.assertIn("tam yedek dosyasi adi verilmedi", result["message"])
        self.assertFalse(os.path.exists(self.path("y__DIFF.bak")))
        # A database that has its full backup gets its differential, in the differential file.
        result = self.backup("Cari", backupType="Diff", backupFileName="c__DIFF.bak", fullBackupFileName="c__FULL.bak")
        self.assertEqual((result["backupType"], result["backupNote"]), ("Diff", ""))
        self.assertEqual(result["backupFilePath"], self.path("c__DIFF.bak"))

    def test_hostile_names_stay_quoted_in_the_full_backup_fallback(self):
        names = ["a]b", "x'y", "a]; DROP DATABASE master; SELECT [", "$(SQLCMDPASSWORD)", "N'; --"]
        self.set_state({"databases": names, "noFullBackup": names})
        for name in names:
            with self.subTest(name=name):
                os.path.exists(self.log) and os.unlink(self.log)
                result = self.backup(name, backupType="Diff", backupFileName="it's]__DIFF.bak",
                                     fullBackupFileName="$(x)'s]__FULL.bak")
                self.assertTrue(result["success"], result["message"])
                for call in self.calls():
                    self.assertNotIn("syntaxError", call)
                backups = [c["backup"] for c in self.calls() if "backup" in c]
                self.assertEqual([b["database"] for b in backups], [name, name])
                self.assertEqual(backups[-1]["path"], self.path("$(x)'s]__FULL.bak"))

    def test_control_characters_in_a_name_are_refused(self):
        result = self.backup("Stok\nGO\nDROP DATABASE Stok")
        self.assertFalse(result["success"])
        self.assertIn("kontrol karakteri", result["message"])
        self.assertEqual(self.calls(), [])

    def test_list_databases_with_and_without_system(self):
        result = self.run_script("listDatabases", self.config, {"includeSystem": True})
        self.assertTrue(result["success"])
        self.assertEqual(result["databases"], ["Cari", "Stok", "master", "model", "msdb"])
        result = self.run_script("listDatabases", self.config, {})
        self.assertEqual(result["databases"], ["Cari", "Stok"])

    def test_tde_status(self):
        self.set_state({"databases": ["Plain", "Enc", "Hidden"],
                        "tde": {"Enc": {"encrypted": True, "thumbprint": "0xAbCd01", "cert": "TDECert"},
                                "Hidden": {"encrypted": True, "detail": False}}})
        plain = self.run_script("tdeStatus", self.config, {"databaseName": "Plain"})
        self.assertEqual((plain["success"], plain["tdeSupported"], plain["tdeIsEncrypted"]), (True, True, False))
        enc = self.run_script("tdeStatus", self.config, {"databaseName": "Enc"})
        self.assertEqual((enc["tdeIsEncrypted"], enc["tdeDetailAvailable"]), (True, True))
        self.assertEqual((enc["tdeThumbprint"], enc["tdeCertName"]), ("ABCD01", "TDECert"))
        hidden = self.run_script("tdeStatus", self.config, {"databaseName": "Hidden"})
        self.assertEqual((hidden["tdeIsEncrypted"], hidden["tdeDetailAvailable"]), (True, False))
        self.assertNotEqual(hidden["tdeError"], "")
        missing = self.run_script("tdeStatus", self.config, {"databaseName": "Yok"})
        self.assertEqual((missing["success"], missing["tdeSupported"]), (True, False))
        self.assertIn("Yok", missing["tdeError"])

    def test_tde_status_without_key_view_permission_falls_back(self):
        self.set_state({"databases": ["Enc"], "noKeyView": True, "tde": {"Enc": {"encrypted": True, "thumbprint": "AA"}}})
        result = self.run_script("tdeStatus", self.config, {"databaseName": "Enc"})
        self.assertTrue(result["success"])
        self.assertEqual((result["tdeSupported"], result["tdeIsEncrypted"], result["tdeDetailAvailable"]), (True, True, False))
        self.assertIn("VIEW SERVER STATE", result["tdeError"])

    def test_connection_test_and_login_failure(self):
        ok = self.run_script("test", self.config)
        self.assertTrue(ok["success"])
        self.assertIn("16.0", ok["message"])
        self.set_state({"loginError": "Msg 18456, Level 14, State 1\nLogin failed for user 'sa'."})
        bad = self.run_script("test", self.config)
        self.assertFalse(bad["success"])
        self.assertIn("Login failed", bad["message"])

    def test_encryption_switches_follow_the_settings(self):
        # sqlcmd 18 takes -N[s|m|o]; the older tools only a bare -N and nothing for "off".
        cases = [(18, {}, "m", False), (18, {"encryptConnection": False}, "o", False),
                 (18, {"encryptConnection": True, "trustServerCertificate": True}, "m", True),
                 (18, {"encryptConnection": "false", "trustServerCertificate": "TRUE"}, "o", True),
                 (17, {}, "", False), (17, {"encryptConnection": False}, None, False),
                 (17, {"trustServerCertificate": True}, "", True)]
        for version, settings, encryption, trust in cases:
            with self.subTest(version=version, settings=settings):
                os.path.exists(self.log) and os.unlink(self.log)
                self.set_state({"databases": ["Stok"], "toolVersion": version})
                config = dict(self.config, **settings)
                result = self.run_script("test", config)
                self.assertTrue(result["success"], result["message"])
                call = self.calls()[0]
                self.assertEqual(call["encryption"], encryption)
                self.assertEqual("-C" in call["flags"], trust)

    def test_certificate_and_tls_failures_say_what_to_change(self):
        cases = [({"certificate": "self-signed"}, {}, "TrustServerCertificate=true"),
                 ({"serverTls": False}, {}, "EncryptConnection=false")]
        for state, settings, advice in cases:
            with self.subTest(state=state):
                self.set_state(dict({"databases": ["Stok"]}, **state))
                for mode, payload in [("test", None), ("backup", None)]:
                    if mode == "backup":
                        result = self.backup("Stok")
                    else:
                        result = self.run_script(mode, self.config, payload)
                    self.assertFalse(result["success"])
                    self.assertIn("SSL Provider", result["message"])
                    self.assertIn(advice, result["message"])
        # The settings the advice names do connect.
        self.set_state({"databases": ["Stok"], "certificate": "self-signed"})
        self.assertTrue(self.run_script("test", dict(self.config, trustServerCertificate=True))["success"])
        self.set_state({"databases": ["Stok"], "serverTls": False})
        self.assertTrue(self.run_script("test", dict(self.config, encryptConnection=False))["success"])
        # A login failure is no certificate matter.
        self.set_state({"loginError": "Msg 18456, Level 14, State 1\nLogin failed for user 'sa'."})
        self.assertNotIn("config.ini", self.run_script("test", self.config)["message"])

    def test_missing_sqlcmd_and_unknown_mode(self):
        self.env["PATH"] = "/nonexistent"
        result = self.run_script("test", self.config)
        self.assertFalse(result["success"])
        self.assertIn("sqlcmd bulunamadi", result["message"])
        result = self.run_script("restore", self.config)
        self.assertIn("Desteklenmeyen mod", result["message"])


if __name__ == "__main__":
    unittest.main()
