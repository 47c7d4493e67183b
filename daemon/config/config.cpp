#include "config/config.h"

#include <boost/asio/ip/address.hpp>
#include <toml++/toml.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

namespace velmora::daemon {

namespace {

bool isIdentifier(const std::string& text)
{
    if (text.empty())
        return false;
    for (const unsigned char c : text)
        if (!std::isalnum(c) && c != '_' && c != '-')
            return false;
    return true;
}

// A topic level path without wildcards or empty levels: "velmora", "site/velmora".
bool isTopicPrefix(const std::string& text)
{
    if (text.empty() || text.front() == '/' || text.back() == '/' || text.find("//") != std::string::npos)
        return false;
    return text.find_first_of("+#") == std::string::npos && text.find('\0') == std::string::npos;
}

class Reader {
public:
    Reader(std::string origin, std::map<std::string, int>& lines) : m_origin(std::move(origin)), m_lines(lines) {}

    // Notes the line of a key the file sets.
    const toml::node* get(const toml::table& table, const std::string& prefix, const char* key) const
    {
        const toml::node* node = table.get(key);
        if (node && node->source().begin.line)
            m_lines[prefix + key] = static_cast<int>(node->source().begin.line);
        return node;
    }

    [[noreturn]] void fail(const toml::node* node, const std::string& key, const std::string& why) const
    {
        std::string where = m_origin;
        if (node && node->source().begin.line)
            where += ":" + std::to_string(node->source().begin.line);
        throw ConfigError(where + ": " + key + ": " + why);
    }

    // Every key of `table` must be one of `known`.
    void onlyKnown(const toml::table& table, const std::string& prefix, std::initializer_list<const char*> known) const
    {
        for (const auto& [key, node] : table) {
            const std::string name(key.str());
            if (std::none_of(known.begin(), known.end(), [&](const char* k) { return name == k; }))
                fail(&node, prefix + name, "unknown key");
        }
    }

    // A secret written into the file itself is refused: it belongs in a file of its own.
    void noSecret(const toml::table& table, const std::string& prefix, const char* key, const char* fileKey) const
    {
        if (const toml::node* node = table.get(key))
            fail(node, prefix + key,
                 std::string("a ") + key + " is never kept in this file; put it in a file of its own, readable by the "
                     "daemon alone, and name that file in " + prefix + fileKey);
    }

    void string(const toml::table& table, const std::string& prefix, const char* key, std::string& out) const
    {
        if (const toml::node* node = get(table, prefix, key)) {
            if (!node->is_string())
                fail(node, prefix + key, "must be a string");
            out = node->as_string()->get();
        }
    }

    void boolean(const toml::table& table, const std::string& prefix, const char* key, bool& out) const
    {
        if (const toml::node* node = get(table, prefix, key)) {
            if (!node->is_boolean())
                fail(node, prefix + key, "must be true or false");
            out = node->as_boolean()->get();
        }
    }

