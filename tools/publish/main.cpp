/*
 * Writes one line to standard error and exits with 1.
 */
#include <iostream>

int main() {
    std::cerr << "tellur-publish: not built yet\n";
    return 1;
}
