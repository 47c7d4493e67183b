#include "mqtt/mqttdiscovery.h"

#include "boards/i2c/i2cname.h"
#include "boards/modbus/modbusname.h"

#include "relayoutput.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>

namespace velmora::daemon {

namespace {

// Commands from Home Assistant at QoS 1, so that the daemon's session keeps those sent while it
// reconnects. Each component carries it as well as the device: Home Assistant before 2026.6 took a
// device's qos but did not hand it on, and sent the commands at QoS 0.
constexpr int CommandQos = 1;
// The daemon's own retained messages under the discovery prefix and its record: acknowledged, so
// that a broker's refusal (its access control) shows in the log.
constexpr int RecordQos = 1;

bool lowerAlnum(const std::string& name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::islower(c) || std::isdigit(c);
    });
}

// A name in [a-z0-9] alone, 'x' starting every escape.
std::string entityEscaped(const std::string& name)
{
    std::string out;
    for (const unsigned char c : name) {
        if (c == 'x')
            out += "xx";
        else if (c == '_')
            out += "xu";
        else if (c == '-')
            out += "xd";
        else if (std::isupper(c))
            out += std::string("xc") + static_cast<char>(std::tolower(c));
        else
            out += static_cast<char>(c);
    }
    return out;
}

const char* platformOf(const std::string& component)
{
    return component.rfind("relay", 0) == 0  ? "switch"
        : component.rfind("pulse", 0) == 0   ? "button"
        : component.rfind("input", 0) == 0   ? "binary_sensor"
                                             : "sensor";
}

// The node_id of a base topic: its last level.
std::string nodeOf(const std::string& base)
{
    return base.substr(base.rfind('/') + 1);
}

// A plain id another node may share: node and port joined with more than one '_'.
bool sharedPlainId(const std::string& id)
{
    return id.rfind("velmora_", 0) == 0 && std::count(id.begin() + 8, id.end(), '_') >= 2;
}

bool ownRecord(const std::string& machine, const DiscoverySeen& seen)
{
    return seen.record && !seen.namesake && (seen.record->machine.empty() || seen.record->machine == machine);
}

}  // namespace

std::string haPlainDeviceId(const std::string& node, const std::string& port)
{
    return "velmora_" + node + "_" + port;
}

std::string haEscapedDeviceId(const std::string& node, const std::string& port)
{
    auto escaped = [](const std::string& name) {
        std::string out;
        for (const char c : name)
            out += c == '-' ? std::string("-d") : c == '_' ? std::string("-u") : std::string(1, c);
        return out;
    };
    return "velmorax_" + escaped(node) + "_" + escaped(port);
}

bool haPlainIdShared(const std::string& node, const std::string& port)
{
    return node.find('_') != std::string::npos || port.find('_') != std::string::npos;
}

bool haGivesWay(const std::string& ourNode, const std::string& theirNode)
{
    // Names that join alike but differ have different lengths.
    return ourNode.size() > theirNode.size();
}

std::string haEntityId(const std::string& platform, const std::string& node, const std::string& port,
                       const std::string& what)
{
    if (lowerAlnum(node) && lowerAlnum(port))
        return platform + ".velmora_" + node + "_" + port + "_" + what;
    return platform + ".velmorax_" + entityEscaped(node) + "_" + entityEscaped(port) + "_" + what;
}

BoardDescription describeBoard(const Config& config, const PortConfig& port)
{
    const BoardName& board = port.board;
    const std::string relays = std::to_string(port.channels) + (port.channels == 1 ? " relay" : " relays");
    std::string model;
    switch (board.kind) {
    case BoardKind::Parallel: {
        std::string where = board.port.device;
        if (where.empty()) {
            const std::string name = portName(board.port.address);
            where = name + (name.rfind("LPT", 0) == 0 ? " (" + hexAddress(board.port.address) + ")" : std::string());
        }
        model = "Parallel-port relay board on " + where;
        break;
    }
    case BoardKind::Hid: model = "USB HID relay board, " + relays; break;
    case BoardKind::Serial: model = "USB serial relay board on " + board.device + ", " + relays; break;
    case BoardKind::Ftdi: model = "FTDI bit-bang relay board (FT245R/FT232R), " + relays; break;
    case BoardKind::Simulated: model = "Simulated relay board '" + board.sim + "' (no hardware), " + relays; break;
    case BoardKind::Gpio: {
        std::string lines;
        for (const std::string& line : board.gpio.lines)
            lines += (lines.empty() ? "" : ",") + line;
        model = "GPIO relay board on " + board.gpio.chip + " lines " + lines + (board.gpio.activeLow ? " (active-low), " : ", ")
            + relays;
        break;
    }
    case BoardKind::I2c:
        model = "I2C relay board, " + i2cChipTitle(board.i2c.chip) + " at " + i2cAddressText(board.i2c.address) + " on i2c-"
            + std::to_string(board.i2c.bus) + (board.i2c.activeLow ? " (active-low), " : ", ") + relays;
        break;
    case BoardKind::Modbus:
        model = (board.modbus.tcp ? "Modbus TCP relay board at " + modbusHostPort(board.modbus)
                                  : "Modbus RTU relay board on " + board.modbus.device + " (" + modbusLineText(board.modbus) + ")")
            + ", coils from " + std::to_string(board.modbus.first) + ", " + relays;
        break;
    }
    // A Modbus board's serial is its place on the bus: two boards of one model differ by it.
    std::string serial = board.kind == BoardKind::Hid || board.kind == BoardKind::Ftdi ? board.serial : std::string();
    if (board.kind == BoardKind::Modbus)
        serial = "unit " + std::to_string(board.modbus.unit);
    return {"Velmora " + config.nodeId + " " + port.name, model, "Velmora", serial};
}

