// A program for process tests on every platform: writes the arguments it received, one a
// line, into "child-arguments" in its working folder, waits the milliseconds its first
// argument names, and exits with the code its second argument names.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    {
        std::ofstream record("child-arguments.tmp", std::ios::binary | std::ios::trunc);
        for (int i = 1; i < argc; ++i)
            record << argv[i] << '\n';
    }
    // Renamed only when complete, so that a waiting test never reads half of it.
    std::rename("child-arguments.tmp", "child-arguments");
    if (argc > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[1])));
    return argc > 2 ? std::atoi(argv[2]) : 0;
}
