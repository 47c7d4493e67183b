#pragma once

#include "config/config.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Home Assistant's MQTT discovery as plain functions from the configuration (and what the broker
// kept) to topics and payloads: ids, device configs, the record of what a node published, and
// the moves from 1.0.0's per-switch configs. Nothing here talks to a broker.
namespace velmora::daemon {

// A port's device id as 1.0.0 made it, "velmora_<node>_<port>", kept for every name so that an
// upgrade keeps its entities and their history. Node a_b with port c and node a with port b_c
// both make velmora_a_b_c: see haGivesWay.
std::string haPlainDeviceId(const std::string& node, const std::string& port);
// "velmorax_<node>_<port>" with '-' and '_' written "-d" and "-u": no two (node, port) share it,
// and no plain id is one.
std::string haEscapedDeviceId(const std::string& node, const std::string& port);
// Whether another (node, port) can make the same plain id: only where a name holds '_'.
bool haPlainIdShared(const std::string& node, const std::string& port);
// Of two nodes whose plain ids meet, the one with the longer node_id takes the escaped form.
bool haGivesWay(const std::string& ourNode, const std::string& theirNode);

// The entity id Home Assistant is asked for: "<platform>.velmora_<node>_<port>_<what>" where both
// names are lower-case letters and digits only, else "<platform>.velmorax_..." with each name
// written in [a-z0-9] ('x' escapes: "xx" x, "xu" '_', "xd" '-', "xc" before an upper-case
// letter). Only lower-case letters, digits and single '_' between them, as Home Assistant keeps an
// entity id; distinct for distinct (node, port, what).
std::string haEntityId(const std::string& platform, const std::string& node, const std::string& port,
                       const std::string& what);

// What tells Home Assistant which board a port is: the one place to change when boards change.
struct BoardDescription {
    std::string name;          // "Velmora cellar pumps"
    std::string model;         // "Parallel-port relay board on LPT 1 (0x378)", "USB HID relay board, 4 relays"
    std::string manufacturer;  // "Velmora"
    std::string serial;        // a HID board's serial where the configuration names it, else ""
};
BoardDescription describeBoard(const Config& config, const PortConfig& port);

// A port's components by their key in the device config: "relay<n>", "pulse<n>", "input<k>", "error".
std::set<std::string> haComponents(const PortConfig& port);
// The retained device config; `removed` components are sent as removals (their platform alone).
std::string haDeviceConfig(const Config& config, const PortConfig& port, const std::string& deviceId,
                           const std::set<std::string>& removed = {});
std::string haDeviceTopic(const Config& config, const std::string& deviceId);
// The base topic ("velmora/cellar") of the node whose device config `payload` is, or "".
std::string haConfigBase(const std::string& payload);

// 1.0.0's retained config topics of a port's switches: eight, whatever its channels now.
std::vector<std::string> haLegacyTopics(const Config& config, const PortConfig& port);

// What a node last told Home Assistant, retained under <base>/status/discovery.
struct DiscoveryRecord {
    std::string machine;  // which machine wrote it; empty in records from before machines were named
    std::map<std::string, std::set<std::string>> devices;  // device id -> component keys
    bool operator==(const DiscoveryRecord&) const = default;
};
std::optional<DiscoveryRecord> parseDiscoveryRecord(const std::string& payload);
std::string discoveryRecordPayload(const DiscoveryRecord& record);

// What the broker kept under a node's own topics when it connected.
struct DiscoverySeen {
    std::optional<DiscoveryRecord> record;
    // Another daemon's marker under this node_id (another machine, or another process live).
    bool namesake = false;
    // 1.0.0's config topics that hold something -> what.
    std::map<std::string, std::string> legacy;
    // Plain device config topics another node may share -> base topic of the node whose config is there.
    std::map<std::string, std::string> holders;
};

// One retained message to publish, in order.
struct Publication {
    std::string topic;
    std::string payload;
    int qos = 0;
};

struct DiscoveryPlan {
    std::map<std::string, std::string> deviceIds;  // port name -> device id
    std::vector<Publication> publications;
    std::vector<std::string> log;  // lines for the daemon's log
    DiscoveryRecord record;        // what the node now publishes, in `publications` when it changed
};

// The topics to read before planning: first the record, shared plain ids and Home Assistant's
// status; then, once the record is known, 1.0.0's configs of ports it does not hold and the
// shared plain ids it holds that are no longer configured.
std::vector<std::string> haFirstTopics(const Config& config);
std::vector<std::string> haSecondTopics(const Config& config, const std::string& machine, const DiscoverySeen& seen);

// The log's line when a port gives its plain id up to the node at `holder` (its base topic).
std::string haGivingWay(const std::string& holder, const std::string& plain, const std::string& port,
                        const std::string& escaped);

// Which id each port takes: the escaped one where the node's own record holds it or a node with
// a shorter node_id holds the plain one, else 1.0.0's.
std::map<std::string, std::string> haDeviceIds(const Config& config, const std::string& machine,
                                               const DiscoverySeen& seen);

// Everything a node publishes once it has read what the broker kept: 1.0.0's configs of
// configured channels moved as Home Assistant documents (migrate_discovery, the device config
// with the same unique_ids, the old config cleared), those of channels beyond a port's channels
// removed; components and devices its own record holds but the configuration no longer has
// removed first; the record. With a namesake, or another machine's record, nothing is removed.
DiscoveryPlan planDiscovery(const Config& config, const std::string& machine, const DiscoverySeen& seen);

}  // namespace velmora::daemon
