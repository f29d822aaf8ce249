/*
 * Entry point of the service binary: turns off core dumps, builds the app's dependencies and hands
 * them to RunServiceMain.
 */
#include "app/uAppServices.h"
#include "platform/uPlatform.h"
#include "service/uBackupServiceMain.h"

#include <utility>

int main(int argc, char** argv) {
    vaultrix::DisableCoreDumps(); // decrypted secrets live in this memory
    vaultrix::TAppServices services = vaultrix::MakeAppServices();
    return vaultrix::RunServiceMain(argc, argv, std::move(services.Runner), std::move(services.Service));
}
