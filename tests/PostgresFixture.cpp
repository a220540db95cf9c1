/*
 * Builds and drives throwaway PostgreSQL servers by composing shell commands for the installed
 * tools. The constructor prepares the password and the environment that later commands log in
 * with, so the rest relies on it having run. A server's index in `servers` is the number callers
 * hold, so entries stay in place even after a kill. Commands that touch a data directory go
 * through asOwner, because the server's user must own those files; psql and createdb run as this
 * process and connect over loopback. Settings are appended to postgresql.conf, where the last line
 * for a name wins.
 */
#include "tests/PostgresFixture.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace kestrel::test {
namespace {

const std::filesystem::path kBin = "/usr/lib/postgresql/15/bin";

// A port nobody listens on now; the server takes it a moment later.
int freePort() {
    // The address keeps port 0, so bind lets the kernel pick an unused port and getsockname reads
    // it back. The socket never listens or connects, so closing it frees the port at once for the
    // server.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// Collects standard output until the command closes it. The exit status is dropped, so callers
// have to judge success by the text.
std::string output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::array<char, 4096> buffer;
    while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), n);
    ::pclose(pipe);
    return text;
}

}  // namespace

// Static, so a test can ask before it constructs anything; the first missing program ends the
// search.
std::string PostgresServers::unavailable() {
    for (const char* tool : {"initdb", "pg_ctl", "pg_basebackup", "psql", "createdb"})
        if (!std::filesystem::exists(kBin / tool))
            return "PostgreSQL 15's server programs are not installed (" + (kBin / tool).string() +
                   "); scripts/install-deps installs them";
    return {};
}

