#!/usr/bin/env python3
"""SQL Server backups through sqlcmd.

Modes: backup, test, tdeStatus, listDatabases, restore, verifyRestore. Config keys: server, userName, password,
backupOutputDir, encryptConnection (default true), trustServerCertificate (default false). The
password reaches sqlcmd through SQLCMDPASSWORD, never on its command line; sqlcmd runs with -x so
that "$(...)" inside a name is never taken for a scripting variable.

A restore goes into a new database under a working name (the payload's workName) with every
logical file moved into the server's data folder; only a whole restore gets the chosen name, so a
failure never leaves a half-restored database under it. An existing database of that name is
renamed aside first, and only when the payload says replace. verifyRestore restores under the
working name, runs DBCC CHECKDB and drops it again, also when a step failed.

A differential request that the server cannot honour (master, or no full backup yet) becomes a
full backup written to the payload's fullBackupFileName, never over the differential file: the
next differential must be based on the full backup the _FULL file holds.
"""

import os
import re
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
    # FORMAT: one backup per file, whatever the file held before (other compression kind, a
    # broken partial backup). CHECKSUM lets a later verify or restore find damaged pages.
    options = ["FORMAT", "INIT"]
    if differential:
        options.append("DIFFERENTIAL")
    options.append("COMPRESSION" if compression else "NO_COMPRESSION")
    options.append("CHECKSUM")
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


_encryption_modes = {}


def knows_encryption_modes(sqlcmd):
    """True for sqlcmd 18 and later (-N[s|m|o], mandatory encryption by default); older
    mssql-tools know only a bare -N (encrypt) and refuse a value after it."""
    if sqlcmd not in _encryption_modes:
        try:
            _code, out, err = run_tool([sqlcmd, "-?"])
            usage = out + err
            _encryption_modes[sqlcmd] = "-N[" in usage or "[-N" not in usage
        except ScriptError:
            _encryption_modes[sqlcmd] = True
    return _encryption_modes[sqlcmd]


def connection_switches(config, sqlcmd):
    """-N/-C from the settings: encrypt unless turned off, trust the certificate only when asked."""
    encrypt = True if config.get("encryptConnection") is None else bool_member(config, "encryptConnection")
    switches = []
    if knows_encryption_modes(sqlcmd):
        switches.append("-Nm" if encrypt else "-No")
    elif encrypt:
        switches.append("-N")
    if bool_member(config, "trustServerCertificate"):
        switches.append("-C")
    return switches


_CERTIFICATE_FAILURES = (
    "certificate verify failed",
    "self signed certificate",
    "self-signed certificate",
    "unable to get local issuer certificate",
    "certificate chain was issued by an authority that is not trusted",
    "certificate has expired",
    "hostname mismatch",
    "does not match the server name",
)
_TLS_FAILURES = ("ssl provider", "encryption not supported", "solutions related to encryption errors")


def connection_advice(output):
    """What to change in the settings when sqlcmd could not set up the encrypted connection."""
    text = output.lower()
    if any(phrase in text for phrase in _CERTIFICATE_FAILURES):
        return (
            " Sunucu sertifikasi dogrulanamadi: SQL Server ayarlarinda sunucu sertifikasina guvenmeyi "
            "acin (config.ini [MSSQLBackup] TrustServerCertificate=true) ya da SQL Server'a bu "
            "makinenin guvendigi bir sertifika kurun."
        )
    if any(phrase in text for phrase in _TLS_FAILURES):
        return (
            " Sifreli baglanti kurulamadi: TLS 1.2 desteklemeyen eski bir SQL Server icin SQL Server "
            "ayarlarinda baglanti sifrelemesini kapatin (config.ini [MSSQLBackup] "
            "EncryptConnection=false) ya da sunucuyu guncelleyin."
        )
    return ""


def run_sql(config, query):
    """Runs one batch; returns stdout, raises SqlError with sqlcmd's own text on failure."""
    server = text_member(config, "server").strip()
    user = text_member(config, "userName").strip()
    if not server:
        raise ScriptError("SQL Server sunucu adi bos.")
    sqlcmd = find_sqlcmd()
    argv = [sqlcmd, "-S", server] + connection_switches(config, sqlcmd)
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
        raise SqlError("SQL Server hatasi: " + text + connection_advice(err + out), err + out)
    return out


def has_message(error, number):
    """sqlcmd prints server errors as "Msg <number>, Level ..."; nothing else counts."""
    return re.search(r"(^|\s)Msg %d," % number, error.output) is not None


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