std::set<std::string> haComponents(const PortConfig& port)
{
    std::set<std::string> keys{"error"};
    for (int k = 1; k <= port.inputCount; ++k)
        keys.insert("input" + std::to_string(k));
    for (int n = 1; n <= port.channels; ++n) {
        keys.insert("relay" + std::to_string(n));
        if (port.pulseMs[static_cast<std::size_t>(n - 1)] > 0)
            keys.insert("pulse" + std::to_string(n));
    }
    return keys;
}

std::string haDeviceTopic(const Config& config, const std::string& deviceId)
{
    return config.mqtt.discoveryPrefix + "/device/" + deviceId + "/config";
}

std::string haDeviceConfig(const Config& config, const PortConfig& port, const std::string& deviceId,
                           const std::set<std::string>& removed)
{
    const std::string base = config.base();
    const std::string portBase = base + "/" + port.name;
    const std::string& node = config.nodeId;
    nlohmann::ordered_json parts = nlohmann::ordered_json::object();
    for (int n = 1; n <= port.channels; ++n) {
        const std::string channel = std::to_string(n);
        const std::string id = deviceId + "_" + channel;
        parts["relay" + channel] = {
            {"platform", "switch"},
            {"name", config.channelName(port, n)},
            {"unique_id", id},
            {"default_entity_id", haEntityId("switch", node, port.name, channel)},
            {"command_topic", portBase + "/relay/" + channel + "/set"},
            {"state_topic", portBase + "/relay/" + channel},
            {"qos", CommandQos},
            {"payload_on", "ON"},
            {"payload_off", "OFF"},
            {"retain", false},
        };
        if (const int ms = port.pulseMs[static_cast<std::size_t>(n - 1)]; ms > 0)
            parts["pulse" + channel] = {
                {"platform", "button"},
                {"name", "Pulse " + config.channelName(port, n)},
                {"unique_id", id + "_pulse"},
                {"default_entity_id", haEntityId("button", node, port.name, channel + "_pulse")},
                {"command_topic", portBase + "/relay/" + channel + "/pulse"},
                {"payload_press", std::to_string(ms)},
                {"qos", CommandQos},
                {"retain", false},
            };
    }
    for (int k = 1; k <= port.inputCount; ++k) {
        const std::string input = "input" + std::to_string(k);
        parts[input] = {
            {"platform", "binary_sensor"},
            {"name", config.inputName(port, k)},
            {"unique_id", deviceId + "_" + input},
            {"default_entity_id", haEntityId("binary_sensor", node, port.name, input)},
            {"state_topic", portBase + "/input/" + std::to_string(k)},
            {"qos", CommandQos},
            {"payload_on", "ON"},
            {"payload_off", "OFF"},
        };
    }
    // The port's failure is worth seeing most when the port is offline: it follows the daemon only.
    parts["error"] = {
        {"platform", "sensor"},
        {"name", "Last failure"},
        {"unique_id", deviceId + "_error"},
        {"default_entity_id", haEntityId("sensor", node, port.name, "error")},
        {"entity_category", "diagnostic"},
        {"icon", "mdi:alert-circle-outline"},
        {"state_topic", portBase + "/error"},
        {"qos", CommandQos},
        {"availability", {{{"topic", base + "/status"}}}},
    };
    for (const std::string& key : removed)
        parts[key] = {{"platform", platformOf(key)}};
    const BoardDescription board = describeBoard(config, port);
    nlohmann::ordered_json payload = {
        {"device",
         {{"identifiers", {deviceId}},
          {"name", board.name},
          {"model", board.model},
          {"manufacturer", board.manufacturer},
          {"sw_version", VELMORA_VERSION}}},
        {"origin", {{"name", "velmorad"}, {"sw_version", VELMORA_VERSION}, {"support_url", VELMORA_HOMEPAGE}}},
        {"availability", {{{"topic", base + "/status"}}, {{"topic", portBase + "/status"}}}},
        {"availability_mode", "all"},
        {"qos", CommandQos},
        {"components", parts},
    };
    if (!board.serial.empty())
        payload["device"]["serial_number"] = board.serial;
    return payload.dump();
}

