#include "platform/uPlatform.h"
#include "uCtlCommands.h"

int main(int argc, char** argv) {
    vaultrix::DisableCoreDumps(); // decrypted secrets live in this memory
    return vaultrix::ctl::RunCtl(argc, argv);
}
