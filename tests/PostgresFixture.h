#pragma once
// Real PostgreSQL 15 servers for tests: each one made with initdb in a temporary folder,
// listening on a free loopback port only, password-protected (the password reaches
// clients through a password file, as libpq reads it), run as an unprivileged user when
// the tests run as root, and stopped and removed with the object.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/Fixtures.h"

namespace kestrel::test {

class PostgresServers {
public:
    // Empty when the server programs are installed, else why not (for GTEST_SKIP).
    static std::string unavailable();

    PostgresServers();
    ~PostgresServers();
    PostgresServers(const PostgresServers&) = delete;
    PostgresServers& operator=(const PostgresServers&) = delete;

    // A new primary server; returns its number. `settings` are postgresql.conf lines
    // that replace the fixture's (which suit small tests: no fsync, small buffers).
    int addPrimary(const std::string& settings = "");
    // A synchronous streaming replica of primary `of` (its commits wait until the replica
    // has applied them), caught up when this returns.
    int addReplica(int of);
    // Stops a server at once, as a crash would (no shutdown checkpoint).
    void kill(int server);
    // Stops every server (the destructor does so too), e.g. when a program is interrupted.
    void stopAll();
    // Stops a server cleanly and starts it again with `settings` (postgresql.conf lines)
    // over its own, e.g. other buffers.
    void restart(int server, const std::string& settings);
    // Makes a replica the primary.
    void promote(int server);
    // Waits until the replica has replayed everything its primary has written.
    void waitForReplay(int replica, int primary);

    void createDatabase(int server, const std::string& name);
    int port(int server) const;
    // postgresql://kestrel@127.0.0.1:PORT/DATABASE, without the password.
    std::string url(int server, const std::string& database) const;
    // One URL for several servers (libpq tries them in turn), e.g. a primary and its replica.
    std::string url(const std::vector<int>& servers, const std::string& database, const std::string& extra = "") const;
    // Runs SQL through psql; returns its output.
    std::string psql(int server, const std::string& database, const std::string& sql) const;
    const std::filesystem::path& passwordFile() const { return passFile; }
    const std::string& password() const { return secret; }

private:
    struct Server {
        std::filesystem::path data;
        int port = 0;
        bool running = false;
    };
    std::string asOwner(const std::string& command) const;
    void start(Server& server);

    TempDir root;
    std::string owner;  // the user the servers run as ("" for ourselves)
    std::string secret;
    std::filesystem::path passFile;
    std::string savedPassFile;
    bool hadPassFile = false;
    std::vector<Server> servers;
};

}  // namespace kestrel::test
