#include "service/uBackupServiceMain.h"

int main(int argc, char** argv) {
    return vaultrix::RunServiceMain(argc, argv);
}
