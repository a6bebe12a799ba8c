#include "launcher/entry.h"
#include "platform/memory.h"

// Windows hands the arguments over as UTF-16 through wmain; elsewhere they are bytes.
#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    tl::installer::useFewAllocatorPools();
    return tl::installer::runLauncher(argc, argv);
}
#else
int main(int argc, char** argv) {
    tl::installer::useFewAllocatorPools();
    return tl::installer::runLauncher(argc, argv);
}
#endif
