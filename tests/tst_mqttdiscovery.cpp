// Home Assistant's discovery as velmorad plans it, without a broker: ids, device configs, the
// move from 1.0.0's exact retained configs, and what a node may remove.
#include "config/config.h"
#include "mqtt/mqttdiscovery.h"

#include <QtTest>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <map>
#include <set>

using namespace velmora::daemon;

namespace {

Config configOf(const std::string& text)
{
    return parseConfig(text, "test.toml", "host");
}

// 1.0.0's retained configs as that release published them: topic -> payload.
std::map<std::string, std::string> legacyFixture()
{
    QFile file(QStringLiteral(VELMORA_DISCOVERY_FIXTURE));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", VELMORA_DISCOVERY_FIXTURE);
    std::map<std::string, std::string> configs;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const int tab = line.indexOf('\t');
        configs[line.left(tab).toStdString()] = line.mid(tab + 1).toStdString();
    }
    return configs;
}

QJsonObject json(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// The publications to one topic, in order.
std::vector<std::string> to(const DiscoveryPlan& plan, const std::string& topic)
{
    std::vector<std::string> payloads;
    for (const Publication& p : plan.publications)
        if (p.topic == topic)
            payloads.push_back(p.payload);
    return payloads;
}

int indexOf(const DiscoveryPlan& plan, const std::string& topic, const std::string& payload)
{
    for (std::size_t i = 0; i < plan.publications.size(); ++i)
        if (plan.publications[i].topic == topic && plan.publications[i].payload == payload)
            return static_cast<int>(i);
    return -1;
}

}  // namespace

class TestMqttDiscovery : public QObject {
    Q_OBJECT

private slots:
    void ids_data();
    void ids();
    void idsNeverMeet();
    void deviceConfig();
    void upgradeFrom100_data();
    void upgradeFrom100();
    void aMoveCutShortIsFinished();
    void whatANodeRemoves_data();
    void whatANodeRemoves();
    void sharedPlainIds_data();
    void sharedPlainIds();
    void gpioBoardModel();
    void i2cBoardModel();
    void modbusBoardModel();
};

void TestMqttDiscovery::ids_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("device");  // the plain id, as 1.0.0 made it
    QTest::addColumn<QString>("entity");  // relay 1's default_entity_id
    QTest::addColumn<bool>("shared");

    QTest::newRow("lower-case names") << "cellar" << "pumps" << "velmora_cellar_pumps" << "switch.velmora_cellar_pumps_1"
                                      << false;
    QTest::newRow("'_' in the port") << "old" << "pump_room" << "velmora_old_pump_room"
                                     << "switch.velmorax_old_pumpxuroom_1" << true;
    QTest::newRow("'_' in the node") << "north_wing" << "lpt1" << "velmora_north_wing_lpt1"
                                     << "switch.velmorax_northxuwing_lpt1_1" << true;
    // These two asked Home Assistant for switch.velmora_a_b_c_1 both.
    QTest::newRow("'-' in the node") << "a-b" << "c" << "velmora_a-b_c" << "switch.velmorax_axdb_c_1" << false;
    QTest::newRow("'-' in the port") << "a" << "b-c" << "velmora_a_b-c" << "switch.velmorax_a_bxdc_1" << false;
    QTest::newRow("upper case and x") << "Cellar" << "x1" << "velmora_Cellar_x1" << "switch.velmorax_xccellar_xx1_1"
                                      << false;
}

void TestMqttDiscovery::ids()
{
    QFETCH(QString, node);
    QFETCH(QString, port);
    QFETCH(QString, device);
    QFETCH(QString, entity);
    QFETCH(bool, shared);
    QCOMPARE(QString::fromStdString(haPlainDeviceId(node.toStdString(), port.toStdString())), device);
    QCOMPARE(QString::fromStdString(haEntityId("switch", node.toStdString(), port.toStdString(), "1")), entity);
    QCOMPARE(haPlainIdShared(node.toStdString(), port.toStdString()), shared);
}

