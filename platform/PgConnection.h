#pragma once
// One connection to a PostgreSQL server through the PostgreSQL module, and the results
// it gives, each owning what libpq made. Values only ever travel as bound parameters;
// nothing outside is spliced into SQL text.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace kestrel {

struct PostgresModuleApi;

struct PgError : std::runtime_error {
    PgError(const std::string& message, std::string state, bool lost)
        : std::runtime_error(message), sqlState(std::move(state)), connectionLost(lost) {}
    std::string sqlState;
    // The server went away or cannot write (a standby): another server, or the same one
    // reconnected, may take the statement.
    bool connectionLost;
};

// A bound value: text, or raw bytes (bytea) sent in binary.
struct PgParam {
    PgParam(std::string textValue) : value(std::move(textValue)) {}
    PgParam(const char* textValue) : value(textValue) {}
    PgParam(int64_t number) : value(std::to_string(number)) {}
    PgParam(double number);
    static PgParam null() {
        PgParam param(std::string{});
        param.isNull = true;
        return param;
    }
    static PgParam bytes(std::string raw) {
        PgParam param(std::move(raw));
        param.binary = true;
        return param;
    }
    std::string value;
    bool binary = false;
    bool isNull = false;
};

class PgResult {
public:
    PgResult() = default;
    PgResult(pg_result* owned, const PostgresModuleApi* api) : result(owned), module(api) {}
    ~PgResult();
    PgResult(PgResult&& other) noexcept : result(other.result), module(other.module) { other.result = nullptr; }
    PgResult& operator=(PgResult&& other) noexcept;
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;

    int rows() const;
    bool isNull(int row, int column) const;
    std::string_view bytes(int row, int column) const;
    std::string text(int row, int column) const { return std::string(bytes(row, column)); }
    // Reads text and binary columns alike.
    int64_t integer(int row, int column) const;
    double real(int row, int column) const;
    int64_t affectedRows() const;

private:
    pg_result* result = nullptr;
    const PostgresModuleApi* module = nullptr;
};

class PgConnection {
public:
    enum class Format { Text = 0, Binary = 1 };

    // A URL (postgresql://...) or key=value words, as libpq reads them, so that its
    // password file and service file work as usual. Throws PgError.
    explicit PgConnection(const std::string& conninfo);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // One statement; throws PgError when it fails.
    PgResult run(const std::string& sql, const std::vector<PgParam>& params = {}, Format format = Format::Text);
    // The same in two halves, so that several servers work on their statements at once.
    void send(const std::string& sql, const std::vector<PgParam>& params = {}, Format format = Format::Text);
    PgResult receive();
    // A statement asked again and again (a query's lookups): prepared on this connection
    // the first time, so that the server parses and plans it once.
    PgResult runPrepared(const std::string& sql, const std::vector<PgParam>& params = {}, Format format = Format::Text);
    void sendPrepared(const std::string& sql, const std::vector<PgParam>& params = {}, Format format = Format::Text);

    // The connection text with any password replaced by "***", for messages and logs.
    static std::string masked(const std::string& conninfo);

private:
    [[noreturn]] void fail(const std::string& what, const char* state);

    const PostgresModuleApi* module;
    pg_conn* connection = nullptr;
    std::string name;  // masked, for messages
    std::map<std::string, std::string> prepared;  // statement text: its name on this connection
};

// BEGIN on construction; ROLLBACK unless committed, so a failure half way leaves nothing.
class PgTransaction {
public:
    explicit PgTransaction(PgConnection& connection, const char* begin = "BEGIN");
    ~PgTransaction();
    PgTransaction(const PgTransaction&) = delete;
    PgTransaction& operator=(const PgTransaction&) = delete;
    void commit();

private:
    PgConnection& connection;
    bool done = false;
};

}  // namespace kestrel
