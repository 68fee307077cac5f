#include <cstdio>

int main() {
    std::fputs("mivak: the command line is not available in this build yet\n", stderr);
    return 2;
}