// Every (node, port) of short names over the letters that matter: the entity ids asked for never
// meet and are ids Home Assistant keeps as they are; escaped device ids never meet each other nor
// a plain one; plain ids meet only where both are shared, and then one of the two gives way.
void TestMqttDiscovery::idsNeverMeet()
{
    std::vector<std::string> names;
    const std::string letters = "ax_-A";
    for (const char a : letters) {
        names.emplace_back(1, a);
        for (const char b : letters) {
            names.push_back(std::string{a, b});
            for (const char c : letters)
                names.push_back(std::string{a, b, c});
        }
    }
    const QRegularExpression kept(QStringLiteral("^switch\\.[a-z0-9]+(_[a-z0-9]+)*$"));
    std::map<std::string, std::pair<std::string, std::string>> entities, plain;
    std::set<std::string> escaped;
    int meetings = 0;
    for (const std::string& node : names)
        for (const std::string& port : names) {
            const std::string entity = haEntityId("switch", node, port, "1");
            QVERIFY2(kept.match(QString::fromStdString(entity)).hasMatch(), entity.c_str());
            const auto [at, fresh] = entities.insert({entity, {node, port}});
            QVERIFY2(fresh, (entity + " for " + node + "/" + port + " and " + at->second.first + "/" + at->second.second).c_str());
            QVERIFY(escaped.insert(haEscapedDeviceId(node, port)).second);
            const auto [was, first] = plain.insert({haPlainDeviceId(node, port), {node, port}});
            if (!first) {
                ++meetings;
                const auto& [otherNode, otherPort] = was->second;
                QVERIFY(haPlainIdShared(node, port) && haPlainIdShared(otherNode, otherPort));
                QVERIFY(haGivesWay(node, otherNode) != haGivesWay(otherNode, node));
            }
        }
    for (const auto& [id, owner] : plain)
        QVERIFY(!escaped.count(id));
    QVERIFY(meetings > 0);  // the case is there to find
}

void TestMqttDiscovery::deviceConfig()
{
    const Config config = configOf("node_id = \"cellar\"\n[port.pumps]\nport = \"lpt1\"\nchannels = 2\n"
                                   "names = [\"Pump\"]\npulse_ms = [0, 500]\ninputs = [\"Door\"]\n");
    const PortConfig& port = config.ports.front();
    const QJsonObject device = json(haDeviceConfig(config, port, "velmora_cellar_pumps", {"relay3"}));
    // Commands at QoS 1: the device's qos, and each component's for Home Assistant before 2026.6,
    // which did not hand the device's on.
    QCOMPARE(device["qos"].toInt(), 1);
    QCOMPARE(device["device"]["identifiers"].toArray().first().toString(), QStringLiteral("velmora_cellar_pumps"));
    QCOMPARE(device["device"]["model"].toString(), QStringLiteral("Parallel-port relay board on LPT 1 (0x378)"));
    const QJsonObject parts = device["components"].toObject();
    QCOMPARE(parts.keys(), QStringList({"error", "input1", "pulse2", "relay1", "relay2", "relay3"}));
    QCOMPARE(parts["relay1"]["unique_id"].toString(), QStringLiteral("velmora_cellar_pumps_1"));
    QCOMPARE(parts["relay1"]["command_topic"].toString(), QStringLiteral("velmora/cellar/pumps/relay/1/set"));
    QCOMPARE(parts["pulse2"]["default_entity_id"].toString(), QStringLiteral("button.velmora_cellar_pumps_2_pulse"));
    QCOMPARE(parts["input1"]["default_entity_id"].toString(), QStringLiteral("binary_sensor.velmora_cellar_pumps_input1"));
    for (const char* key : {"relay1", "relay2", "pulse2", "input1", "error"})
        QVERIFY2(parts[key]["qos"] == QJsonValue(1), key);
    QCOMPARE(parts["relay3"].toObject(), QJsonObject({{"platform", "switch"}}));  // a removal
    QCOMPARE(QString::fromStdString(haConfigBase(haDeviceConfig(config, port, "x"))), QStringLiteral("velmora/cellar"));
}

