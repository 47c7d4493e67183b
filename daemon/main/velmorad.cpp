#include "main/velmorad.h"

#include "boards/hid/hidboard.h"
#include "http/httpserver.h"
#include "boards/parallel/linuxportio.h"
#include "mqtt/mqttbridge.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <boost/asio/steady_timer.hpp>

#include <mosquitto.h>
#include <systemd/sd-daemon.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <iostream>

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
    "command line or configuration.\n";

int usageError(const std::string& message)
{
    std::cerr << "velmorad: " << message << "\nTry 'velmorad --help' for more information.\n";
    return 2;
}

struct Settings {
    Config config;
    std::string password, token;
};

// The configuration with its secrets; throws ConfigError.
Settings loadSettings(const std::string& path, const std::string& defaultPath)
{
    Settings settings;
    Config& config = settings.config;
    // Without a file of its own the daemon serves lpt1 with every default; a file it was given
    // must be there.
    std::error_code ec;
    config = path.empty() && !std::filesystem::exists(defaultPath, ec) ? parseConfig("", "", hostName())
                                                                       : loadConfig(path.empty() ? defaultPath : path);
    // Every file a key names is looked at now, so that a missing one is told with its key and line.
    for (const auto& [key, path] : {std::pair{"mqtt.ca_file", config.mqtt.caFile}, {"mqtt.cert_file", config.mqtt.certFile},
                                    {"mqtt.key_file", config.mqtt.keyFile}, {"http.tls_cert", config.http.tlsCert},
                                    {"http.tls_key", config.http.tlsKey}})
        if (!path.empty() && ::access(path.c_str(), R_OK) != 0)
            throw ConfigError(config.where(key) + ": " + path + ": " + std::strerror(errno)
                              + "; name a file the daemon can read");
    if (config.mqtt.enabled && !config.mqtt.passwordFile.empty())
        settings.password = readSecret(config, config.mqtt.passwordFile, "mqtt.password_file");
    if (config.http.enabled && !config.http.tokenFile.empty()) {
        settings.token = readSecret(config, config.http.tokenFile, "http.token_file");
        // A token that could be guessed is refused before anyone can try.
        if (const std::string weakness = TokenGate::weakness(settings.token); !weakness.empty())
            throw ConfigError(config.where("http.token_file") + ": " + config.http.tokenFile + " " + weakness
                              + "; make one with '(umask 077; openssl rand -hex 32 > " + config.http.tokenFile + ")'");
    }
    // Off loopback, only holders of the token may switch relays.
    if (config.http.enabled && !config.http.loopback && settings.token.empty())
        throw ConfigError(config.where("http.listen") + ": " + config.http.listen
                          + " is not a loopback address, so the API needs a token: set http.token_file to a file "
                            "readable by the daemon alone (or listen on 127.0.0.1)");
    // A HID board's count is in the kernel's name for it: where the file gives none, the boards
    // plugged in tell it, if they all agree. No board is asked.
    for (PortConfig& port : config.ports) {
        if (port.board.kind != BoardKind::Hid || config.lines.count("port." + port.name + ".channels"))
            continue;
        const std::set<int> counts = hidRelayChannelCounts();
        if (counts.size() == 1)
            port.channels = *counts.begin();
        else
            std::cerr << "velmorad: port " << port.name << ": serving 8 channels, as no single USBRelayN board tells how "
                      << "many " << port.written << " has; set " << config.where("port." + port.name + ".port")
                      << "'s channels = N for a board of fewer" << std::endl;
    }
    config.stateDir = stateDirectory();
    // A port named by its device is known by its kernel address where the kernel tells it.
    const std::vector<KernelPort> kernelPorts = listKernelPorts();
    for (PortConfig& port : config.ports)
        if (port.board.kind == BoardKind::Parallel && !port.board.port.device.empty())
            port.board.port.address = kernelAddressOf(port.board.port.device, kernelPorts);
    return settings;
}

}  // namespace