std::string haConfigBase(const std::string& payload)
{
    const nlohmann::json config = nlohmann::json::parse(payload, nullptr, false);
    if (!config.is_object() || !config.contains("availability") || !config["availability"].is_array()
        || config["availability"].empty())
        return {};
    const nlohmann::json& first = config["availability"][0];
    if (!first.is_object() || !first.contains("topic") || !first["topic"].is_string())
        return {};
    const std::string topic = first["topic"].get<std::string>();
    const std::string suffix = "/status";
    if (topic.size() <= suffix.size() || topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    return topic.substr(0, topic.size() - suffix.size());
}

std::vector<std::string> haLegacyTopics(const Config& config, const PortConfig& port)
{
    std::vector<std::string> topics;
    for (int n = 1; n <= ChannelCount; ++n)
        topics.push_back(config.mqtt.discoveryPrefix + "/switch/" + haPlainDeviceId(config.nodeId, port.name) + "_"
                         + std::to_string(n) + "/config");
    return topics;
}

std::optional<DiscoveryRecord> parseDiscoveryRecord(const std::string& payload)
{
    const nlohmann::json json = nlohmann::json::parse(payload, nullptr, false);
    if (!json.is_object() || !json.contains("devices") || !json["devices"].is_object())
        return std::nullopt;
    DiscoveryRecord record;
    if (json.contains("machine") && json["machine"].is_string())
        record.machine = json["machine"].get<std::string>();
    for (const auto& [device, keys] : json["devices"].items()) {
        std::set<std::string>& into = record.devices[device];
        if (keys.is_array())
            for (const auto& key : keys)
                if (key.is_string())
                    into.insert(key.get<std::string>());
    }
    return record;
}

std::string discoveryRecordPayload(const DiscoveryRecord& record)
{
    nlohmann::ordered_json devices = nlohmann::ordered_json::object();
    for (const auto& [device, keys] : record.devices)
        devices[device] = keys;
    return nlohmann::ordered_json{{"machine", record.machine}, {"devices", devices}}.dump();
}

std::vector<std::string> haFirstTopics(const Config& config)
{
    std::vector<std::string> topics{config.base() + "/status/discovery"};
    for (const PortConfig& port : config.ports)
        if (haPlainIdShared(config.nodeId, port.name))
            topics.push_back(haDeviceTopic(config, haPlainDeviceId(config.nodeId, port.name)));
    return topics;
}

std::vector<std::string> haSecondTopics(const Config& config, const std::string& machine, const DiscoverySeen& seen)
{
    const bool own = ownRecord(machine, seen);
    std::vector<std::string> topics;
    std::set<std::string> configured;
    for (const PortConfig& port : config.ports) {
        const std::string plain = haPlainDeviceId(config.nodeId, port.name);
        const std::string escaped = haEscapedDeviceId(config.nodeId, port.name);
        configured.insert({plain, escaped});
        // A port this node has described since 1.0.0 has nothing of 1.0.0's left to move.
        if (!own || (!seen.record->devices.count(plain) && !seen.record->devices.count(escaped))) {
            const std::vector<std::string> legacy = haLegacyTopics(config, port);
            topics.insert(topics.end(), legacy.begin(), legacy.end());
        }
    }
    // A device to remove that another node may hold by now.
    if (own)
        for (const auto& [device, keys] : seen.record->devices)
            if (!configured.count(device) && sharedPlainId(device))
                topics.push_back(haDeviceTopic(config, device));
    return topics;
}

std::string haGivingWay(const std::string& holder, const std::string& plain, const std::string& port,
                        const std::string& escaped)
{
    return "the node '" + nodeOf(holder) + "' (" + holder + ") has the Home Assistant id " + plain + " too: port " + port
        + " takes " + escaped + " from now on, and Home Assistant makes new entities for it";
}

std::map<std::string, std::string> haDeviceIds(const Config& config, const std::string& machine,
                                               const DiscoverySeen& seen)
{
    const bool own = ownRecord(machine, seen);
    std::map<std::string, std::string> ids;
    for (const PortConfig& port : config.ports) {
        const std::string plain = haPlainDeviceId(config.nodeId, port.name);
        const std::string escaped = haEscapedDeviceId(config.nodeId, port.name);
        std::string id = plain;
        if (haPlainIdShared(config.nodeId, port.name)) {
            const auto holder = seen.holders.find(haDeviceTopic(config, plain));
            if (own && seen.record->devices.count(escaped))
                id = escaped;  // once moved, a port keeps its id
            else if (holder != seen.holders.end() && !holder->second.empty() && holder->second != config.base()
                     && haGivesWay(config.nodeId, nodeOf(holder->second)))
                id = escaped;
        }
        ids[port.name] = id;
    }
    return ids;
}

DiscoveryPlan planDiscovery(const Config& config, const std::string& machine, const DiscoverySeen& seen)
{
    DiscoveryPlan plan;
    const bool own = ownRecord(machine, seen);
    // Another daemon under this node_id: what it published is not this one's to remove.
    const bool removeNothing = seen.namesake || (seen.record && !own);
    const std::string base = config.base();
    plan.deviceIds = haDeviceIds(config, machine, seen);
    for (const PortConfig& port : config.ports) {
        const std::string plain = haPlainDeviceId(config.nodeId, port.name);
        const auto holder = seen.holders.find(haDeviceTopic(config, plain));
        if (plan.deviceIds[port.name] != plain && !(own && seen.record->devices.count(plan.deviceIds[port.name])))
            plan.log.push_back(haGivingWay(holder == seen.holders.end() ? std::string() : holder->second, plain, port.name,
                                           plan.deviceIds[port.name]));
    }

    // 1.0.0's configs: of this node's own switches (their state under its base topic), by channel.
    std::vector<std::string> migrate, remove, leftovers;
    for (const PortConfig& port : config.ports) {
        const std::vector<std::string> topics = haLegacyTopics(config, port);
        for (int n = 1; n <= ChannelCount; ++n) {
            const auto it = seen.legacy.find(topics[static_cast<std::size_t>(n - 1)]);
            if (it == seen.legacy.end() || it->second.empty())
                continue;
            const nlohmann::json old = nlohmann::json::parse(it->second, nullptr, false);
            if (old.is_object() && old.contains("migrate_discovery")) {
                leftovers.push_back(it->first);  // our own, from a move cut short
                continue;
            }
            if (!old.is_object() || !old.contains("state_topic") || !old["state_topic"].is_string()
                || old["state_topic"].get<std::string>().rfind(base + "/", 0) != 0)
                continue;  // another node's, whose name joins to ours
            if (n <= port.channels)
                migrate.push_back(it->first);
            else if (!removeNothing)
                remove.push_back(it->first);
        }
    }
    for (const std::string& topic : migrate)
        plan.publications.push_back({topic, R"({"migrate_discovery":true})", RecordQos});

    const std::map<std::string, std::set<std::string>> previous =
        own ? seen.record->devices : std::map<std::string, std::set<std::string>>{};
    plan.record.machine = machine;
    for (const PortConfig& port : config.ports) {
        const std::string& id = plan.deviceIds[port.name];
        const std::set<std::string> now = haComponents(port);
        plan.record.devices[id] = now;
        std::set<std::string> removed;
        if (const auto it = previous.find(id); it != previous.end())
            std::set_difference(it->second.begin(), it->second.end(), now.begin(), now.end(),
                                std::inserter(removed, removed.end()));
        // Components that went (channels, pulse buttons) are removed by name first, as Home
        // Assistant asks, then the device is described without them.
        if (!removed.empty())
            plan.publications.push_back({haDeviceTopic(config, id), haDeviceConfig(config, port, id, removed), RecordQos});
        plan.publications.push_back({haDeviceTopic(config, id), haDeviceConfig(config, port, id), RecordQos});
    }
    for (const auto& [device, keys] : previous) {
        if (plan.record.devices.count(device))
            continue;
        const std::string topic = haDeviceTopic(config, device);
        if (const auto holder = seen.holders.find(topic);
            holder != seen.holders.end() && !holder->second.empty() && holder->second != base)
            continue;  // another node's by now
        plan.log.push_back("removing the Home Assistant device " + device + ", which is no longer configured");
        plan.publications.push_back({topic, "", RecordQos});
    }
    for (const auto* topics : {&migrate, &leftovers, &remove})
        for (const std::string& topic : *topics)
            plan.publications.push_back({topic, "", RecordQos});
    if (!migrate.empty() || !remove.empty() || !leftovers.empty())
        plan.log.push_back("moved " + std::to_string(migrate.size() + leftovers.size())
                           + " Home Assistant entities from 1.0.0's configs to their port's device config (ids and "
                             "history kept), removed "
                           + std::to_string(remove.size()) + " of channels beyond a port's channels");
    if (!seen.record || !(*seen.record == plan.record))
        plan.publications.push_back({base + "/status/discovery", discoveryRecordPayload(plan.record), RecordQos});
    return plan;
}

}  // namespace velmora::daemon
