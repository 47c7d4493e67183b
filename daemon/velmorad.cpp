#include "velmorad.h"

#include "httpserver.h"
#include "linuxportio.h"
#include "mqttbridge.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <mosquitto.h>

#include <filesystem>
#include <iostream>

namespace velmora::daemon {

namespace {

const char* const Usage =
    "Usage: velmorad [--config FILE] [--check-config]\n"
    "Puts the relays of parallel-port relay boards on the network: MQTT with Home Assistant\n"
    "discovery, and an HTTP API with a live web page.\n"
    "\n"
    "  -c, --config FILE   the configuration (default /etc/velmora/velmorad.toml)\n"
    "      --check-config  print the effective configuration (secrets as ***) and exit\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 2 for a bad command line or configuration.\n";

int usageError(const std::string& message)
{
    std::cerr << "velmorad: " << message << "\nTry 'velmorad --help' for more information.\n";
    return 2;
}

}  // namespace

int velmoradMain(const std::vector<std::string>& args, const RelayHub::PortFactory& openPort)
{
    const std::string defaultPath = "/etc/velmora/velmorad.toml";
    std::string configPath = defaultPath;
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

    Config config;
    std::string password, token;
    try {
        // Without a file of its own the daemon serves lpt1 with every default.
        std::error_code ec;
        config = configPath == defaultPath && !std::filesystem::exists(defaultPath, ec)
            ? parseConfig("", defaultPath, hostName())
            : loadConfig(configPath);
        if (config.mqtt.enabled && !config.mqtt.passwordFile.empty())
            password = readSecret(config.mqtt.passwordFile, "mqtt.password_file");
        if (config.http.enabled && !config.http.tokenFile.empty()) {
            token = readSecret(config.http.tokenFile, "http.token_file");
            if (token.size() < 16)
                throw ConfigError("http.token_file: " + config.http.tokenFile
                                  + " holds fewer than 16 characters; make a long token, e.g. 'openssl rand -hex 32'");
        }
        // Off loopback, only holders of the token may switch relays.
        if (config.http.enabled && !config.http.loopback && token.empty())
            throw ConfigError("http.listen: " + config.http.listen
                              + " is not a loopback address, so the API needs a token: set http.token_file to a file "
                                "readable by the daemon alone (or listen on 127.0.0.1)");
    } catch (const ConfigError& error) {
        std::cerr << "velmorad: " << error.what() << "\n";
        return 2;
    }
    if (checkOnly) {
        std::cout << describeConfig(config);
        return 0;
    }
    // A port named by its device is known by its kernel address where the kernel tells it.
    const std::vector<KernelPort> kernelPorts = listKernelPorts();
    for (PortConfig& port : config.ports)
        if (!port.target.device.empty())
            port.target.address = kernelAddressOf(port.target.device, kernelPorts);

    boost::asio::io_context io;
    RelayHub hub(io, config, openPort);
    std::unique_ptr<MqttBridge> bridge;
    std::unique_ptr<HttpServer> server;
    try {
        if (config.mqtt.enabled)
            bridge = std::make_unique<MqttBridge>(io, config, hub, std::move(password));
        if (config.http.enabled) {
            server = std::make_unique<HttpServer>(io, config, hub, std::move(token));
            server->start();
        }
    } catch (const boost::system::system_error& error) {
        std::cerr << "velmorad: cannot listen on " << config.http.listen << ": " << error.code().message() << "\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "velmorad: " << error.what() << "\n";
        return 2;
    }
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec)
            return;
        std::cerr << "velmorad: stopping" << std::endl;
        hub.stop();
        if (server)
            server->stop();
        if (bridge)
            bridge->stop(std::chrono::seconds(2), [&io] { io.stop(); });
        else
            io.stop();
    });
    hub.start();
    if (bridge)
        bridge->start();
    io.run();
    return 0;
}

}  // namespace velmora::daemon