void TestMqttDiscovery::upgradeFrom100_data()
{
    QTest::addColumn<QString>("toml");
    QTest::addColumn<QString>("fixtureDevice");  // whose 1.0.0 configs the broker keeps
    QTest::addColumn<int>("moved");
    QTest::addColumn<int>("removed");

    QTest::newRow("pump_room, 4 channels") << "node_id = \"old\"\n[port.pump_room]\nport = \"lpt1\"\nchannels = 4\n"
                                           << "velmora_old_pump_room" << 4 << 4;
    QTest::newRow("north_wing, 8 channels") << "node_id = \"north_wing\"\n[port.lpt1]\nport = \"lpt1\"\n"
                                            << "velmora_north_wing_lpt1" << 8 << 0;
    // old_pump/room reads the same topics as old/pump_room: those are another node's.
    QTest::newRow("a name that joins alike") << "node_id = \"old_pump\"\n[port.room]\nport = \"lpt1\"\nchannels = 4\n"
                                             << "velmora_old_pump_room" << 0 << 0;
}

void TestMqttDiscovery::upgradeFrom100()
{
    QFETCH(QString, toml);
    QFETCH(QString, fixtureDevice);
    QFETCH(int, moved);
    QFETCH(int, removed);
    const Config config = configOf(toml.toStdString());
    const PortConfig& port = config.ports.front();
    DiscoverySeen seen;
    for (const auto& [topic, payload] : legacyFixture())
        if (topic.find(fixtureDevice.toStdString() + "_") != std::string::npos)
            seen.legacy[topic] = payload;
    QCOMPARE(seen.legacy.size(), std::size_t(8));
    // The first connection after the upgrade: no record yet, so the 1.0.0 configs are looked for.
    const std::vector<std::string> second = haSecondTopics(config, "machine", seen);
    for (const auto& [topic, payload] : seen.legacy)
        QVERIFY(std::find(second.begin(), second.end(), topic) != second.end());

    const DiscoveryPlan plan = planDiscovery(config, "machine", seen);
    const std::string device = plan.deviceIds.at(port.name);
    QCOMPARE(QString::fromStdString(device), fixtureDevice);  // the id 1.0.0 gave, '_' or not
    const std::string deviceTopic = haDeviceTopic(config, device);
    const int described = indexOf(plan, deviceTopic, haDeviceConfig(config, port, device));
    QVERIFY(described >= 0);
    const QJsonObject parts = json(plan.publications[static_cast<std::size_t>(described)].payload)["components"].toObject();
    int sawMoved = 0, sawRemoved = 0;
    for (const auto& [topic, payload] : seen.legacy) {
        const QJsonObject old = json(payload);
        const int channel = old["command_topic"].toString().section('/', -2, -2).toInt();
        const int migrate = indexOf(plan, topic, R"({"migrate_discovery":true})");
        const std::vector<std::string> sent = to(plan, topic);
        if (migrate >= 0) {
            // As Home Assistant documents the move: migrate_discovery, then the device config with
            // the very unique_id, then the old config cleared.
            ++sawMoved;
            QVERIFY(channel <= port.channels);
            QCOMPARE(parts[QStringLiteral("relay%1").arg(channel)]["unique_id"], old["unique_id"]);
            QCOMPARE(json(plan.publications[static_cast<std::size_t>(described)].payload)["device"].toObject()["identifiers"],
                     old["device"].toObject()["identifiers"]);
            QVERIFY(migrate < described);
            QVERIFY(indexOf(plan, topic, "") > described);
            QCOMPARE(sent.size(), std::size_t(2));
        } else if (!sent.empty()) {
            ++sawRemoved;  // a channel the port no longer has: removed, not moved
            QVERIFY(channel > port.channels);
            QCOMPARE(sent, std::vector<std::string>{""});
        }
    }
    QCOMPARE(sawMoved, moved);
    QCOMPARE(sawRemoved, removed);
    const QString log = QString::fromStdString(plan.log.empty() ? std::string() : plan.log.back());
    if (moved + removed > 0)
        QVERIFY2(log.contains(QStringLiteral("moved %1 Home Assistant entities").arg(moved))
                     && log.contains(QStringLiteral("removed %1 of channels beyond").arg(removed)),
                 qPrintable(log));
    else
        QVERIFY(plan.log.empty());
    // The record now holds the device: the next connection looks for 1.0.0's configs no more.
    seen.record = plan.record;
    seen.legacy.clear();
    QVERIFY(haSecondTopics(config, "machine", seen).empty());
}

