#!/usr/bin/env python3
"""SQL Server backups through sqlcmd.

Modes: backup, test, tdeStatus, listDatabases. Config keys: server, userName, password,
backupOutputDir. The password reaches sqlcmd through SQLCMDPASSWORD, never on its command line;
sqlcmd runs with -x so that "$(...)" inside a name is never taken for a scripting variable.
"""

import os
import shutil
import sys

sys.dont_write_bytecode = True
from ScriptCommon import (  # noqa: E402
    ScriptError,
    bool_member,
    join_target_path,
    main,
    run_tool,
    text_member,
)

_SEPARATOR = "|"
# Microsoft's packages install sqlcmd here without putting it on the search path.
_SQLCMD_FALLBACKS = ("/opt/mssql-tools18/bin/sqlcmd", "/opt/mssql-tools/bin/sqlcmd")


def quote_identifier(name):
    """[name] with every ] doubled: the name can never close the bracket early."""
    return "[" + name.replace("]", "]]") + "]"


def quote_literal(text):
    """N'text' with every ' doubled."""
    return "N'" + text.replace("'", "''") + "'"


def check_text(value, what):
    if not value or not value.strip():
        raise ScriptError("%s bos olamaz." % what)
    if any(ord(c) < 32 for c in value):
        raise ScriptError("%s gecersiz kontrol karakteri iceriyor." % what)
    return value


def backup_statement(database, path, differential, compression):
    options = ["INIT"]
    if differential:
        options.append("DIFFERENTIAL")
    if compression:
        options.append("COMPRESSION")
    return "BACKUP DATABASE %s TO DISK = %s WITH %s;" % (
        quote_identifier(database),
        quote_literal(path),
        ", ".join(options),
    )


def filelist_statement(path):
    return "SET NOCOUNT ON; RESTORE FILELISTONLY FROM DISK = %s;" % quote_literal(path)


def list_statement(include_system):
    # tempdb and database snapshots cannot be backed up; offline databases would only fail.
    where = "name <> N'tempdb' AND source_database_id IS NULL AND state = 0"
    if not include_system:
        where += " AND database_id > 4"
    return "SET NOCOUNT ON; SELECT name FROM sys.databases WHERE %s ORDER BY name;" % where


def tde_statement(database):
    return (
        "SET NOCOUNT ON; SELECT d.is_encrypted AS IsEncrypted, "
        "ISNULL(k.encryption_state, 0) AS EncryptionState, "
        "ISNULL(CONVERT(varchar(128), k.encryptor_thumbprint, 2), '') AS Thumbprint, "
        "ISNULL(c.name, N'') AS CertName "
        "FROM sys.databases d "
        "LEFT JOIN sys.dm_database_encryption_keys k ON k.database_id = d.database_id "
        "LEFT JOIN master.sys.certificates c ON c.thumbprint = k.encryptor_thumbprint "
        "WHERE d.name = %s;" % quote_literal(database)
    )


def tde_fallback_statement(database):
    return "SET NOCOUNT ON; SELECT is_encrypted AS IsEncrypted FROM sys.databases WHERE name = %s;" % (
        quote_literal(database)
    )


def version_statement():
    return (
        "SET NOCOUNT ON; SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)) AS ProductVersion, "
        "CAST(SERVERPROPERTY('Edition') AS nvarchar(128)) AS Edition;"
    )


class SqlError(ScriptError):
    def __init__(self, text, output):
        ScriptError.__init__(self, text)
        self.output = output


def find_sqlcmd():
    found = shutil.which("sqlcmd")
    if found:
        return found
    for candidate in _SQLCMD_FALLBACKS:
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    raise ScriptError("sqlcmd bulunamadi. SQL Server komut satiri araclari (mssql-tools) kurulu olmali.")


def run_sql(config, query):
    """Runs one batch; returns stdout, raises SqlError with sqlcmd's own text on failure."""
    server = text_member(config, "server").strip()
    user = text_member(config, "userName").strip()
    if not server:
        raise ScriptError("SQL Server sunucu adi bos.")
    argv = [find_sqlcmd(), "-S", server]
    env = {}
    if user:
        argv += ["-U", user]
        env["SQLCMDPASSWORD"] = text_member(config, "password")
    else:
        argv.append("-E")
    argv += ["-b", "-x", "-r0", "-W", "-s", _SEPARATOR, "-w", "65535", "-l", "30", "-Q", query]
    code, out, err = run_tool(argv, env)
    if code != 0:
        text = " ".join(line.strip() for line in (err + "\n" + out).splitlines() if line.strip())
        if not text:
            text = "sqlcmd cikis kodu %d" % code
        if len(text) > 2000:
            text = text[:2000] + "..."
        raise SqlError("SQL Server hatasi: " + text, err + out)
    return out


def parse_table(output):
    """sqlcmd's -W -s| output: header, dashes, rows; returns a list of dicts by column name."""
    lines = [line for line in output.splitlines() if line.strip()]
    if not lines:
        return []
    header = lines[0].split(_SEPARATOR)
    rows = []
    for line in lines[1:]:
        if set(line.replace(_SEPARATOR, "")) <= {"-"}:
            continue
        values = line.split(_SEPARATOR, len(header) - 1)
        if len(values) != len(header):
            raise ScriptError("sqlcmd ciktisi beklenen bicimde degil: " + line[:200])
        rows.append(dict(zip(header, values)))
    return rows


