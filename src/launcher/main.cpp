#include "launcher/entry.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
    tl::installer::useFewAllocatorPools();
    return tl::installer::runLauncher(argc, argv);
}
