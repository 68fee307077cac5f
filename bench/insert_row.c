/* The floor for one saved message: open the mailbox, save one row as `send` stores it for a pull
 * recipient, in one BEGIN IMMEDIATE transaction, and close.
 *
 * usage: insert_row DB ID SENDER RECIPIENT BODY
 * Exit status 0 when the row was committed, 1 otherwise (the SQLite message goes to standard error). */
#include <sqlite3.h>
#include <stdio.h>
#include <time.h>

static const char insert_sql[] =
    "INSERT INTO messages (id, sender, recipient, in_reply_to, body, created_at, submission, notification_detail)"
    " VALUES (?, ?, ?, NULL, ?, ?, 'not_submitted', 'pull_only')";

static double now_seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static int fail(sqlite3 *db, const char *step) {
    fprintf(stderr, "insert_row: %s: %s\n", step, db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: insert_row DB ID SENDER RECIPIENT BODY\n");
        return 2;
    }
    sqlite3 *db = NULL;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK)
        return fail(db, "open");
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL) != SQLITE_OK) return fail(db, "begin");
    sqlite3_stmt *insert = NULL;
    if (sqlite3_prepare_v2(db, insert_sql, -1, &insert, NULL) != SQLITE_OK) return fail(db, "prepare");
    sqlite3_bind_text(insert, 1, argv[2], -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, argv[3], -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, argv[4], -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, argv[5], -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 5, now_seconds());
    int step = sqlite3_step(insert);
    sqlite3_finalize(insert);
    if (step != SQLITE_DONE) return fail(db, "insert");
    if (sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) != SQLITE_OK) return fail(db, "commit");
    return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
}
