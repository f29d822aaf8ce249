#include "uCtlCommands.h"

int main(int argc, char** argv) {
    return vaultrix::ctl::RunCtl(argc, argv);
}