# Why a differential request became a full backup, by the server's message number.
_FULL_ONLY_MASTER = "master veritabaninin yalnizca tam yedegi alinabilir"
_NO_FULL_BACKUP = "veritabaninin henuz tam yedegi yok"


def differential_refusal(error):
    if has_message(error, 3024):
        return _FULL_ONLY_MASTER
    if has_message(error, 3035):
        return _NO_FULL_BACKUP
    return ""


def take_backup(config, database, path, differential, compression):
    """One BACKUP; returns a note when the server could not compress (Express editions)."""
    try:
        run_sql(config, backup_statement(database, path, differential, compression))
        return ""
    except SqlError as e:
        if not (compression and has_message(e, 1844)):
            raise
    run_sql(config, backup_statement(database, path, differential, False))
    return " Sunucu sikistirmayi desteklemiyor; yedek sikistirmasiz alindi."


def mode_backup(config, payload):
    database = check_text(text_member(payload, "databaseName").strip(), "Veritabani adi")
    directory = text_member(payload, "backupDirectory").strip() or text_member(config, "backupOutputDir").strip()
    file_name = check_text(text_member(payload, "backupFileName").strip(), "Yedek dosyasi adi")
    full_name = text_member(payload, "fullBackupFileName").strip()
    if not directory:
        raise ScriptError("Yedek klasoru belirtilmemis.")
    path = check_text(join_target_path(directory, file_name), "Yedek dosyasi yolu")
    differential = text_member(payload, "backupType").strip().lower() == "diff"
    compression = bool_member(payload, "useCompression")
    reason = ""
    if differential and database.lower() == "master":
        reason = _FULL_ONLY_MASTER
    else:
        try:
            compression_note = take_backup(config, database, path, differential, compression)
        except SqlError as e:
            reason = differential_refusal(e) if differential else ""
            if not reason:
                raise
    note = ""
    if reason:
        # Never into the differential file: the next differential builds on this full backup.
        if not full_name:
            raise ScriptError("Fark yedegi alinamadi (%s) ve tam yedek dosyasi adi verilmedi." % reason)
        path = check_text(join_target_path(directory, full_name), "Tam yedek dosyasi yolu")
        differential = False
        compression_note = take_backup(config, database, path, False, compression)
        note = "Fark yedegi yerine tam yedek alindi: %s." % reason
    result = {
        "success": True,
        "message": "Yedek alindi: %s.%s%s" % (path, compression_note, (" " + note) if note else ""),
        "backupFilePath": path,
        "backupType": "Diff" if differential else "Full",
        "backupNote": note,
        "bakFileList": [],
        "bakFileListError": "",
        "bakTdeThumbprint": "",
        "bakTdeCheckError": "",
    }
    read_backup_header(config, path, result)
    return result


def database_id_statement(name):
    return "SET NOCOUNT ON; SELECT DB_ID(%s) AS Id;" % quote_literal(name)


def data_path_statement():
    return (
        "SET NOCOUNT ON; SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS nvarchar(400)) AS DataPath, "
        "CAST(SERVERPROPERTY('InstanceDefaultLogPath') AS nvarchar(400)) AS LogPath;"
    )


def restore_statement(database, path, moves, recovery):
    options = ["MOVE %s TO %s" % (quote_literal(logical), quote_literal(target)) for logical, target in moves]
    options.append("RECOVERY" if recovery else "NORECOVERY")
    return "RESTORE DATABASE %s FROM DISK = %s WITH %s;" % (
        quote_identifier(database),
        quote_literal(path),
        ", ".join(options),
    )


def rename_statement(old, new):
    # The rename needs the database to itself: other connections are ended first.
    return "ALTER DATABASE %s SET SINGLE_USER WITH ROLLBACK IMMEDIATE; ALTER DATABASE %s MODIFY NAME = %s; ALTER DATABASE %s SET MULTI_USER;" % (
        quote_identifier(old),
        quote_identifier(old),
        quote_identifier(new),
        quote_identifier(new),
    )


def drop_statement(name):
    return "DROP DATABASE %s;" % quote_identifier(name)


def checkdb_statement(name):
    return "DBCC CHECKDB (%s) WITH NO_INFOMSGS, ALL_ERRORMSGS;" % quote_identifier(name)


def database_exists(config, name):
    rows = parse_table(run_sql(config, database_id_statement(name)))
    return bool(rows) and null_to_empty(rows[0].get("Id", "")) != ""


