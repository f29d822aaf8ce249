#include "platform/uPlatform.h"
#include "service/uBackupServiceMain.h"

int main(int argc, char** argv) {
    vaultrix::DisableCoreDumps(); // decrypted secrets live in this memory
    return vaultrix::RunServiceMain(argc, argv);
}