// A daemon stopped between migrate_discovery and clearing the old config: the next start clears it.
void TestMqttDiscovery::aMoveCutShortIsFinished()
{
    const Config config = configOf("node_id = \"old\"\n[port.pump_room]\nport = \"lpt1\"\nchannels = 4\n");
    DiscoverySeen seen;
    const std::string topic = haLegacyTopics(config, config.ports.front()).front();
    seen.legacy[topic] = R"({"migrate_discovery":true})";
    const DiscoveryPlan plan = planDiscovery(config, "m1", seen);
    QCOMPARE(to(plan, topic), std::vector<std::string>{""});
    QVERIFY(indexOf(plan, topic, "") > indexOf(plan, haDeviceTopic(config, "velmora_old_pump_room"),
                                                haDeviceConfig(config, config.ports.front(), "velmora_old_pump_room")));
}

void TestMqttDiscovery::whatANodeRemoves_data()
{
    QTest::addColumn<QString>("recordMachine");
    QTest::addColumn<bool>("namesake");
    QTest::addColumn<bool>("removes");

    QTest::newRow("its own record") << "m1" << false << true;
    QTest::newRow("a record from before machines were named") << "" << false << true;
    QTest::newRow("another machine's record") << "m2" << false << false;
    QTest::newRow("its own record, another machine's marker") << "m1" << true << false;
}

// A port and a pulse button that went: removed only when this machine wrote the record and no
// other daemon is seen under the node_id.
void TestMqttDiscovery::whatANodeRemoves()
{
    QFETCH(QString, recordMachine);
    QFETCH(bool, namesake);
    QFETCH(bool, removes);
    const Config config = configOf("node_id = \"test\"\n[port.lpt1]\nport = \"lpt1\"\n");
    DiscoverySeen seen;
    seen.namesake = namesake;
    seen.record = DiscoveryRecord{recordMachine.toStdString(),
                                  {{"velmora_test_lpt1", {"error", "pulse1", "relay1"}}, {"velmora_test_lpt2", {"error"}}}};
    const DiscoveryPlan plan = planDiscovery(config, "m1", seen);
    const std::vector<std::string> gone = to(plan, haDeviceTopic(config, "velmora_test_lpt2"));
    const std::vector<std::string> lpt1 = to(plan, haDeviceTopic(config, "velmora_test_lpt1"));
    QVERIFY(!lpt1.empty());
    QCOMPARE(gone == std::vector<std::string>{""}, removes);
    QCOMPARE(gone.empty(), !removes);
    QCOMPARE(json(lpt1.front())["components"].toObject()["pulse1"].toObject() == QJsonObject({{"platform", "button"}}),
             removes);
    QVERIFY(!json(lpt1.back())["components"].toObject().contains("pulse1"));
    // The record names this machine, whoever wrote the last one.
    QCOMPARE(QString::fromStdString(parseDiscoveryRecord(to(plan, "velmora/test/status/discovery").back())->machine),
             QStringLiteral("m1"));
}

void TestMqttDiscovery::sharedPlainIds_data()
{
    QTest::addColumn<QString>("toml");
    QTest::addColumn<QString>("holder");  // base topic of the node whose config holds the plain id
    QTest::addColumn<QString>("recorded");  // the id this node's record holds
    QTest::addColumn<QString>("id");

    const QString ab = "node_id = \"a_b\"\n[port.c]\nport = \"lpt1\"\n";
    const QString a = "node_id = \"a\"\n[port.b_c]\nport = \"lpt1\"\n";
    QTest::newRow("free") << ab << "" << "" << "velmora_a_b_c";
    QTest::newRow("its own config there") << ab << "velmora/a_b" << "velmora_a_b_c" << "velmora_a_b_c";
    QTest::newRow("the shorter node_id holds it") << ab << "velmora/a" << "" << "velmorax_a-ub_c";
    QTest::newRow("moved now, its record held the plain id") << ab << "velmora/a" << "velmora_a_b_c" << "velmorax_a-ub_c";
    QTest::newRow("the longer node_id holds it") << a << "velmora/a_b" << "" << "velmora_a_b_c";
    QTest::newRow("moved before, and the other node gone") << ab << "" << "velmorax_a-ub_c" << "velmorax_a-ub_c";
}