PostgresServers::PostgresServers() {
    if (::geteuid() == 0) {
        // PostgreSQL refuses to run as root; nobody owns the servers' folder instead.
        const passwd* user = ::getpwnam("nobody");
        if (!user) throw std::runtime_error("no user nobody to run PostgreSQL as");
        owner = "nobody";
        // The servers' user creates data directories, logs and sockets directly in this folder, so
        // it has to own it.
        if (::chown(root.path().c_str(), user->pw_uid, user->pw_gid) != 0)
            throw std::runtime_error("cannot hand " + root.path().string() + " to nobody");
    }
    std::random_device device;
    const char* letters = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    // Only letters and digits are used, so the password needs no escaping in the colon-separated
    // password file.
    for (int i = 0; i < 24; ++i) secret += letters[device() % 56];
    // The clients (this process, the kestrel it starts, the servers' replication) read
    // the password from here; it never appears on a command line.
    passFile = root / "pgpass";
    {
        std::ofstream file(passFile);
        file << "127.0.0.1:*:*:kestrel:" << secret << "\n";
    }
    // libpq ignores a password file that group or others can read. The block above has closed the
    // file by now, so the copy below sees its full content.
    std::filesystem::permissions(passFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (!owner.empty()) {
        // The servers' own copy, for the replicas' connection to their primary.
        runCommand("cp " + quoted(passFile.string()) + " " + quoted((root / "pgpass-owner").string()) +
                   " && chown nobody " + quoted((root / "pgpass-owner").string()));
    }
    // The flag tells a variable that was unset from one set to an empty value, so the destructor
    // can restore either state.
    if (const char* saved = std::getenv("PGPASSFILE")) {
        hadPassFile = true;
        savedPassFile = saved;
    }
    setenv("PGPASSFILE", passFile.c_str(), 1);
}

// kill clears `running`, so a second call, such as the destructor's after an explicit one, finds
// nothing left to stop.
void PostgresServers::stopAll() {
    for (size_t s = 0; s < servers.size(); ++s)
        if (servers[s].running) kill(static_cast<int>(s));
}

PostgresServers::~PostgresServers() {
    // Members are destroyed after this body, so the servers stop while their folders under `root`
    // still exist.
    stopAll();
    if (hadPassFile) setenv("PGPASSFILE", savedPassFile.c_str(), 1);
    else unsetenv("PGPASSFILE");
}

// Starts from / because the other user may have no access to the current directory. With an owner
// set, the whole command, already quoted paths and redirections included, is quoted once more as
// the single argument of sh -c. PGPASSFILE is set inside it, so a server started this way inherits
// it and a replica can log in to its primary.
std::string PostgresServers::asOwner(const std::string& command) const {
    const std::string passfile = (root / (owner.empty() ? "pgpass" : "pgpass-owner")).string();
    const std::string withEnv = "env PGPASSFILE=" + quoted(passfile) + " " + command;
    if (owner.empty()) return "cd / && " + withEnv;
    return "cd / && runuser -u " + owner + " -- sh -c " + quoted(withEnv);
}

// The log lies beside the data directory: server0 writes to server0.log. pg_ctl waits up to 60
// seconds for the server to accept connections, and `running` is set only after it reports
// success.
void PostgresServers::start(Server& server) {
    const std::string log = (server.data.parent_path() / (server.data.filename().string() + ".log")).string();
    if (runCommand(asOwner(kBin.string() + "/pg_ctl -D " + quoted(server.data.string()) + " -l " + quoted(log) +
                           " -w -t 60 start >/dev/null")) != 0)
        throw std::runtime_error("PostgreSQL did not start; see " + log + ":\n" + output("tail -20 " + quoted(log)));
    server.running = true;
}

int PostgresServers::addPrimary(const std::string& settings) {
    Server server;
    // The folder takes the index the server will get: with two servers present, this one is
    // server2 and 2 is returned.
    server.data = root / ("server" + std::to_string(servers.size()));
    const std::filesystem::path pwfile = root / "pw";
    {
        std::ofstream file(pwfile);
        file << secret << "\n";
    }
    // initdb runs as the servers' user and must be able to read the password file.
    if (!owner.empty()) runCommand("chown nobody " + quoted(pwfile.string()));
    const bool made =
        runCommand(asOwner(kBin.string() + "/initdb -D " + quoted(server.data.string()) +
                           " -U kestrel --pwfile=" + quoted(pwfile.string()) +
                           " --auth-local=scram-sha-256 --auth-host=scram-sha-256 -E UTF8 --locale=C --no-sync"
                           " >/dev/null")) == 0;
    // Removed before the result is looked at, so the plain password file goes away on failure too.
    std::filesystem::remove(pwfile);
    if (!made) throw std::runtime_error("initdb failed");
    server.port = freePort();
    // These lines follow initdb's defaults and `settings` comes last, so a caller's `fsync = on`
    // beats the fixture's `fsync = off`.
    std::ofstream conf(server.data / "postgresql.conf", std::ios::app);
    conf << "listen_addresses = '127.0.0.1'\nport = " << server.port << "\n"
         << "unix_socket_directories = '" << root.path().string() << "'\n"
         << "max_connections = 200\nshared_buffers = 32MB\nwal_level = replica\nmax_wal_senders = 5\n"
         << "hot_standby = on\nfsync = off\nlogging_collector = off\n"
         << settings << "\n";
    // Flushes the settings to disk before the server reads them.
    conf.close();
    start(server);
    servers.push_back(server);
    return static_cast<int>(servers.size()) - 1;
}

int PostgresServers::addReplica(int of) {
    Server server;
    const std::string name = "server" + std::to_string(servers.size());
    server.data = root / name;
    server.port = freePort();
    // -R makes the copy start as a standby of server `of`, and -X stream brings along the WAL
    // written during the copy, so it is complete in itself.
    if (runCommand(asOwner(kBin.string() + "/pg_basebackup -h 127.0.0.1 -p " + std::to_string(port(of)) +
                           " -U kestrel -D " + quoted(server.data.string()) + " -R -X stream -c fast >/dev/null")) != 0)
        throw std::runtime_error("pg_basebackup failed");
    // The copy includes the primary's postgresql.conf with its port, so the appended port has to
    // override it.
    std::ofstream conf(server.data / "postgresql.conf", std::ios::app);
    // The standby names itself to its primary by its cluster name.
    conf << "port = " << server.port << "\ncluster_name = '" << name << "'\n";
    conf.close();
    start(server);
    servers.push_back(server);
    const int number = static_cast<int>(servers.size()) - 1;
    // A commit returns once the standby has applied it: a failover loses no acknowledged
    // write, and reads from the standby see it. Set after the copy, so that the standby,
    // once promoted, waits for no standby of its own.
    psql(of, "postgres", "ALTER SYSTEM SET synchronous_standby_names = '" + name + "'");
    // Each statement gets its own psql call: ALTER SYSTEM cannot run in a transaction block, and
    // several statements in one -c would form one.
    psql(of, "postgres", "ALTER SYSTEM SET synchronous_commit = 'remote_apply'");
    psql(of, "postgres", "SELECT pg_reload_conf()");
    // The reload takes effect a little later and the standby must be streaming first, so early
    // polls may still see another state. 600 tries with 100 ms pauses give it at least a minute.
    for (int attempt = 0; attempt < 600; ++attempt) {
        if (psql(of, "postgres", "SELECT sync_state FROM pg_stat_replication WHERE application_name = '" + name + "'") ==
            "sync")
            return number;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("the replica did not become synchronous");
}

// The target is read once, so writes made after the call began are not waited for.
void PostgresServers::waitForReplay(int replica, int primary) {
    const std::string target = psql(primary, "postgres", "SELECT pg_current_wal_lsn()");
    for (int attempt = 0; attempt < 600; ++attempt) {
        const std::string caughtUp =
            psql(replica, "postgres", "SELECT pg_last_wal_replay_lsn() >= '" + target + "'::pg_lsn");
        if (caughtUp == "t") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("the replica did not catch up");
}

void PostgresServers::kill(int server) {
    Server& chosen = servers.at(static_cast<size_t>(server));
    // The result is not checked, so killing a server that is already down passes quietly.
    runCommand(asOwner(kBin.string() + "/pg_ctl -D " + quoted(chosen.data.string()) +
                       " -m immediate -w stop >/dev/null 2>&1"));
    chosen.running = false;
}

// The server must be running, as pg_ctl fails to stop one that is down. Number, port and data stay
// the same. Values set with ALTER SYSTEM, such as those from addReplica, still win over
// `settings`, because PostgreSQL reads them after postgresql.conf.
void PostgresServers::restart(int server, const std::string& settings) {
    Server& chosen = servers.at(static_cast<size_t>(server));
    if (runCommand(asOwner(kBin.string() + "/pg_ctl -D " + quoted(chosen.data.string()) + " -m fast -w -t 600 stop >/dev/null")) != 0)
        throw std::runtime_error("PostgreSQL did not stop");
    chosen.running = false;
    // The temporary stream closes at the end of this statement, so the new lines are on file
    // before the start.
    std::ofstream(chosen.data / "postgresql.conf", std::ios::app) << settings << "\n";
    start(chosen);
}

// -w returns only once the promotion is complete, so the server then takes writes. The old primary
// is left as it is.
void PostgresServers::promote(int server) {
    if (runCommand(asOwner(kBin.string() + "/pg_ctl -D " +
                           quoted(servers.at(static_cast<size_t>(server)).data.string()) + " -w promote >/dev/null")) != 0)
        throw std::runtime_error("promotion failed");
}

void PostgresServers::createDatabase(int server, const std::string& name) {
    if (runCommand(kBin.string() + "/createdb -h 127.0.0.1 -p " + std::to_string(port(server)) + " -U kestrel " +
                   quoted(name)) != 0)
        throw std::runtime_error("createdb " + name + " failed");
}

int PostgresServers::port(int server) const { return servers.at(static_cast<size_t>(server)).port; }

std::string PostgresServers::url(int server, const std::string& database) const {
    return url(std::vector<int>{server}, database);
}

std::string PostgresServers::url(const std::vector<int>& chosen, const std::string& database,
                                 const std::string& extra) const {
    std::string hosts;
    for (int server : chosen) {
        if (!hosts.empty()) hosts += ',';
        hosts += "127.0.0.1:";
        hosts += std::to_string(port(server));
    }
    return "postgresql://kestrel@" + hosts + "/" + database + (extra.empty() ? "" : "?" + extra);
}

std::string PostgresServers::psql(int server, const std::string& database, const std::string& sql) const {
    // The flags skip the user's psqlrc and print bare values, which lets callers compare with "t"
    // or "sync". Errors are merged into the text, so a failed statement returns its message
    // instead of throwing.
    std::string text = output(kBin.string() + "/psql -X -A -t -q -h 127.0.0.1 -p " + std::to_string(port(server)) +
                              " -U kestrel -d " + quoted(database) + " -c " + quoted(sql) + " 2>&1");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace kestrel::test
