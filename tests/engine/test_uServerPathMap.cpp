#include <gtest/gtest.h>

#include "engine/uServerPathMap.h"

using namespace vaultrix;

TEST(ServerPathMap, ServerPathsInThisMachinesView) {
    const struct {
        const char* Path;
        const char* Server;
        const char* Local;
        const char* Expected;
    } cases[] = {
        // A Windows server: case and separators do not matter, the rest gets /.
        {"D:\\Yedek\\Stok_.bak", "D:\\Yedek", "/mnt/sqlyedek", "/mnt/sqlyedek/Stok_.bak"},
        {"d:/YEDEK/Gece\\Stok_.bak", "D:\\Yedek\\", "/mnt/sqlyedek/", "/mnt/sqlyedek/Gece/Stok_.bak"},
        {"D:\\\\Yedek\\\\Stok_.bak", "D:/Yedek", "/mnt/sqlyedek", "/mnt/sqlyedek/Stok_.bak"},
        {"D:\\Yedek", "D:\\Yedek", "/mnt/sqlyedek", "/mnt/sqlyedek"},
        {"D:\\Stok_.bak", "D:\\", "/mnt/d", "/mnt/d/Stok_.bak"},
        {"\\\\SRV\\Paylasim\\Stok_.bak", "\\\\srv\\paylasim", "/mnt/srv", "/mnt/srv/Stok_.bak"},
        // Prefix neighbours and paths outside the folder stay as they are.
        {"D:\\Yedek2\\Stok_.bak", "D:\\Yedek", "/mnt/sqlyedek", "D:\\Yedek2\\Stok_.bak"},
        {"D:\\Yede", "D:\\Yedek", "/mnt/sqlyedek", "D:\\Yede"},
        {"E:\\Yedek\\Stok_.bak", "D:\\Yedek", "/mnt/sqlyedek", "E:\\Yedek\\Stok_.bak"},
        {"\\\\srv\\Yedek\\Stok_.bak", "D:\\Yedek", "/mnt/sqlyedek", "\\\\srv\\Yedek\\Stok_.bak"},
        {"Yedek\\Stok_.bak", "\\Yedek", "/mnt/sqlyedek", "Yedek\\Stok_.bak"},
        // A Linux server: exact case, / only, a backslash is part of a name.
        {"/var/opt/mssql/backup/Stok_.bak", "/var/opt/mssql/backup", "/mnt/sqlyedek",
         "/mnt/sqlyedek/Stok_.bak"},
        {"/var/opt/mssql/backup//a\\b.bak", "/var/opt/mssql/backup/", "/mnt/x", "/mnt/x/a\\b.bak"},
        {"/var/opt/mssql/Backup/Stok_.bak", "/var/opt/mssql/backup", "/mnt/x",
         "/var/opt/mssql/Backup/Stok_.bak"},
        {"/var/opt/mssql/backup2/Stok_.bak", "/var/opt/mssql/backup", "/mnt/x",
         "/var/opt/mssql/backup2/Stok_.bak"},
        {"var/opt/mssql/backup/Stok_.bak", "/var/opt/mssql/backup", "/mnt/x",
         "var/opt/mssql/backup/Stok_.bak"},
        // Never out of the mapped folder, never with half a mapping.
        {"D:\\Yedek\\..\\Windows\\x.bak", "D:\\Yedek", "/mnt/sqlyedek", "D:\\Yedek\\..\\Windows\\x.bak"},
        {"/srv/b/../../etc/x", "/srv/b", "/mnt/b", "/srv/b/../../etc/x"},
        {"D:\\Yedek\\Stok_.bak", "", "/mnt/sqlyedek", "D:\\Yedek\\Stok_.bak"},
        {"D:\\Yedek\\Stok_.bak", " D:\\Yedek ", "  ", "D:\\Yedek\\Stok_.bak"},
        {"", "D:\\Yedek", "/mnt/sqlyedek", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MapServerPath(c.Path, c.Server, c.Local), c.Expected) << c.Path << " | " << c.Server;
}
