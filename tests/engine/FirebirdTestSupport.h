/*
 * Each helper writes a SQL script beside the database and runs isql-fb on it through
 * RunFirebirdTool, which passes SYSDBA credentials in the environment and a two-minute limit.
 * CreateFirebirdDatabase builds the single table musteri from the given rows and ReadFirebirdRows
 * reads it back ordered by id, so rows written before a backup can be compared with those of a
 * database made by RestoreFirebirdBackup.
 */
#pragma once
// Real Firebird databases for tests, made and read with isql-fb through the embedded engine
// (a plain file path needs no running server), restored with gbak -c.
#include <string>
#include <utility>
#include <vector>

#include "platform/uProcess.h"
#include "platform/uTextUtils.h"
#include "support/TestSupport.h"

namespace vaultrix::test {

using TFirebirdRows = std::vector<std::pair<int, std::string>>;

// The non-ASCII letters check that text survives the UTF8 character set end to end.
inline const TFirebirdRows& SampleFirebirdRows() {
    static const TFirebirdRows rows = {
        {1, "Stok kalemi"}, {2, "Çağlar Şişmanoğlu İpek Güneş ÖÜ"}, {3, "Son satır"}};
    return rows;
}

inline TProcessResult RunFirebirdTool(std::vector<std::string> args) {
    TProcessOptions o;
    o.Args = std::move(args);
    o.ExtraEnv = {{"ISC_USER", "SYSDBA"}, {"ISC_PASSWORD", "masterkey"}};
    o.CaptureStdOut = o.CaptureStdErr = true;
    // 120000 ms is two minutes.
    o.TimeLimitMs = 120000;
    return RunProcess(o);
}

inline std::string IsqlScript(const std::string& path, const std::string& sql) {
    WriteAll(path, sql);
    TProcessResult r = RunFirebirdTool({"isql-fb", "-q", "-ch", "UTF8", "-i", path});
    // A zero exit alone is not taken as success: a "Statement failed" on stderr also throws, with
    // both outputs in the message.
    if (!r.Succeeded() || r.StdErr.find("Statement failed") != std::string::npos)
        throw std::runtime_error("isql-fb failed: " + r.Describe() + " " + r.StdErr + r.StdOut);
    return r.StdOut;
}

inline std::string SqlText(const std::string& s) {
    // Doubles embedded quotes: O'Neil becomes 'O''Neil'.
    return "'" + ReplaceAll(s, "'", "''") + "'";
}

inline void CreateFirebirdDatabase(const std::string& dbPath,
                                   const TFirebirdRows& rows = SampleFirebirdRows()) {
    std::string sql = "CREATE DATABASE " + SqlText(dbPath) +
                      " DEFAULT CHARACTER SET UTF8;\n"
                      "CREATE TABLE musteri (id INTEGER NOT NULL PRIMARY KEY, ad VARCHAR(200));\n";
    for (const auto& [id, text] : rows)
        sql += "INSERT INTO musteri VALUES (" + std::to_string(id) + ", " + SqlText(text) + ");\n";
    sql += "COMMIT;\n";
    // The script stays on disk as <db>.create.sql beside the database.
    IsqlScript(dbPath + ".create.sql", sql);
}

inline TFirebirdRows ReadFirebirdRows(const std::string& dbPath) {
    std::string out =
        IsqlScript(dbPath + ".read.sql", "CONNECT " + SqlText(dbPath) +
                                             ";\nSET LIST ON;\nSELECT id, ad FROM musteri ORDER BY id;\n");
    TFirebirdRows rows;
    int id = 0;
    for (const std::string& line : SplitString(out, '\n')) {
        std::string t = TrimRight(line);
        // With SET LIST ON each column prints as "NAME value"; an ID line sets the id that the
        // next AD line pairs with, so "ID 2" then "AD Son" gives (2, "Son").
        if (t.rfind("ID ", 0) == 0)
            id = std::stoi(Trim(t.substr(3)));
        if (t.rfind("AD ", 0) == 0)
            rows.emplace_back(id, Trim(t.substr(3)));
    }
    return rows;
}

inline void RestoreFirebirdBackup(const std::string& fbk, const std::string& dbPath) {
    TProcessResult r = RunFirebirdTool({"gbak", "-c", fbk, dbPath});
    if (!r.Succeeded())
        throw std::runtime_error("gbak -c failed: " + r.StdErr + r.StdOut);
}

} // namespace vaultrix::test
