#pragma once
// libpq with its TLS, Kerberos and LDAP libraries lives in a shared module of ours
// (libkestrel-postgres.so), loaded when a PostgreSQL catalog is first opened: most runs
// of kestrel never talk to a server. The table forwards to libpq one to one; PgConnection
// is the only user.
#include <cstdint>
#include <string>

struct pg_conn;
struct pg_result;

namespace kestrel {

inline constexpr uint32_t kPostgresModuleVersion = 2;

struct PostgresModuleApi {
    uint32_t version;
    pg_conn* (*connect)(const char* conninfo);
    bool (*connectionOk)(const pg_conn* connection);
    const char* (*errorMessage)(const pg_conn* connection);
    void (*finish)(pg_conn* connection);
    // Sends one statement with bound parameters (formats: 0 text, 1 binary); false when
    // it could not be sent.
    bool (*send)(pg_conn* connection, const char* sql, int count, const char* const* values, const int* lengths,
                 const int* formats, int resultFormat);
    // The same for a statement prepared on this connection under `name`, and the sending of
    // its preparation (its result read with next, as any other).
    bool (*sendPrepared)(pg_conn* connection, const char* name, int count, const char* const* values,
                         const int* lengths, const int* formats, int resultFormat);
    bool (*sendPrepare)(pg_conn* connection, const char* name, const char* sql, int count);
    pg_result* (*next)(pg_conn* connection);  // null when the statement's results are all read
    // 0: no rows asked for, 1: rows, 2: failed.
    int (*outcome)(const pg_result* result);
    const char* (*resultError)(const pg_result* result);
    const char* (*sqlState)(const pg_result* result);  // null when none
    int (*rows)(const pg_result* result);
    int (*columns)(const pg_result* result);
    bool (*isBinary)(const pg_result* result, int column);
    const char* (*value)(const pg_result* result, int row, int column);
    int (*length)(const pg_result* result, int row, int column);
    bool (*isNull)(const pg_result* result, int row, int column);
    const char* (*affected)(pg_result* result);
    void (*clear)(pg_result* result);
};

class PostgresModule {
public:
    static constexpr const char* kFileName = "libkestrel-postgres.so";
    static constexpr const char* kEntryPoint = "kestrel_postgres_module";

    // Null when no usable module was found, and then why in loadError(). Thread-safe.
    static const PostgresModuleApi* api();
    static std::string loadError();
};

}  // namespace kestrel

extern "C" const kestrel::PostgresModuleApi* kestrel_postgres_module();
