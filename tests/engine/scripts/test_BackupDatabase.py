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
        result = self.run_script("shrink", self.config)
        self.assertIn("Desteklenmeyen mod", result["message"])

    # --- restore ---------------------------------------------------------------------------

    def take_backups(self, name, differential=True):
        """A full (and a differential) stand-in backup of `name`; their paths."""
        full = self.backup(name, backupFileName="full.bak")
        self.assertTrue(full["success"], full["message"])
        if not differential:
            return full["backupFilePath"], ""
        diff = self.backup(name, backupFileName="diff.bak", backupType="Diff")
        self.assertTrue(diff["success"], diff["message"])
        return full["backupFilePath"], diff["backupFilePath"]

    def restore(self, name, full, diff="", mode="restore", **extra):
        os.path.exists(self.log) and os.unlink(self.log)
        payload = {"databaseName": name, "workName": "VaultrixRestore_w1", "asideName": name + "_eski",
                   "fullBackupPath": full, "diffBackupPath": diff, "replace": False}
        payload.update(extra)
        return self.run_script(mode, self.config, payload)

    def restores(self):
        return [r for call in self.calls() for r in call.get("restores", [])]

    def test_full_and_differential_restore_under_a_working_name_then_the_chosen_one(self):
        full, diff = self.take_backups("Stok")
        result = self.restore("Stok Kopya", full, diff)
        self.assertTrue(result["success"], result["message"])
        self.assertEqual(result["message"], "Veritabani geri yuklendi: Stok Kopya")
        restores = self.restores()
        self.assertEqual([(r["database"], r["path"], r["options"]) for r in restores],
                         [("VaultrixRestore_w1", full, ["NORECOVERY"]), ("VaultrixRestore_w1", diff, ["RECOVERY"])])
        self.assertEqual(restores[0]["moves"],
                         [["Stok", "/var/opt/mssql/data/VaultrixRestore_w1_Stok.mdf"],
                          ["Stok_log", "/var/opt/mssql/data/VaultrixRestore_w1_Stok_log.ldf"]])
        queries = [c["query"] for c in self.calls()]
        self.assertIn("SET NOCOUNT ON; RESTORE FILELISTONLY FROM DISK = N'%s';" % full, queries)
        self.assertEqual(queries[-1], "ALTER DATABASE [VaultrixRestore_w1] SET SINGLE_USER WITH ROLLBACK IMMEDIATE; "
                         "ALTER DATABASE [VaultrixRestore_w1] MODIFY NAME = [Stok Kopya]; "
                         "ALTER DATABASE [Stok Kopya] SET MULTI_USER;")
        for call in self.calls():
            self.assertNotIn("syntaxError", call)
            self.assertNotIn("REPLACE", call["query"])

    def test_names_with_brackets_and_quotes_stay_quoted_in_the_restore(self):
        for name in ["a]b", "x'y", "a]; DROP DATABASE master; SELECT [", "N'; --"]:
            with self.subTest(name=name):
                self.set_state({"databases": [name], "dataPath": "D:\\SQL Veri\\"})
                full, _ = self.take_backups(name, differential=False)
                result = self.restore(name + " yeni", full, workName="VaultrixRestore_'x]")
                self.assertTrue(result["success"], result["message"])
                for call in self.calls():
                    self.assertNotIn("syntaxError", call)
                restore = self.restores()[0]
                self.assertEqual(restore["database"], "VaultrixRestore_'x]")
                self.assertEqual(restore["options"], ["RECOVERY"])
                self.assertEqual(restore["moves"][0][0], name)
                # The file names take no part of a hostile name but letters, digits, _ and -.
                self.assertRegex(restore["moves"][0][1], r"^D:\\SQL Veri\\[A-Za-z0-9_-]+\.mdf$")
                alters = [a for c in self.calls() for a in c.get("alters", []) if "newName" in a]
                self.assertEqual(alters, [{"database": "VaultrixRestore_'x]", "newName": name + " yeni"}])

    def test_an_existing_database_is_renamed_aside_only_when_asked(self):
        full, _ = self.take_backups("Stok", differential=False)
        refused = self.restore("Cari", full)
        self.assertFalse(refused["success"])
        self.assertEqual(refused["message"], "Veritabani zaten var, ustune yazilmadi: Cari")
        self.assertEqual(self.restores(), [])
        replaced = self.restore("Cari", full, replace=True, asideName="Cari_eski_20261213")
        self.assertTrue(replaced["success"], replaced["message"])
        alters = [a for c in self.calls() for a in c.get("alters", []) if "newName" in a]
        self.assertEqual(alters, [{"database": "Cari", "newName": "Cari_eski_20261213"},
                                  {"database": "VaultrixRestore_w1", "newName": "Cari"}])
        self.assertIn("Eski veritabani: Cari_eski_20261213", replaced["message"])

    def test_a_failed_restore_leaves_no_database_behind(self):
        full, diff = self.take_backups("Stok")
        state = json.load(open(self.state_path, encoding="utf-8"))
        # The differential fails after the full backup went in under the working name.
        self.set_state(dict(state, restoreFail=None))
        with open(diff, "w", encoding="utf-8") as f:
            json.dump({"standinBackup": "Stok", "options": ["DIFFERENTIAL"]}, f)
        os.unlink(full)  # the full backup cannot be read: nothing is restored at all
        result = self.restore("Yeni", full, diff)
        self.assertFalse(result["success"])
        self.assertNotIn("Yeni", json.load(open(self.state_path, encoding="utf-8")).get("restored", {}))
        full, diff = self.take_backups("Stok")
        self.set_state(dict(json.load(open(self.state_path, encoding="utf-8")), restoreFail="Msg 3183 bozuk"))
        result = self.restore("Yeni", full, diff)
        self.assertFalse(result["success"])
        self.assertIn("Msg 3183 bozuk", result["message"])
        self.assertEqual(json.load(open(self.state_path, encoding="utf-8")).get("restored", {}), {})

    def test_verify_restore_checks_and_always_drops_the_working_database(self):
        full, diff = self.take_backups("Stok")
        for fail, success in ((None, True), ("Msg 8939, Level 16 Table error", False)):
            with self.subTest(checkdbFail=fail):
                self.set_state(dict(json.load(open(self.state_path, encoding="utf-8")), checkdbFail=fail))
                result = self.restore("", full, diff, mode="verifyRestore", workName="VaultrixTest_ab")
                self.assertEqual(result["success"], success, result["message"])
                if fail:
                    self.assertIn("Msg 8939", result["message"])
                checks = [n for c in self.calls() for n in c.get("checkdb", [])]
                drops = [n for c in self.calls() for n in c.get("drops", [])]
                self.assertEqual((checks, drops), (["VaultrixTest_ab"], ["VaultrixTest_ab"]))
                self.assertEqual(json.load(open(self.state_path, encoding="utf-8")).get("restored", {}), {})

if __name__ == "__main__":
    unittest.main()
