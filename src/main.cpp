/*
 * Program entry: passes argc and argv to run_program and exits with its status.
 */
#include "program.hpp"

int main(int argc, char** argv) { return mivak::run_program(argc, argv); }
