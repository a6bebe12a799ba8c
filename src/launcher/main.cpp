#include "launcher/entry.h"

int main(int argc, char** argv) { return tl::installer::runLauncher(argc, argv); }
