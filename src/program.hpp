// The program entry: parses the command line, answers help and version, and hands
// the command to the catalogue, the MCP server, the receiver or the mailbox commands.
#pragma once

#include <string>

namespace mivak {

// Runs the one command of this process and returns its exit status: 0 completed,
// 2 invalid input or any error, 130 interrupted.
int run_program(int argc, char** argv);

// The mailbox path used without --db: MIVAK_DB when set and not empty, else the
// data directory joined with "mivakorum/mail.sqlite3". Used unchanged.
std::string default_db_path();

}  // namespace mivak
