/*
 * Runs SQL through the function table of the PostgreSQL module. A statement is started by send()
 * or sendPrepared(), and receive() then reads all its results before the next one may start; run()
 * and runPrepared() join the two halves. Failures of a statement end in fail(), which decides
 * whether the PgError counts as a lost connection. PgTransaction is built on run() alone.
 */
#include "platform/PgConnection.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <regex>

#include "platform/PostgresModule.h"

namespace kestrel {
namespace {

// The outcome of loading is kept for the whole process, so another try would not help:
// connectionLost is false.
const PostgresModuleApi& loadedModule() {
    const PostgresModuleApi* api = PostgresModule::api();
    if (!api) throw PgError(PostgresModule::loadError(), "", false);
    return *api;
}

// A server that does not answer must not hold a caller for ever.
std::string withTimeout(const std::string& conninfo) {
    // A timeout the caller has set wins over the default.
    if (conninfo.find("connect_timeout") != std::string::npos) return conninfo;
    const bool url = conninfo.rfind("postgresql://", 0) == 0 || conninfo.rfind("postgres://", 0) == 0;
    // "host=db" becomes "host=db connect_timeout=10"; an empty text becomes the timeout word
    // alone.
    if (!url) return conninfo + (conninfo.empty() ? "" : " ") + "connect_timeout=10";
    return conninfo + (conninfo.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=10";
}

// libpq ends its messages with a newline, which would break the text they are put into. Null gives
// an empty message.
std::string trimmedMessage(const char* text) {
    std::string message = text ? text : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return message;
}

// Reads the network byte order of binary columns. The bytes FF FE give 0xFFFE; the top bit of the
// first byte is set, so the bits from 16 up are filled with ones and the result is -2. Eight bytes
// need no filling, and a shift by 64 would be undefined.
int64_t bigEndian(std::string_view raw) {
    uint64_t value = 0;
    for (char c : raw) value = value << 8 | static_cast<unsigned char>(c);
    if (raw.size() < 8 && !raw.empty() && (static_cast<unsigned char>(raw[0]) & 0x80))
        value |= ~uint64_t{0} << (8 * raw.size());  // sign-extend int2 and int4
    return static_cast<int64_t>(value);
}

}  // namespace

PgParam::PgParam(double number) {
    char text[32];
    // 17 significant digits bring every finite double back unchanged when the text is parsed.
    std::snprintf(text, sizeof text, "%.17g", number);
    value = text;
}

PgResult::~PgResult() {
    if (result) module->clear(result);
}

// The old result is cleared before the new one is taken. Without the self check, that would free
// the very result being kept; without the null in `other`, both destructors would clear the same
// one.
PgResult& PgResult::operator=(PgResult&& other) noexcept {
    if (this != &other) {
        if (result) module->clear(result);
        result = other.result;
        module = other.module;
        other.result = nullptr;
    }
    return *this;
}

// A default-made or moved-from PgResult has no rows. The column readers below make no such check
// and need a real result, with a row and column in range.
int PgResult::rows() const { return result ? module->rows(result) : 0; }

bool PgResult::isNull(int row, int column) const { return module->isNull(result, row, column); }

// The view points into memory owned by the result, so it must not outlive this PgResult; text()
// makes a copy. The length comes from the module, so zero bytes inside a value are kept.
std::string_view PgResult::bytes(int row, int column) const {
    return {module->value(result, row, column), static_cast<size_t>(module->length(result, row, column))};
}

int64_t PgResult::integer(int row, int column) const {
    const std::string_view raw = bytes(row, column);
    if (module->isBinary(result, column)) {
        // These are the widths of int2, int4 and int8. An empty value is refused here by its size,
        // and in the text branch because from_chars finds no digits.
        if (raw.size() != 2 && raw.size() != 4 && raw.size() != 8) throw PgError("not an integer column", "", false);
        return bigEndian(raw);
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    // Checking `end` refuses trailing characters: "12a" parses as 12 but stops at the "a". A
    // number too large for int64_t sets `error`.
    if (error != std::errc() || end != raw.data() + raw.size()) throw PgError("not an integer: " + std::string(raw), "", false);
    return value;
}

double PgResult::real(int row, int column) const {
    const std::string_view raw = bytes(row, column);
    if (module->isBinary(result, column)) {
        if (raw.size() != 8) throw PgError("not a double column", "", false);
        // A binary float8 is its IEEE 754 bits in network order, so the integer reader restores
        // the bits and memcpy reinterprets them without breaking the aliasing rules. A four-byte
        // float4 is refused above.
        const uint64_t bits = static_cast<uint64_t>(bigEndian(raw));
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    return std::stod(std::string(raw));
}

int64_t PgResult::affectedRows() const {
    const char* text = result ? module->affected(result) : nullptr;
    // libpq gives an empty text for commands that have no row count; that reads as 0.
    return text && *text ? std::stoll(text) : 0;
}

// `name` holds the masked text, so the messages built from it do not repeat the password. A module
// that cannot be loaded throws here, before there is a connection to close.
PgConnection::PgConnection(const std::string& conninfo) : module(&loadedModule()), name(masked(conninfo)) {
    connection = module->connect(withTimeout(conninfo).c_str());
    if (!connection) throw PgError("cannot connect to " + name + ": out of memory", "", true);
    if (!module->connectionOk(connection)) {
        // The message belongs to the connection, so it is copied before finish(). The connection
        // must be closed by hand, since a constructor that throws gets no destructor call.
        const std::string why = trimmedMessage(module->errorMessage(connection));
        module->finish(connection);
        connection = nullptr;
        throw PgError("cannot connect to " + name + ": " + why, "08001", true);
    }
}

PgConnection::~PgConnection() {
    if (connection) module->finish(connection);
}

// The connection itself is asked first, so a broken one counts as lost even when no code came with
// the error. On a working connection "57P01" is lost, while "23505", a duplicate key, is not.
void PgConnection::fail(const std::string& what, const char* state) {
    const std::string code = state ? state : "";
    // Class 08 is a lost connection, 57P an administrator's shutdown, 25006 a server that
    // became read-only (a standby): all of them another try may get past.
    const bool lost = !module->connectionOk(connection) || code.rfind("08", 0) == 0 || code.rfind("57P", 0) == 0 ||
                      code == "25006";
    throw PgError(name + ": " + what, code, lost);
}

namespace {

// Spreads the parameters over the three parallel arrays libpq takes. The pointers lead into the
// strings of `params`, which must stay alive and unchanged while a Bound is in use. A null pointer
// means SQL NULL, which is not the same as an empty string.
struct Bound {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    explicit Bound(const std::vector<PgParam>& params) {
        for (const PgParam& param : params) {
            values.push_back(param.isNull ? nullptr : param.value.data());
            lengths.push_back(static_cast<int>(param.value.size()));
            formats.push_back(param.binary ? 1 : 0);
        }
    }
};

}  // namespace

void PgConnection::send(const std::string& sql, const std::vector<PgParam>& params, Format format) {
    const Bound bound(params);
    if (!module->send(connection, sql.c_str(), static_cast<int>(params.size()), bound.values.data(),
                      bound.lengths.data(), bound.formats.data(), static_cast<int>(format)))
        fail(trimmedMessage(module->errorMessage(connection)), nullptr);
}

// The first use of a SQL text waits for the server to prepare it, and later uses just send. The
// key is the exact text, so a different spacing makes another statement.
void PgConnection::sendPrepared(const std::string& sql, const std::vector<PgParam>& params, Format format) {
    auto known = prepared.find(sql);
    if (known == prepared.end()) {
        // Entries are never removed, so the count gives a fresh name: kestrel_1, then kestrel_2. A
        // refused statement is not entered, and its number is used again.
        const std::string statement = "kestrel_" + std::to_string(prepared.size() + 1);
        if (!module->sendPrepare(connection, statement.c_str(), sql.c_str(), static_cast<int>(params.size())))
            fail(trimmedMessage(module->errorMessage(connection)), nullptr);
        receive();  // throws when the statement is refused; then nothing is kept
        known = prepared.emplace(sql, statement).first;
    }
    const Bound bound(params);
    if (!module->sendPrepared(connection, known->second.c_str(), static_cast<int>(params.size()), bound.values.data(),
                              bound.lengths.data(), bound.formats.data(), static_cast<int>(format)))
        fail(trimmedMessage(module->errorMessage(connection)), nullptr);
}

PgResult PgConnection::runPrepared(const std::string& sql, const std::vector<PgParam>& params, Format format) {
    sendPrepared(sql, params, format);
    return receive();
}

// Keeps the last result and the first error. An error is thrown only after the loop, because
// leaving earlier would leave results unread on the connection. If there are no results, the
// returned PgResult is empty and has 0 rows.
PgResult PgConnection::receive() {
    PgResult kept;
    std::string error;
    std::string state;
    bool failed = false;
    // Every result of the statement is read, so the connection is ready for the next one.
    while (pg_result* result = module->next(connection)) {
        // Ownership is taken at once, so the result is cleared on every way out of this round. The
        // error text and state are copied below, before that happens.
        PgResult owned(result, module);
        if (module->outcome(result) == 2 && !failed) {
            failed = true;
            error = trimmedMessage(module->resultError(result));
            if (const char* code = module->sqlState(result)) state = code;
            continue;
        }
        kept = std::move(owned);
    }
    if (failed) fail(error, state.empty() ? nullptr : state.c_str());
    return kept;
}

PgResult PgConnection::run(const std::string& sql, const std::vector<PgParam>& params, Format format) {
    send(sql, params, format);
    return receive();
}

std::string PgConnection::masked(const std::string& conninfo) {
    // user:password@ in a URL, password=... in its query or in key=value words.
    static const std::regex userInfo(R"(^(postgres(?:ql)?://[^:@/?]*):[^@/?]*@)");
    static const std::regex word(R"((^|[\s?&])password\s*=\s*('(?:[^'\\]|\\.)*'|[^\s&]*))", std::regex::icase);
    std::string text = std::regex_replace(conninfo, userInfo, "$1:***@");
    return std::regex_replace(text, word, "$1password=***");
}

// If the opening statement fails, the constructor throws and the destructor never runs, so no
// ROLLBACK is sent.
PgTransaction::PgTransaction(PgConnection& used, const char* begin) : connection(used) { connection.run(begin); }

// This may run while another exception unwinds the stack, where one leaving the destructor would
// end the program; hence the catch.
PgTransaction::~PgTransaction() {
    if (done) return;
    try {
        connection.run("ROLLBACK");
    } catch (const PgError&) {
        // A lost connection has rolled back by itself.
    }
}

// `done` is set after COMMIT has succeeded. If it throws, the destructor still sends a ROLLBACK.
void PgTransaction::commit() {
    connection.run("COMMIT");
    done = true;
}

}  // namespace kestrel