int velmoradMain(const std::vector<std::string>& args, const RelayHub::PortFactory& openPort)
{
    const std::string defaultPath = "/etc/velmora/velmorad.toml";
    std::string configPath;  // empty: the default file, if there is one
    bool checkOnly = false;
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
            checkOnly = true;
        } else if (arg == "-c" || arg == "--config") {
            if (++i >= args.size())
                return usageError("option " + arg + " needs a value");
            configPath = args[i];
        } else if (arg.rfind("--config=", 0) == 0) {
            configPath = arg.substr(9);
        } else {
            return usageError("unknown argument '" + arg + "'");
        }
    }

    Settings settings;
    try {
        settings = loadSettings(configPath, defaultPath);
    } catch (const ConfigError& error) {
        std::cerr << "velmorad: " << error.what() << "\n";
        return 2;
    }
    if (checkOnly) {
        std::cout << describeConfig(settings.config);
        return 0;
    }
    // No signal may end the daemon behind its back with a relay it promised to switch off still
    // on: those that would are ignored here, or stop it in order below.
    for (const int signal : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGXCPU, SIGXFSZ,
                             SIGSTKFLT})
        std::signal(signal, SIG_IGN);
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&handled, signal);

    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    // The hub outlives every reload: what it owes a port (a queued write, a pulse's end, a safety
    // limit's clock, promised offs) is never rebuilt. Only the front ends start anew.
    RelayHub hub(settings.config, openPort);
    std::optional<Settings> previous;  // the configuration a reload replaced, until the new one runs
    for (bool first = true;; first = false) {
        std::optional<Settings> next;
        {
            boost::asio::io_context io;
            hub.attach(io);
            std::unique_ptr<MqttBridge> bridge;
            std::unique_ptr<HttpServer> server;
            try {
                if (settings.config.mqtt.enabled)
                    bridge = std::make_unique<MqttBridge>(io, settings.config, hub, settings.password);
                if (settings.config.http.enabled) {
                    server = std::make_unique<HttpServer>(io, settings.config, hub, settings.token);
                    server->start();
                }
            } catch (const std::exception& error) {
                const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
                std::cerr << "velmorad: "
                          << (system ? "cannot listen on " + settings.config.http.listen + ": " + system->code().message()
                                     : std::string(error.what()))
                          << std::endl;
                hub.detach();
                if (!previous)
                    return 2;
                std::cerr << "velmorad: not reloaded, going back to the configuration that was in use" << std::endl;
                settings = std::move(*std::exchange(previous, std::nullopt));
                hub.reconfigure(settings.config);
                continue;
            }
            previous.reset();
            boost::asio::signal_set stopSignals(io, SIGTERM, SIGINT, SIGQUIT);
            boost::asio::signal_set reloadSignal(io, SIGHUP);
            // The signals were held back while the last configuration was taken down.
            pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);

            // The loop ends once every part that is finishing has finished: the hub's stop, the
            // front ends' goodbyes.
            enum class Ending { None, Reload, Stop } ending = Ending::None;
            int finishing = 0;
            auto partDone = [&] {
                if (--finishing == 0)
                    io.stop();
            };
            auto stopFrontEnds = [&] {
                ++finishing;
                if (server)
                    server->stop();
                if (bridge)
                    bridge->stop(std::chrono::seconds(2), partDone);
                else
                    partDone();
            };
            stopSignals.async_wait([&](const boost::system::error_code& ec, int) {
                if (ec)
                    return;
                sd_notify(0, "STOPPING=1");
                reloadSignal.cancel();
                // Stopping during a reload: the daemon ends instead of starting anew, and its
                // promises are kept all the same.
                const bool frontEndsStopping = ending == Ending::Reload;
                ending = Ending::Stop;
                next.reset();
                std::cerr << "velmorad: stopping" << std::endl;
                ++finishing;
                // Pulses end first, while MQTT and HTTP still tell what happens.
                hub.stop(std::chrono::seconds(2), [&, frontEndsStopping] {
                    if (!frontEndsStopping)
                        stopFrontEnds();
                    partDone();
                });
            });
            std::function<void()> awaitReload = [&] {
                reloadSignal.async_wait([&](const boost::system::error_code& ec, int) {
                    if (ec || ending != Ending::None)
                        return;
                    try {
                        next = loadSettings(configPath, defaultPath);
                    } catch (const ConfigError& error) {
                        std::cerr << "velmorad: not reloaded, the configuration in use stays: " << error.what()
                                  << std::endl;
                        awaitReload();
                        return;
                    }
                    sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu",
                               static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch()).count()));
                    std::cerr << "velmorad: reloading the configuration" << std::endl;
                    ending = Ending::Reload;
                    stopFrontEnds();
                });
            };
            awaitReload();

            // A hung loop stops answering systemd's watchdog, which then restarts the daemon.
            boost::asio::steady_timer watchdog(io);
            std::uint64_t watchdogUsec = 0;
            std::function<void()> pet = [&] {
                sd_notify(0, "WATCHDOG=1");
                watchdog.expires_after(std::chrono::microseconds(watchdogUsec / 2));
                watchdog.async_wait([&](const boost::system::error_code& ec) {
                    if (!ec)
                        pet();
                });
            };
            if (sd_watchdog_enabled(0, &watchdogUsec) > 0 && watchdogUsec > 0)
                pet();

            auto ready = [&] {
                sd_notifyf(0, "READY=1\nSTATUS=serving %zu port%s", settings.config.ports.size(),
                           settings.config.ports.size() == 1 ? "" : "s");
            };
            // The power-on state is written once, when the daemon starts, never at a reload.
            if (first)
                hub.start(true, ready);
            else
                ready();
            if (bridge)
                bridge->start();
            io.run();
            hub.detach();
            // Until the next configuration listens for them, the stopping signals wait.
            pthread_sigmask(SIG_BLOCK, &handled, nullptr);
        }
        if (!next)
            return 0;
        previous = std::exchange(settings, std::move(*next));
        hub.reconfigure(settings.config);
    }
}

}  // namespace velmora::daemon
