// The one symbol the PostgreSQL module exports: libpq's calls that kestrel uses.
#include <libpq-fe.h>

#include "platform/PostgresModule.h"

namespace kestrel {
namespace {

// Waits until the attempt is over. A failed attempt still gives an object, which holds the error
// text and needs finish.
pg_conn* connect(const char* conninfo) { return PQconnectdb(conninfo); }
bool connectionOk(const pg_conn* connection) { return PQstatus(connection) == CONNECTION_OK; }
const char* errorMessage(const pg_conn* connection) { return PQerrorMessage(connection); }
void finish(pg_conn* connection) { PQfinish(connection); }

// Only sends: the outcome comes from next. The null stands for the parameter types, which the
// server then infers.
bool send(pg_conn* connection, const char* sql, int count, const char* const* values, const int* lengths,
          const int* formats, int resultFormat) {
    return PQsendQueryParams(connection, sql, count, nullptr, values, lengths, formats, resultFormat) == 1;
}

bool sendPrepared(pg_conn* connection, const char* name, int count, const char* const* values, const int* lengths,
                  const int* formats, int resultFormat) {
    return PQsendQueryPrepared(connection, name, count, values, lengths, formats, resultFormat) == 1;
}

bool sendPrepare(pg_conn* connection, const char* name, const char* sql, int count) {
    return PQsendPrepare(connection, name, sql, count, nullptr) == 1;
}

// Null means the command is done. Read up to that null before the next send, and clear each
// result.
pg_result* next(pg_conn* connection) { return PQgetResult(connection); }

// 0 is done without rows, 1 is done with a row set (even an empty one), 2 is everything else.
// libpq reports a null result as a fatal error, so that gives 2 as well.
int outcome(const pg_result* result) {
    switch (PQresultStatus(result)) {
        case PGRES_COMMAND_OK: return 0;
        case PGRES_TUPLES_OK: return 1;
        default: return 2;
    }
}

const char* resultError(const pg_result* result) { return PQresultErrorMessage(result); }
// Null when the error did not come from the server, such as a lost connection.
const char* sqlState(const pg_result* result) { return PQresultErrorField(result, PG_DIAG_SQLSTATE); }
int rows(const pg_result* result) { return PQntuples(result); }
int columns(const pg_result* result) { return PQnfields(result); }
bool isBinary(const pg_result* result, int column) { return PQfformat(result, column) == 1; }
// SQL NULL reads as an empty string here, so isNull must tell the two apart. The pointer is valid
// until clear.
const char* value(const pg_result* result, int row, int column) { return PQgetvalue(result, row, column); }
int length(const pg_result* result, int row, int column) { return PQgetlength(result, row, column); }
bool isNull(const pg_result* result, int row, int column) { return PQgetisnull(result, row, column) == 1; }
// The count as text, empty for commands that have none.
const char* affected(pg_result* result) { return PQcmdTuples(result); }
void clear(pg_result* result) { PQclear(result); }

// Filled by position: swapping two entries of the same signature, such as rows and columns, would
// still compile.
const PostgresModuleApi kTable{kPostgresModuleVersion, connect, connectionOk, errorMessage, finish, send,
                               sendPrepared, sendPrepare, next,
                               outcome, resultError, sqlState, rows, columns, isBinary, value, length, isNull,
                               affected, clear};

}  // namespace
}  // namespace kestrel

extern "C" __attribute__((visibility("default"))) const kestrel::PostgresModuleApi* kestrel_postgres_module() {
    return &kestrel::kTable;
}