void TestMqttDiscovery::sharedPlainIds()
{
    QFETCH(QString, toml);
    QFETCH(QString, holder);
    QFETCH(QString, recorded);
    QFETCH(QString, id);
    const Config config = configOf(toml.toStdString());
    const std::string plainTopic = haDeviceTopic(config, "velmora_a_b_c");
    QCOMPARE(haFirstTopics(config), std::vector<std::string>({config.base() + "/status/discovery", plainTopic}));
    DiscoverySeen seen;
    if (!holder.isEmpty())
        seen.holders[plainTopic] = holder.toStdString();
    if (!recorded.isEmpty())
        seen.record = DiscoveryRecord{"m1", {{recorded.toStdString(), haComponents(config.ports.front())}}};
    const DiscoveryPlan plan = planDiscovery(config, "m1", seen);
    QCOMPARE(QString::fromStdString(plan.deviceIds.at(config.ports.front().name)), id);
    // Giving way never clears what the other node holds.
    for (const Publication& p : plan.publications)
        QVERIFY(!(p.topic == plainTopic && p.payload.empty()));
}

// Home Assistant's device names a GPIO board's kind, chip and lines.
void TestMqttDiscovery::gpioBoardModel()
{
    Config config;
    config.nodeId = "pi";
    PortConfig port = PortConfig::of("hat", "gpio:pinctrl-bcm2835:GPIO26,GPIO20:active-low");
    port.channels = 2;
    const BoardDescription board = describeBoard(config, port);
    QCOMPARE(QString::fromStdString(board.model),
             QStringLiteral("GPIO relay board on pinctrl-bcm2835 lines GPIO26,GPIO20 (active-low), 2 relays"));
    QCOMPARE(QString::fromStdString(board.serial), QString());
}

// An I2C board's device names its chip, address and bus; its relay count is the file's channels,
// which also reach the board.
void TestMqttDiscovery::i2cBoardModel()
{
    const Config config = configOf("node_id = \"pi\"\n[port.hat]\nport = \"i2c:/dev/i2c-1:32:mcp23008:active-low\"\n"
                                   "channels = 4\n");
    const PortConfig& port = config.ports.front();
    QCOMPARE(port.board.channels, 4);
    QCOMPARE(QString::fromStdString(boardNameText(port.board)), "i2c:1:0x20:mcp23008:active-low");
    const BoardDescription board = describeBoard(config, port);
    QCOMPARE(QString::fromStdString(board.model), QStringLiteral("I2C relay board, MCP23008 at 0x20 on i2c-1 (active-low), 4 relays"));
}

// A Modbus board's device names its line or address and first coil; its serial is its unit, which
// tells two boards of one model on one bus apart.
void TestMqttDiscovery::modbusBoardModel()
{
    Config config;
    config.nodeId = "pi";
    PortConfig rtu = PortConfig::of("pumps", "modbus:/dev/ttyUSB0@19200,8E1:3:8");
    rtu.channels = 4;
    BoardDescription board = describeBoard(config, rtu);
    QCOMPARE(QString::fromStdString(board.model),
             QStringLiteral("Modbus RTU relay board on /dev/ttyUSB0 (19200 8E1), coils from 8, 4 relays"));
    QCOMPARE(QString::fromStdString(board.serial), QStringLiteral("unit 3"));
    board = describeBoard(config, PortConfig::of("gate", "modbus-tcp:[2001:db8::7]:1"));
    QCOMPARE(QString::fromStdString(board.model),
             QStringLiteral("Modbus TCP relay board at [2001:db8::7]:502, coils from 0, 8 relays"));
    QCOMPARE(QString::fromStdString(board.serial), QStringLiteral("unit 1"));
}

QTEST_APPLESS_MAIN(TestMqttDiscovery)
#include "tst_mqttdiscovery.moc"
