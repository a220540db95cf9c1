/*
 * Adds the serve subcommand and runs it. Parsing fills a shared ServeOptions, the run callback
 * merges the settings file into it, and runServe then either deals with a key request and returns
 * or starts the server and blocks until it stops. The signal callbacks and the serving code share
 * the running server, the live keys and the stop flag under one mutex. The status is 2 for a bad
 * settings file or listen address, 1 for a later failure and 0 after a normal stop.
 */
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "cli/Command.h"
#include "platform/HttpServer.h"
#include "platform/Log.h"
#include "platform/ServiceNotifier.h"
#include "platform/StopSignals.h"
#include "service/ApiKeys.h"
#include "service/Catalog.h"
#include "service/IdentifyServer.h"
#include "service/ListenAddress.h"
#include "service/Matcher.h"
#include "service/ServeConfig.h"

namespace kestrel::cli {
namespace {

// The parser's options are bound to these fields by reference, so the object must outlive parsing
// and any later run_callback.
struct ServeOptions {
    std::string listen = ListenAddress::kDefault;
    std::string catalog;
    std::string keyFile;
    std::string config;
    unsigned threads = 0;
    bool printKey = false;
    bool addKey = false;
};

// Options the settings file sets, unless the command line gives them: every value
// option but --config.
bool inSettingsFile(const CLI::Option& option) {
    // Flags expect no value, so --print-key and --add-key are left out by the last test, and
    // --config by the first because it is marked as not configurable.
    return option.get_configurable() && !option.get_positional() && option.get_items_expected_max() != 0;
}

// Takes the settings file's values for the options the command line left out; the
// option's own conversion and checks apply. False (with a message) when one is wrong.
bool applySettingsFile(CLI::App& parser, const std::string& path) {
    try {
        for (const auto& [name, value] : ServeConfig::read(path, settingsFileNames(parser))) {
            CLI::Option* option = parser.get_option("--" + name);
            // A count above zero means the command line gave the option. With "--threads 4" and
            // "threads = 8" in the file, 4 stays.
            if (option->count() > 0) continue;
            // A relative path would depend on the directory the service is started in. Only values
            // from the file are held to this; a PostgreSQL URL passes because it is not a path.
            if ((name == "catalog" || name == "key-file") && value.front() != '/' &&
                value.rfind("postgresql://", 0) != 0) {
                throw std::runtime_error(path + ": " + name + " must be an absolute path");
            }
            option->add_result(value);
            try {
                // Parsing is already over, so add_result alone would only store the text. This
                // call converts and checks it and writes it to the bound field of ServeOptions.
                option->run_callback();
            } catch (const CLI::Error& error) {
                // Rethrown with the file and the setting in front, since CLI11's own message does
                // not know that the value came from a file.
                throw std::runtime_error(path + ": " + name + ": " + error.what());
            }
        }
        return true;
    } catch (const std::exception& failure) {
        std::cerr << "kestrel serve: " << failure.what() << "\n";
        return false;
    }
}

int runServe(const ServeOptions& options) {
    const std::filesystem::path keyFile =
        options.keyFile.empty() ? ApiKeys::defaultPath() : std::filesystem::path(options.keyFile);
    // Asked for on purpose, so the key goes to standard output (never into the log).
    if (options.addKey) {
        try {
            std::cout << ApiKeys::addKey(keyFile) << "\n";
            std::cerr << "kestrel serve: added the key to " << keyFile.string()
                      << "; a running service takes it within a second\n";
            return 0;
        } catch (const std::exception& failure) {
            std::cerr << "kestrel serve: " << failure.what() << "\n";
            return 1;
        }
    }
    if (options.printKey) {
        try {
            // Constructed for its side effect: it makes the key file when there is none, so that
            // readKeys below has something to read.
            ApiKeys keys(keyFile);
            const auto all = ApiKeys::readKeys(keyFile);
            // An existing file can still hold no key, and front() on an empty list would be
            // undefined.
            if (all.empty()) {
                std::cerr << "kestrel serve: " << keyFile.string() << " holds no key; add one with --add-key\n";
                return 1;
            }
            // The first key is the one printed, so adding more keys must not change the answer.
            std::cout << all.front() << "\n";
            return 0;
        } catch (const std::exception& failure) {
            std::cerr << "kestrel serve: " << failure.what() << "\n";
            return 1;
        }
    }

    ListenAddress address;
    try {
        // Parsed before the catalog or the key file is touched, so a mistyped address has no side
        // effects.
        address = ListenAddress::parse(options.listen);
    } catch (const std::invalid_argument& problem) {
        std::cerr << "kestrel serve: " << problem.what() << "\n";
        return 2;
    }

    // Before any thread starts, so that every thread leaves the two signals to this one.
    // A stop that comes before the server runs is kept for when it does.
    // SIGHUP (`systemctl reload`) rereads the key file at once.
    std::mutex mutex;
    // Both stay null until the server listens. The callbacks below test for that, because a signal
    // can come while the catalog is still being opened.
    IdentifyServer* running = nullptr;
    ApiKeys* liveKeys = nullptr;
    bool stopRequested = false;
    ServiceNotifier notifier;
    StopSignals signals(
        [&](int signal, int count) {
            // Handled before the mutex is taken, so a second signal works even when the first stop
            // is stuck holding it. _Exit skips destructors and gives the usual shell status: 130
            // for SIGINT, 143 for SIGTERM.
            if (count > 1) {
                std::cerr << "kestrel serve: stopped at once\n";
                std::_Exit(128 + signal);
            }
            Log::line("%s: stopping (again to stop at once)", signal == SIGINT ? "SIGINT" : "SIGTERM");
            notifier.stopping();
            std::lock_guard lock(mutex);
            stopRequested = true;
            // With no server yet, the flag alone records the stop and setRunning acts on it later.
            if (running) running->stop();
        },
        [&] {
            std::lock_guard lock(mutex);
            // A SIGHUP that comes before the server runs is dropped, and the service manager is
            // told nothing.
            if (!liveKeys) return;
            notifier.reloading();
            // Reloading under the lock keeps liveKeys valid, since setRunning cannot clear it
            // until the reload is done.
            const size_t count = liveKeys->reload();
            Log::line("SIGHUP: reread %s: %zu key(s)", liveKeys->path().c_str(), count);
            notifier.reloaded("reread the key file: " + std::to_string(count) + " key(s)");
        });
    auto setRunning = [&](IdentifyServer* server, ApiKeys* keys) {
        std::lock_guard lock(mutex);
        running = server;
        liveKeys = keys;
        // Delivers a stop that came during the start. Without it the server would run on until a
        // second signal.
        if (running && stopRequested) running->stop();
    };

    try {
        auto catalog = openCatalogAt(options.catalog);
        // A catalog that answers lookups itself is asked per query; the embedded one is
        // held in memory.
        const auto* source = dynamic_cast<const MatchSource*>(catalog.get());
        const Matcher matcher = source ? Matcher(*source) : Matcher(*catalog);
        ApiKeys keys(keyFile);
        if (keys.created()) {
            Log::line("made the key file %s with a new key; `kestrel serve --print-key` shows it", keyFile.c_str());
        } else {
            Log::line("API keys: %s (%zu)", keyFile.c_str(), keys.count());
        }
        // Each connection is an open file: the hard limit is the service's to use.
        HttpServer::raiseOpenFileLimit();
        HttpServer::Options http;
        http.threads = options.threads;
        IdentifyServer server(keys, matcher, http);
        // With port 0 the system picks the port. Storing the real number lets the log line and the
        // readiness message name an address that clients can use.
        address.port = server.listen(address);
        server.start();
        Log::line("listening on http://%s with the catalog %s (%zu tracks); up to %zu connections, %zu per address",
                  address.text().c_str(), catalogName(options.catalog).c_str(), matcher.trackCount(),
                  server.httpOptions().maxConnections, server.httpOptions().maxConnectionsPerAddress);
        // Comes before the readiness message, so that a stop or reload sent on seeing that message
        // finds the server. wait() then blocks until something stops it.
        setRunning(&server, &keys);
        notifier.ready("listening on http://" + address.text());
        server.wait();
        // signals lives longer than server and keys, so the pointers are cleared while both
        // objects still exist.
        setRunning(nullptr, nullptr);
        Log::line("stopped");
        return 0;
    } catch (const std::exception& failure) {
        setRunning(nullptr, nullptr);
        std::cerr << "kestrel serve: " << failure.what() << "\n";
        return 1;
    }
}

}  // namespace

// Returns the names in the order the options were added. Each such option needs a long name,
// because front() takes the first one and applySettingsFile looks it up again with "--" before it.
std::vector<std::string> settingsFileNames(const CLI::App& serve) {
    std::vector<std::string> names;
    for (const CLI::Option* option : serve.get_options()) {
        if (inSettingsFile(*option)) names.push_back(option->get_lnames().front());
    }
    return names;
}

Command addServeCommand(CLI::App& app) {
    // The run callback keeps a share of this pointer, so the fields bound to the parser stay alive
    // after this function returns.
    auto options = std::make_shared<ServeOptions>();
    Command command;
    command.parser = app.add_subcommand(
        "serve",
        "Run the identification service: answers the identify requests of kestrel identify, listen and\n"
        "the desktop app from the catalog. Keys are kept in $XDG_DATA_HOME/kestrel/service/api-keys, made\n"
        "with one new key on first start; SIGINT or SIGTERM stops the service, SIGHUP rereads the key file.");
    command.parser->add_option("--listen", options->listen, "Address and port to listen on (HOST:PORT)")
        ->type_name("ADDRESS")
        ->capture_default_str();
    command.parser->add_option("--catalog", options->catalog,
                               "The catalog (default $XDG_DATA_HOME/kestrel/catalog.sqlite), or postgresql://USER@HOST/DB\n"
                               "for one on PostgreSQL (shards in $XDG_CONFIG_HOME/kestrel/catalog.conf)")
        ->type_name("FILE|URL");
    command.parser->add_option("--key-file", options->keyFile,
                               "The file of API keys (default $XDG_DATA_HOME/kestrel/service/api-keys)")
        ->type_name("FILE");
    command.parser->add_option("--threads", options->threads, "Threads answering requests (0: one per core)")
        ->capture_default_str();
    command.parser
        ->add_option("--config", options->config,
                     "Read these options from FILE, one \"name = value\" a line (the system service's is "
                     "/etc/kestrel/serve.conf); options given here win")
        ->type_name("FILE")
        ->configurable(false);
    auto* print = command.parser->add_flag("--print-key", options->printKey,
                                           "Print the first API key (making the key file if needed) and exit");
    // The two flags cannot be combined, so the order in which runServe tests them does not matter.
    command.parser->add_flag("--add-key", options->addKey, "Add a new API key, print it and exit")->excludes(print);
    CLI::App* parser = command.parser;
    // The settings file is merged only when the command runs, after parsing, because only then is
    // it known which options the command line gave.
    command.run = [options, parser] {
        if (!options->config.empty() && !applySettingsFile(*parser, options->config)) return 2;
        return runServe(*options);
    };
    return command;
}

}  // namespace kestrel::cli