def null_to_empty(value):
    value = (value or "").strip()
    return "" if value.upper() == "NULL" else value


def normalise_thumbprint(value):
    value = null_to_empty(value)
    if value[:2].lower() == "0x":
        value = value[2:]
    return value.upper()


def mode_test(config, _payload):
    rows = parse_table(run_sql(config, version_statement()))
    version = rows[0].get("ProductVersion", "") if rows else ""
    edition = rows[0].get("Edition", "") if rows else ""
    return {"success": True, "message": "SQL Server baglantisi basarili (%s %s)." % (edition, version)}


def mode_list(config, payload):
    rows = parse_table(run_sql(config, list_statement(bool_member(payload, "includeSystem"))))
    names = [row["name"] for row in rows if "name" in row and row["name"]]
    return {"success": True, "message": "%d veritabani bulundu." % len(names), "databases": names}


def mode_tde_status(config, payload):
    database = check_text(text_member(payload, "databaseName").strip(), "Veritabani adi")
    result = {
        "success": True,
        "message": "",
        "tdeSupported": False,
        "tdeIsEncrypted": False,
        "tdeDetailAvailable": False,
        "tdeThumbprint": "",
        "tdeCertName": "",
        "tdeError": "",
    }
    try:
        rows = parse_table(run_sql(config, tde_statement(database)))
        detail_error = ""
    except SqlError as e:
        # Reading the key view needs VIEW SERVER STATE; sys.databases still tells whether TDE is on.
        detail_error = str(e)
        rows = parse_table(run_sql(config, tde_fallback_statement(database)))
    if not rows:
        result["tdeError"] = "Veritabani bulunamadi: " + database
        return result
    row = rows[0]
    state = null_to_empty(row.get("EncryptionState", "0"))
    encrypted = null_to_empty(row.get("IsEncrypted")) == "1" or state in ("2", "3", "4", "6")
    thumbprint = normalise_thumbprint(row.get("Thumbprint", ""))
    result["tdeSupported"] = True
    result["tdeIsEncrypted"] = encrypted
    if encrypted:
        result["tdeDetailAvailable"] = bool(thumbprint)
        result["tdeThumbprint"] = thumbprint
        result["tdeCertName"] = null_to_empty(row.get("CertName", ""))
        if not thumbprint:
            result["tdeError"] = detail_error or "Sifreleme anahtari bilgisi okunamadi."
    return result


def _compression_unsupported(error):
    text = error.output.lower()
    return "1844" in text or "compression is not supported" in text


def read_backup_header(config, path, result):
    """File list and TDE thumbprint of the new backup, as the restore information needs them."""
    try:
        rows = parse_table(run_sql(config, filelist_statement(path)))
    except ScriptError as e:
        result["bakFileListError"] = str(e)
        result["bakTdeCheckError"] = str(e)
        return
    result["bakFileList"] = [
        {
            "logicalName": row.get("LogicalName", ""),
            "physicalName": row.get("PhysicalName", ""),
            "type": row.get("Type", ""),
        }
        for row in rows
    ]
    if rows and "TDEThumbprint" not in rows[0]:
        result["bakTdeCheckError"] = "Yedek dosyasi basliginda TDEThumbprint bilgisi yok."
        return
    prints = [normalise_thumbprint(row.get("TDEThumbprint", "")) for row in rows]
    result["bakTdeThumbprint"] = next((p for p in prints if p), "")


def mode_backup(config, payload):
    database = check_text(text_member(payload, "databaseName").strip(), "Veritabani adi")
    directory = text_member(payload, "backupDirectory").strip() or text_member(config, "backupOutputDir").strip()
    file_name = check_text(text_member(payload, "backupFileName").strip(), "Yedek dosyasi adi")
    if not directory:
        raise ScriptError("Yedek klasoru belirtilmemis.")
    path = check_text(join_target_path(directory, file_name), "Yedek dosyasi yolu")
    differential = text_member(payload, "backupType").strip().lower() == "diff"
    compression = bool_member(payload, "useCompression")
    message = ""
    try:
        run_sql(config, backup_statement(database, path, differential, compression))
    except SqlError as e:
        if not (compression and _compression_unsupported(e)):
            raise
        # Express editions refuse compressed backups; an uncompressed backup is still a backup.
        run_sql(config, backup_statement(database, path, differential, False))
        message = " Sunucu sikistirmayi desteklemiyor; yedek sikistirmasiz alindi."
    result = {
        "success": True,
        "message": "Yedek alindi: %s.%s" % (path, message),
        "backupFilePath": path,
        "backupType": "Diff" if differential else "Full",
        "bakFileList": [],
        "bakFileListError": "",
        "bakTdeThumbprint": "",
        "bakTdeCheckError": "",
    }
    read_backup_header(config, path, result)
    return result


MODES = {
    "backup": mode_backup,
    "test": mode_test,
    "tdestatus": mode_tde_status,
    "listdatabases": mode_list,
}

if __name__ == "__main__":
    sys.exit(main(MODES))