    bool integer(const toml::table& table, const std::string& prefix, const char* key, long low, long high, int& out) const
    {
        const toml::node* node = get(table, prefix, key);
        if (!node)
            return false;
        if (!node->is_integer() || node->as_integer()->get() < low || node->as_integer()->get() > high)
            fail(node, prefix + key, "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
        out = static_cast<int>(node->as_integer()->get());
        return true;
    }

    // A list of up to eight whole numbers from 0 to `high`, one a channel.
    void perChannel(const toml::table& table, const std::string& prefix, const char* key, long high, const std::string& what,
                    const std::string& each, std::array<int, 8>& out) const
    {
        const toml::node* node = table.get(key);
        if (!node)
            return;
        const toml::array* list = node->as_array();
        if (!list || list->size() > out.size())
            fail(node, prefix + key, "must be a list of up to eight " + what);
        std::size_t i = 0;
        for (const toml::node& value : *list) {
            if (!value.is_integer() || value.as_integer()->get() < 0 || value.as_integer()->get() > high)
                fail(&value, prefix + key, each);
            out[i++] = static_cast<int>(value.as_integer()->get());
        }
    }

private:
    std::string m_origin;
    std::map<std::string, int>& m_lines;
};


void readMqtt(const Reader& read, const toml::node& node, MqttConfig& m)
{
    const toml::table* mqtt = node.as_table();
    if (!mqtt)
        read.fail(&node, "mqtt", "must be a table ([mqtt])");
    const std::string p = "mqtt.";
    read.onlyKnown(*mqtt, p, {"enabled", "host", "port", "username", "password_file", "tls", "ca_file", "cert_file",
                              "key_file", "base_topic", "discovery", "discovery_prefix", "password",
                              "session_expiry_s", "protocol"});
    read.noSecret(*mqtt, p, "password", "password_file");
    read.boolean(*mqtt, p, "enabled", m.enabled);
    read.string(*mqtt, p, "host", m.host);
    read.string(*mqtt, p, "username", m.username);
    read.string(*mqtt, p, "password_file", m.passwordFile);
    read.boolean(*mqtt, p, "tls", m.tls);
    read.string(*mqtt, p, "ca_file", m.caFile);
    read.string(*mqtt, p, "cert_file", m.certFile);
    read.string(*mqtt, p, "key_file", m.keyFile);
    read.string(*mqtt, p, "base_topic", m.baseTopic);
    read.boolean(*mqtt, p, "discovery", m.discovery);
    read.string(*mqtt, p, "discovery_prefix", m.discoveryPrefix);
    if (!read.integer(*mqtt, p, "port", 1, 65535, m.port) && m.tls)
        m.port = 8883;
    read.integer(*mqtt, p, "session_expiry_s", 0, 86400, m.sessionExpiryS);
    if (const toml::node* protocol = mqtt->get("protocol")) {
        const std::string text = protocol->is_string() ? protocol->as_string()->get() : std::string();
        if (text == "auto")
            m.protocol = MqttProtocol::Auto;
        else if (text == "5")
            m.protocol = MqttProtocol::V5;
        else if (text == "3.1.1")
            m.protocol = MqttProtocol::V311;
        else
            read.fail(protocol, "mqtt.protocol", "must be \"auto\", \"5\" or \"3.1.1\" (in quotes)");
    }
    if (m.host.empty())
        read.fail(mqtt->get("host"), "mqtt.host", "must not be empty");
    if (!isTopicPrefix(m.baseTopic))
        read.fail(mqtt->get("base_topic"), "mqtt.base_topic", "must be topic levels without '+', '#' or empty levels");
    if (!isTopicPrefix(m.discoveryPrefix))
        read.fail(mqtt->get("discovery_prefix"), "mqtt.discovery_prefix",
                  "must be topic levels without '+', '#' or empty levels");
    // Commands under a discovery prefix would be taken for discovery, and the other way round.
    auto within = [](const std::string& inner, const std::string& outer) {
        return inner == outer || inner.rfind(outer + "/", 0) == 0;
    };
    if (m.discovery && (within(m.baseTopic, m.discoveryPrefix) || within(m.discoveryPrefix, m.baseTopic)))
        read.fail(mqtt->get("base_topic") ? mqtt->get("base_topic") : mqtt->get("discovery_prefix"), "mqtt.base_topic",
                  "'" + m.baseTopic + "' and the discovery prefix '" + m.discoveryPrefix
                      + "' must not be equal or one within the other; choose another base_topic");
    if (m.certFile.empty() != m.keyFile.empty())
        read.fail(mqtt, "mqtt.cert_file", "cert_file and key_file go together");
    if (!m.tls && (!m.caFile.empty() || !m.certFile.empty()))
        read.fail(mqtt, "mqtt.tls", "ca_file, cert_file and key_file need tls = true");
}

// [http], and where it listens: "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:80".
void readHttp(const Reader& read, const toml::table& root, HttpConfig& h)
{
    if (const toml::node* node = root.get("http")) {
        const toml::table* http = node->as_table();
        if (!http)
            read.fail(node, "http", "must be a table ([http])");
        const std::string p = "http.";
        read.onlyKnown(*http, p, {"enabled", "listen", "token_file", "tls_cert", "tls_key", "token"});
        read.noSecret(*http, p, "token", "token_file");
        read.boolean(*http, p, "enabled", h.enabled);
        read.string(*http, p, "listen", h.listen);
        read.string(*http, p, "token_file", h.tokenFile);
        read.string(*http, p, "tls_cert", h.tlsCert);
        read.string(*http, p, "tls_key", h.tlsKey);
        if (h.tlsCert.empty() != h.tlsKey.empty())
            read.fail(http, "http.tls_cert", "tls_cert and tls_key go together");
    }
    const toml::node* where = root.get("http") ? root["http"]["listen"].node() : nullptr;
    const std::size_t colon = h.listen.rfind(':');
    std::string host = colon == std::string::npos ? "" : h.listen.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const long port = colon == std::string::npos ? 0 : parseNumber(h.listen.substr(colon + 1), false).value_or(0);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (ec || port < 1 || port > 65535)
        read.fail(where, "http.listen", "must be an IP address and a port, such as 127.0.0.1:8080 or [::1]:8080");
    h.host = host;
    h.port = static_cast<int>(port);
    h.loopback = address.is_loopback();
}

// A port's input lines (parallel ports alone have them): how many, their names, which are inverted.
void readInputs(const Reader& read, const toml::table& table, const std::string& p, PortConfig& port)
{
    if (const toml::node* inputs = table.get("inputs")) {
        const char* const expected = "must be true (all five inputs) or a list of up to five names (\"\" = \"Input k\")";
        if (inputs->is_boolean()) {
            port.inputCount = inputs->as_boolean()->get() ? InputCount : 0;
        } else if (const toml::array* list = inputs->as_array(); list && list->size() <= InputCount) {
            for (const toml::node& name : *list) {
                if (!name.is_string() || name.as_string()->get().size() > 64)
                    read.fail(&name, p + "inputs", expected);
                port.inputNames.push_back(name.as_string()->get());
            }
            port.inputCount = static_cast<int>(list->size());
        } else {
            read.fail(inputs, p + "inputs", expected);
        }
    }
    if (const toml::node* invert = table.get("invert")) {
        const toml::array* list = invert->as_array();
        if (!list || list->size() > InputCount)
            read.fail(invert, p + "invert", "must be a list of up to five true/false, one an input");
        std::size_t i = 0;
        for (const toml::node& flag : *list) {
            if (!flag.is_boolean())
                read.fail(&flag, p + "invert", "each entry must be true or false");
            port.invert[i++] = flag.as_boolean()->get();
        }
    }
}

// A GPIO port's input lines: inputs = ["GPIO5", 6] (line names or offsets), input_names and
// inputs_active_low (true for all, or one true/false a line). None may be a relay's line.
void readGpioInputs(const Reader& read, const toml::table& table, const std::string& p, PortConfig& port)
{
    for (const char* parallelOnly : {"invert"})
        if (const toml::node* node = table.get(parallelOnly))
            read.fail(node, p + parallelOnly, "is a parallel port's; a GPIO port's inputs take inputs_active_low");
    if (const toml::node* inputs = table.get("inputs")) {
        const char* const expected = "must be a list of one to eight GPIO lines, each a line name (\"GPIO5\") or offset (5)";
        const toml::array* list = inputs->as_array();
        if (!list || list->empty() || list->size() > MaxInputs)
            read.fail(inputs, p + "inputs", expected);
        for (const toml::node& line : *list) {
            std::string text;
            if (line.is_integer() && line.as_integer()->get() >= 0 && line.as_integer()->get() < 1024)
                text = std::to_string(line.as_integer()->get());
            else if (line.is_string() && !line.as_string()->get().empty() && line.as_string()->get().size() < 32
                     && line.as_string()->get().find_first_of(",:") == std::string::npos)
                text = line.as_string()->get();
            else
                read.fail(&line, p + "inputs", expected);
            if (std::find(port.inputLines.begin(), port.inputLines.end(), text) != port.inputLines.end())
                read.fail(&line, p + "inputs", "line " + text + " is named twice");
            // The kernel's answer catches a name and an offset of one line; the file's own text is caught here.
            if (std::find(port.board.gpio.lines.begin(), port.board.gpio.lines.end(), text) != port.board.gpio.lines.end())
                read.fail(&line, p + "inputs",
                          "line " + text + " is one of the relays' lines (" + port.written
                              + "); an input needs a line of its own, as an input request would stop driving the relay");
            port.inputLines.push_back(text);
        }
        port.inputCount = static_cast<int>(port.inputLines.size());
    }
    if (const toml::node* names = table.get("input_names")) {
        const toml::array* list = names->as_array();
        if (!list || list->size() > port.inputLines.size())
            read.fail(names, p + "input_names", "must be a list of names, at most one an input line (\"\" = the line's)");
        for (const toml::node& name : *list) {
            if (!name.is_string() || name.as_string()->get().size() > 64)
                read.fail(&name, p + "input_names", "each name must be text of up to 64 characters");
            port.inputNames.push_back(name.as_string()->get());
        }
    }
    if (const toml::node* low = table.get("inputs_active_low")) {
        const toml::array* list = low->as_array();
        if (low->is_boolean()) {
            port.invert.fill(low->as_boolean()->get());
        } else if (list && list->size() <= port.inputLines.size()) {
            std::size_t i = 0;
            for (const toml::node& flag : *list) {
                if (!flag.is_boolean())
                    read.fail(&flag, p + "inputs_active_low", "each entry must be true or false");
                port.invert[i++] = flag.as_boolean()->get();
            }
        } else {
            read.fail(low, p + "inputs_active_low", "must be true, false or a list of true/false, one an input line");
        }
    }
    for (int k = port.inputCount; k < MaxInputs; ++k)
        port.invert[static_cast<std::size_t>(k)] = false;
}

// "keep", "off", "restore" or a byte, as a number or as text.
void readPowerOn(const Reader& read, const toml::node& powerOn, const std::string& p, PortConfig& port)
{
    const char* const expected = "must be \"keep\", \"off\", \"restore\" or a byte from 0 to 255";
    if (powerOn.is_integer()) {
        const auto value = powerOn.as_integer()->get();
        if (value < 0 || value > 255)
            read.fail(&powerOn, p + "power_on", expected);
        port.powerOn = PowerOn::Byte;
        port.powerOnByte = static_cast<std::uint8_t>(value);
    } else if (!powerOn.is_string()) {
        read.fail(&powerOn, p + "power_on", expected);
    } else {
        const std::string text = powerOn.as_string()->get();
        if (text == "keep") {
            port.powerOn = PowerOn::Keep;
        } else if (text == "off") {
            port.powerOn = PowerOn::Off;
        } else if (text == "restore") {
            port.powerOn = PowerOn::Restore;
        } else if (const auto byte = parseByte(text)) {
            port.powerOn = PowerOn::Byte;
            port.powerOnByte = *byte;
        } else {
            read.fail(&powerOn, p + "power_on", expected);
        }
    }
}

// interlock = [[1, 2], [3, 4]]: groups of two to eight channels of the port, none in two groups.
void readInterlocks(const Reader& read, const toml::table& table, const std::string& p, PortConfig& port)
{
    read.integer(table, p, "interlock_ms", 0, 10000, port.interlockMs);
    const toml::node* node = table.get("interlock");
    if (!node)
        return;
    const char* const expected = "must be a list of groups of channels never on together: [[1, 2], [3, 4]]";
    const toml::array* groups = node->as_array();
    if (!groups)
        read.fail(node, p + "interlock", expected);
    std::uint8_t taken = 0;
    for (const toml::node& group : *groups) {
        const toml::array* channels = group.as_array();
        if (!channels || channels->size() < 2)
            read.fail(&group, p + "interlock", std::string(expected) + "; each group has two channels or more");
        std::uint8_t mask = 0;
        for (const toml::node& channel : *channels) {
            const auto n = channel.is_integer() ? channel.as_integer()->get() : 0;
            if (n < 1 || n > port.channels)
                read.fail(&channel, p + "interlock",
                          "each channel must be a whole number from 1 to " + std::to_string(port.channels));
            const auto bit = static_cast<std::uint8_t>(1u << (n - 1));
            if ((mask | taken) & bit)
                read.fail(&channel, p + "interlock", "channel " + std::to_string(n) + " is named twice");
            mask |= bit;
        }
        taken |= mask;
        port.interlock.push_back(mask);
    }
}

PortConfig readPort(const Reader& read, const std::string& name, const toml::node& value)
{
    PortConfig port;
    port.name = name;
    const std::string p = "port." + port.name + ".";
    const toml::table* table = value.as_table();
    if (!table)
        read.fail(&value, "port." + port.name, "must be a table: [port." + port.name + "]");
    if (!isIdentifier(port.name))
        read.fail(&value, "port." + port.name, "a port's name may hold only letters, digits, '_' and '-'");
    read.onlyKnown(*table, p, {"port", "names", "max_on_s", "power_on", "channels", "pulse_ms", "inputs", "invert",
                               "interlock", "interlock_ms", "frame_gap_ms", "ask_state", "input_names",
                               "inputs_active_low"});
    read.integer(*table, p, "channels", 1, 8, port.channels);
    port.written = port.name;
    read.string(*table, p, "port", port.written);
    std::string why;
    const auto board = parseBoardName(port.written, &why);
    const toml::node* where = table->get("port") ? table->get("port") : &value;
    if (!board)
        read.fail(where, p + "port", why);
    port.board = *board;
    if (port.board.kind == BoardKind::Gpio) {
        readGpioInputs(read, *table, p, port);
    } else {
        for (const char* gpioOnly : {"input_names", "inputs_active_low"})
            if (const toml::node* node = table->get(gpioOnly))
                read.fail(node, p + gpioOnly, "is a GPIO port's; " + port.written + " takes inputs and invert");
        readInputs(read, *table, p, port);
    }
    // A serial board cannot tell how many relays it has, nor an I2C one how many of its pins drive
    // one, nor an FTDI or Modbus board: the file does.
    if (takesChannelCount(port.board.kind))
        port.board.channels = port.channels;
    // A serial board's pace and question, for serial boards alone.
    if (port.board.kind == BoardKind::Serial) {
        read.integer(*table, p, "frame_gap_ms", 0, MaxSerialFrameGapMs, port.board.frameGapMs);
        read.boolean(*table, p, "ask_state", port.board.askState);
    } else {
        for (const char* key : {"frame_gap_ms", "ask_state"})
            if (const toml::node* given = table->get(key))
                read.fail(given, p + key, port.written + " is no serial board; " + key + " is for serial:DEVICE alone");
    }
    // A GPIO board has a relay a line.
    if (const int lines = static_cast<int>(port.board.gpio.lines.size());
        port.board.kind == BoardKind::Gpio && table->get("channels") && port.channels != lines)
        read.fail(table->get("channels"), p + "channels",
                  port.written + " names " + std::to_string(lines) + " lines, one a channel; leave channels out");
    else if (port.board.kind == BoardKind::Gpio)
        port.channels = lines;
    if (port.inputCount > 0 && port.board.kind != BoardKind::Parallel && port.board.kind != BoardKind::Gpio)
        read.fail(table->get("inputs"), p + "inputs",
                  port.written + " has no input lines; a parallel port has them (pins 10 to 15), and a GPIO port "
                  "may watch lines of its chip");
    if (const toml::node* names = table->get("names")) {
        const toml::array* list = names->as_array();
        if (!list || list->size() > 8)
            read.fail(names, p + "names", "must be a list of up to eight names");
        for (const toml::node& name : *list) {
            if (!name.is_string() || name.as_string()->get().empty() || name.as_string()->get().size() > 64)
                read.fail(&name, p + "names", "each name must be text of 1 to 64 characters");
            port.names.push_back(name.as_string()->get());
        }
    }
    read.perChannel(*table, p, "max_on_s", 604800, "numbers of seconds (0 = no limit)",
                    "each limit must be a whole number of seconds from 0 (none) to 604800", port.maxOnS);
    read.perChannel(*table, p, "pulse_ms", MaxPulseMs, "pulse lengths in milliseconds (0 = none)",
                    "each length must be a whole number of milliseconds from 0 (none) to " + std::to_string(MaxPulseMs),
                    port.pulseMs);
    readInterlocks(read, *table, p, port);
    if (const toml::node* powerOn = table->get("power_on"))
        readPowerOn(read, *powerOn, p, port);
    for (const std::uint8_t group : port.interlock)
        if (port.powerOn == PowerOn::Byte && std::popcount(static_cast<std::uint8_t>(port.powerOnByte & group)) > 1)
            read.fail(table->get("power_on"), p + "power_on",
                      "switches on channels that interlock names as never on together; switch one of them on");
    return port;
}

// [port.NAME] tables, in the order of the file.
void readPorts(const Reader& read, const toml::node& node, std::vector<PortConfig>& out)
{
    const toml::table* ports = node.as_table();
    if (!ports)
        read.fail(&node, "port", "must be tables, one a port: [port.lpt1]");
    for (const auto& [key, value] : *ports)
        out.push_back(readPort(read, std::string(key.str()), value));
    // In the order of the file, not of the names.
    std::stable_sort(out.begin(), out.end(), [&](const PortConfig& a, const PortConfig& b) {
        return (*ports)[a.name].node()->source().begin < (*ports)[b.name].node()->source().begin;
    });
}

}  // namespace

std::string nodeIdFrom(const std::string& hostName)
{
    std::string id;
    for (const unsigned char c : hostName.substr(0, hostName.find('.')))
        if (std::isalnum(c) || c == '_' || c == '-')
            id += static_cast<char>(c);
    return id.empty() ? "velmora" : id;
}

Config parseConfig(const std::string& text, const std::string& origin, const std::string& hostName)
{
    toml::table root;
    try {
        root = toml::parse(text, origin);
    } catch (const toml::parse_error& e) {
        throw ConfigError(origin + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
    }
    Config config;
    config.origin = origin;
    const Reader read(origin.empty() ? "(defaults)" : origin, config.lines);
    config.nodeId = nodeIdFrom(hostName);

    read.onlyKnown(root, "", {"node_id", "poll_ms", "input_poll_ms", "debounce_ms", "mqtt", "http", "port"});
    read.string(root, "", "node_id", config.nodeId);
    if (!isIdentifier(config.nodeId))
        read.fail(root.get("node_id"), "node_id", "may hold only letters, digits, '_' and '-'");
    read.integer(root, "", "poll_ms", 50, 3600000, config.pollMs);
    read.integer(root, "", "input_poll_ms", 2, 60000, config.inputPollMs);
    read.integer(root, "", "debounce_ms", 0, 10000, config.debounceMs);

    if (const toml::node* node = root.get("mqtt"))
        readMqtt(read, *node, config.mqtt);
    readHttp(read, root, config.http);
    if (const toml::node* node = root.get("port"))
        readPorts(read, *node, config.ports);
    // A level counts once every read during the debounce time saw it; with fewer than two reads in
    // that time a bounce could pass for a level, and a held level be missed.
    if (config.hasPolledInputs() && config.debounceMs > 0 && config.inputPollMs * 2 > config.debounceMs) {
        const toml::node* where = root.get("input_poll_ms") ? root.get("input_poll_ms") : root.get("debounce_ms");
        read.fail(where, where == root.get("debounce_ms") ? "debounce_ms" : "input_poll_ms",
                  "input_poll_ms (" + std::to_string(config.inputPollMs) + ") must be at most half of debounce_ms ("
                      + std::to_string(config.debounceMs) + "), so that at least two reads see a new level before it "
                      "counts; read more often or debounce longer");
    }
    if (config.ports.empty())
        config.ports.push_back(PortConfig::of("lpt1", "lpt1"));
    return config;
}

Config loadConfig(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw ConfigError(path + ": cannot read the configuration: " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return parseConfig(text.str(), path, hostName());
}

std::string hostName()
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

std::string stateDirectory()
{
    const char* given = std::getenv("STATE_DIRECTORY");
    if (!given || !*given)
        return "/var/lib/velmorad";
    const std::string all = given;
    return all.substr(0, all.find(':'));
}

std::string Config::where(const std::string& key) const
{
    const auto line = lines.find(key);
    if (origin.empty())
        return key;
    return origin + (line == lines.end() ? "" : ":" + std::to_string(line->second)) + ": " + key;
}

}  // namespace velmora::daemon
