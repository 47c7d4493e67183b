#pragma once

#include "boards/boardname.h"
#include "relaycommand.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::daemon {

// A setting that cannot be taken: which key, on which line of the file, and why.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Which MQTT the daemon speaks: 5, falling back to 3.1.1 where a broker turns 5 down ("auto").
enum class MqttProtocol { Auto, V5, V311 };

struct MqttConfig {
    bool enabled = true;
    std::string host = "localhost";
    int port = 1883;  // 8883 when tls is on and no port is given
    std::string username;
    std::string passwordFile;
    bool tls = false;
    std::string caFile, certFile, keyFile;
    std::string baseTopic = "velmora";
    bool discovery = true;
    std::string discoveryPrefix = "homeassistant";
    // How long the broker keeps our session (subscriptions, QoS 1 commands) over a reconnect.
    int sessionExpiryS = 30;
    MqttProtocol protocol = MqttProtocol::Auto;
};

struct HttpConfig {
    bool enabled = true;
    std::string listen = "127.0.0.1:8080";
    std::string host = "127.0.0.1";  // from listen
    int port = 8080;                 // from listen
    bool loopback = true;            // listen is a loopback address
    std::string tokenFile;
    std::string tlsCert, tlsKey;
};

// The most input lines a port serves: a parallel port has five, a GPIO port up to eight of its chip's.
inline constexpr int MaxInputs = 8;

// What a port is set to when the daemon starts.
enum class PowerOn { Keep, Off, Restore, Byte };

struct PortConfig {
    // A port with every default: `name` served on the board `written` names ("lpt1", "sim").
    static PortConfig of(std::string name, std::string written)
    {
        PortConfig port;
        port.name = std::move(name);
        port.written = std::move(written);
        port.board = parseBoardName(port.written).value_or(BoardName{});
        return port;
    }

    std::string name;  // the table's name, used in topics: [a-zA-Z0-9_-]+
    std::string written;  // the board as the file gives it: "lpt1", "0xd010", "hid:VLM01", "sim"
    BoardName board;
    std::vector<std::string> names;  // channel names, up to eight
    int channels = 8;                // the board's relays: channels 1..channels are served
    std::array<int, 8> maxOnS{};     // seconds a channel may stay on; 0 = no limit
    std::array<int, 8> pulseMs{};    // a pulse button's length per channel; 0 = none
    PowerOn powerOn = PowerOn::Keep;
    std::uint8_t powerOnByte = 0;    // for PowerOn::Byte
    int inputCount = 0;                   // inputs 1..inputCount are read and published
    std::vector<std::string> inputNames;  // "" = "Input k" (a GPIO port: the line as written)
    std::array<bool, MaxInputs> invert{}; // the input is on when its pin is low
    // A GPIO port's input lines as written (offsets or line names), watched through their edges.
    std::vector<std::string> inputLines;
    // Channels never on together, a mask a group, and the pause between one's off and another's on.
    std::vector<std::uint8_t> interlock;
    int interlockMs = 0;
};

struct Config {
    // The file the settings came from ("" when there was none: every setting is its default), and
    // the line each key stood on, so that an error found later still names them.
    std::string origin;
    std::map<std::string, int> lines;
    // "/etc/velmora/velmorad.toml:12: mqtt.password_file" (or without the line when the file did
    // not set the key), for the start of an error message.
    std::string where(const std::string& key) const;

    std::string nodeId;
    int pollMs = 1000;
    int inputPollMs = 10;  // how often the input lines are read: at most half the debounce time
    int debounceMs = 20;   // how long every read must see a new level before it counts
    // Where power_on = "restore" keeps each port's byte: $STATE_DIRECTORY, else /var/lib/velmorad.
    std::string stateDir = "/var/lib/velmorad";
    MqttConfig mqtt;
    HttpConfig http;
    std::vector<PortConfig> ports;

    bool hasInputs() const
    {
        for (const PortConfig& port : ports)
            if (port.inputCount > 0)
                return true;
        return false;
    }
    // Inputs that are read every input_poll_ms (a parallel port's; a GPIO port's tell of their edges).
    bool hasPolledInputs() const
    {
        for (const PortConfig& port : ports)
            if (port.inputCount > 0 && port.inputLines.empty())
                return true;
        return false;
    }
    // "<base_topic>/<node_id>"
    std::string base() const { return mqtt.baseTopic + "/" + nodeId; }
    // The channel's name from the file, or "Channel <n>".
    std::string channelName(const PortConfig& port, int channel) const
    {
        const auto index = static_cast<std::size_t>(channel - 1);
        return index < port.names.size() ? port.names[index] : "Channel " + std::to_string(channel);
    }
    // The input's name from the file, or "Input <k>".
    std::string inputName(const PortConfig& port, int input) const
    {
        const auto index = static_cast<std::size_t>(input - 1);
        if (index < port.inputNames.size() && !port.inputNames[index].empty())
            return port.inputNames[index];
        // A GPIO input is best known by its line's name (GPIO5), as the board's maker prints it.
        if (index < port.inputLines.size()) {
            const std::string& line = port.inputLines[index];
            return line.find_first_not_of("0123456789") == std::string::npos ? "Line " + line : line;
        }
        return "Input " + std::to_string(input);
    }
};

// Reads a configuration from TOML text; `origin` names the file in errors ("" for none: the
// defaults). Throws ConfigError.
Config parseConfig(const std::string& text, const std::string& origin, const std::string& hostName);
Config loadConfig(const std::string& path);

std::string hostName();
// The state directory systemd gives (the first of $STATE_DIRECTORY), else /var/lib/velmorad.
std::string stateDirectory();
// The host name's first label ("cellar" for "cellar.lan"), reduced to what a topic and an entity
// id may hold.
std::string nodeIdFrom(const std::string& hostName);

// The secret in the file a key names (password_file, token_file). Throws ConfigError, naming the
// key and its line, when the file cannot be read or is readable by every user.
std::string readSecret(const Config& config, const std::string& path, const char* key);

// The effective configuration as TOML, with a first line that says which file it came from (or
// that there was none). Secrets are never in it: only the files that hold them.
std::string describeConfig(const Config& config);

}  // namespace velmora::daemon
