#include "main/velmorad.h"

#include "main/run.h"
#include "main/serving.h"
#include "main/settings.h"
#include "main/signals.h"

#include <csignal>
#include <iostream>
#include <optional>

namespace velmora::daemon {

namespace {

const char* const Usage =
    "Usage: velmorad [--config FILE] [--check-config]\n"
    "Puts the relays of relay boards (parallel port, USB HID or serial, GPIO lines, simulated) on the\n"
    "network: "
    "MQTT with Home Assistant discovery, and an HTTP API with a live web page.\n"
    "\n"
    "  -c, --config FILE   the configuration (default /etc/velmora/velmorad.toml)\n"
    "      --check-config  print the effective configuration (never a secret) and exit\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "SIGHUP reloads the configuration. Exit status: 0 after SIGTERM, SIGINT or SIGQUIT, 2 for a bad\n"
    "command line or configuration, 1 when MQTT or HTTP cannot start after a reload.\n";

int usageError(const std::string& message)
{
    std::cerr << "velmorad: " << message << "\nTry 'velmorad --help' for more information.\n";
    return 2;
}

struct Options {
    std::string configPath;  // empty: the default file, if there is one
    bool checkOnly = false;
};

// The options, or the exit status when the command line is all there is to do (help, version, a
// mistake).
std::optional<int> parseArguments(const std::vector<std::string>& args, Options& options)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << Usage;
            return 0;
        }
        if (arg == "-V" || arg == "--version") {
            std::cout << "velmorad " VELMORA_VERSION "\n";
            return 0;
        }
        if (arg == "--check-config") {
            options.checkOnly = true;
        } else if (arg == "-c" || arg == "--config") {
            if (++i >= args.size())
                return usageError("option " + arg + " needs a value");
            options.configPath = args[i];
        } else if (arg.rfind("--config=", 0) == 0) {
            options.configPath = arg.substr(9);
        } else {
            return usageError("unknown argument '" + arg + "'");
        }
    }
    return std::nullopt;
}

// No signal may end the daemon behind its back with a relay it promised to switch off still on:
// those that would are ignored; the stop and reload signals are the signal owner's.
void ignoreOtherSignals()
{
    for (const int signal : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGXCPU, SIGXFSZ,
                             SIGSTKFLT})
        std::signal(signal, SIG_IGN);
}

}  // namespace

int velmoradMain(const std::vector<std::string>& args, const RelayHub::PortFactory& openPort)
{
    const std::string defaultPath = "/etc/velmora/velmorad.toml";
    Options options;
    if (const auto status = parseArguments(args, options))
        return *status;
    std::optional<Serving> serving;
    try {
        Settings settings = loadSettings(options.configPath, defaultPath);
        if (options.checkOnly) {
            std::cout << describeConfig(settings.config);
            return 0;
        }
        serving = prepare(std::move(settings), nullptr);
    } catch (const std::exception& error) {
        std::cerr << "velmorad: " << error.what() << "\n";
        return 2;
    }
    ignoreOtherSignals();
    std::optional<SignalOwner> signals;
    try {
        signals.emplace();
    } catch (const std::exception& error) {
        std::cerr << "velmorad: " << error.what() << std::endl;
        return 1;
    }
    // The hub outlives every reload: what it owes a port (a queued write, a pulse's end, a safety
    // limit's clock, promised offs) is never rebuilt. Only the front ends start anew.
    RelayHub hub(serving->settings.config, openPort);
    const Reloader reload = [&](const Serving& current) {
        return prepare(loadSettings(options.configPath, defaultPath), &current);
    };
    bool reloadAtOnce = false;
    for (bool first = true;; first = false) {
        RunEnd end = runConfiguration(hub, *serving, *signals, reload, first, reloadAtOnce);
        if (!end.next)
            return end.status;
        reloadAtOnce = end.reloadAgain;
        // The configuration that was in use goes, and with it its HTTP address unless the new one
        // took it over.
        serving = std::move(end.next);
        hub.reconfigure(serving->settings.config);
    }
}

}  // namespace velmora::daemon
