#include "main/settings.h"

#include "boards/hid/hidboard.h"
#include "boards/parallel/linuxportio.h"
#include "http/httptoken.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>

namespace velmora::daemon {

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
                      << "many " << port.written << " has; for a board of fewer, set channels = N in [port."
                      << port.name << "] (" << config.where("port." + port.name + ".port") << ")" << std::endl;
    }
    config.stateDir = stateDirectory();
    // A port named by its device is known by its kernel address where the kernel tells it.
    const std::vector<KernelPort> kernelPorts = listKernelPorts();
    for (PortConfig& port : config.ports)
        if (port.board.kind == BoardKind::Parallel && !port.board.port.device.empty())
            port.board.port.address = kernelAddressOf(port.board.port.device, kernelPorts);
    return settings;
}

}  // namespace velmora::daemon
