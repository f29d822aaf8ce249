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
        cases = [({"backupType": "Full", "useCompression": False}, ["INIT"]),
                 ({"backupType": "Full", "useCompression": True}, ["INIT", "COMPRESSION"]),
                 ({"backupType": "Diff", "useCompression": True}, ["INIT", "DIFFERENTIAL", "COMPRESSION"]),
                 ({"backupType": "diff", "useCompression": "TRUE"}, ["INIT", "DIFFERENTIAL", "COMPRESSION"])]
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
        self.assertNotIn("p@ss", " ".join(call["query"]))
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

    def test_express_edition_retries_without_compression(self):
        self.set_state({"databases": ["Stok"], "noCompression": True})
        result = self.backup("Stok", useCompression=True)
        self.assertTrue(result["success"], result["message"])
        self.assertIn("sikistirmasiz", result["message"])
        options = [c["backup"]["options"] for c in self.calls() if "backup" in c]
        self.assertEqual(options, [["INIT", "COMPRESSION"], ["INIT"]])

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

    def test_missing_sqlcmd_and_unknown_mode(self):
        self.env["PATH"] = "/nonexistent"
        result = self.run_script("test", self.config)
        self.assertFalse(result["success"])
        self.assertIn("sqlcmd bulunamadi", result["message"])
        result = self.run_script("restore", self.config)
        self.assertIn("Desteklenmeyen mod", result["message"])


if __name__ == "__main__":
    unittest.main()