def safe_file_part(text):
    """A name from a backup or the user as part of a file name: letters, digits, _ and - only."""
    part = re.sub(r"[^A-Za-z0-9_-]", "_", text)[:60].strip("_")
    return part or "db"


def move_targets(config, rows, work_name):
    """Every logical file of the backup into the server's data (log) folder under a new name."""
    paths = parse_table(run_sql(config, data_path_statement()))
    data = null_to_empty(paths[0].get("DataPath", "")) if paths else ""
    log = (null_to_empty(paths[0].get("LogPath", "")) if paths else "") or data
    if not data:
        raise ScriptError("SQL Server veri klasoru okunamadi (InstanceDefaultDataPath).")
    moves = []
    used = set()
    for index, row in enumerate(rows):
        logical = check_text(row.get("LogicalName", ""), "Mantiksal dosya adi")
        kind = row.get("Type", "").strip().upper()
        ext = ".ldf" if kind == "L" else (".mdf" if not moves else ".ndf")
        base = "%s_%s" % (safe_file_part(work_name), safe_file_part(logical))
        name = base + ext
        n = 1
        while name.lower() in used:
            name = "%s_%d%s" % (base, n, ext)
            n += 1
        used.add(name.lower())
        folder = log if kind == "L" else data
        moves.append((logical, join_target_path(folder, name)))
    return moves


def restore_work_database(config, payload, work_name):
    """Full (and differential) backup into the working database; dropped again on failure."""
    full = check_text(text_member(payload, "fullBackupPath").strip(), "Tam yedek dosyasi yolu")
    diff = text_member(payload, "diffBackupPath").strip()
    if database_exists(config, work_name):
        raise ScriptError("Gecici veritabani adi kullaniliyor: " + work_name)
    rows = parse_table(run_sql(config, filelist_statement(full)))
    if not rows:
        raise ScriptError("Yedek dosyasinda veritabani dosyasi listelenmedi: " + full)
    moves = move_targets(config, rows, work_name)
    try:
        run_sql(config, restore_statement(work_name, full, moves, recovery=not diff))
        if diff:
            run_sql(config, restore_statement(work_name, check_text(diff, "Fark yedegi yolu"), [], recovery=True))
    except BaseException:
        drop_quietly(config, work_name)
        raise
    return moves


def drop_quietly(config, name):
    try:
        if database_exists(config, name):
            run_sql(config, drop_statement(name))
    except ScriptError:
        pass


def mode_restore(config, payload):
    database = check_text(text_member(payload, "databaseName").strip(), "Veritabani adi")
    work_name = check_text(text_member(payload, "workName").strip(), "Gecici veritabani adi")
    replace = bool_member(payload, "replace")
    if database_exists(config, database) and not replace:
        raise ScriptError("Veritabani zaten var, ustune yazilmadi: " + database)
    moves = restore_work_database(config, payload, work_name)
    aside = ""
    try:
        if database_exists(config, database):
            if not replace:
                raise ScriptError("Veritabani zaten var, ustune yazilmadi: " + database)
            aside = check_text(text_member(payload, "asideName").strip(), "Eski veritabani adi")
            run_sql(config, rename_statement(database, aside))
        run_sql(config, rename_statement(work_name, database))
    except BaseException:
        if aside:
            try:  # the old database gets its name back
                run_sql(config, rename_statement(aside, database))
            except ScriptError:
                pass
        drop_quietly(config, work_name)
        raise
    message = "Veritabani geri yuklendi: %s" % database
    if aside:
        message += ". Eski veritabani: " + aside
    return {
        "success": True,
        "message": message,
        "databaseName": database,
        "asideName": aside,
        "files": [{"logicalName": l, "physicalName": p} for l, p in moves],
    }


def mode_verify_restore(config, payload):
    work_name = check_text(text_member(payload, "workName").strip(), "Gecici veritabani adi")
    restore_work_database(config, payload, work_name)
    try:
        run_sql(config, checkdb_statement(work_name))
    finally:
        drop_quietly(config, work_name)
    return {"success": True, "message": "Gecici veritabanina geri yuklendi, DBCC CHECKDB temiz."}


MODES = {
    "restore": mode_restore,
    "verifyrestore": mode_verify_restore,
    "backup": mode_backup,
    "test": mode_test,
    "tdestatus": mode_tde_status,
    "listdatabases": mode_list,
}

if __name__ == "__main__":
    sys.exit(main(MODES))
