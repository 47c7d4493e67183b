// velmorad's HTTP guards without a network: the slots' choice of whom to close under attack, and
// the token's checks, limit and log, on a clock the test moves.
#include "http/httpslots.h"
#include "http/localpeer.h"
#include "http/httptoken.h"

#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

using namespace velmora::daemon;
using Clock = SlotTable::Clock;
using Verdict = TokenGate::Verdict;

namespace {

Peer peer(const std::string& address) { return Peer::of(boost::asio::ip::make_address(address)); }

// Connections by name on one slot table; what the table closes leaves at once, as the handlers
// of a closed socket end its session on the next turn of the loop.
struct Scene {
    struct Connection : Evictable {
        bool closed = false;
        void evict() override { closed = true; }
    };
    explicit Scene(bool tokenWanted) : table(tokenWanted) {}

    bool open(const std::string& name, const std::string& address)
    {
        auto& c = connections[name];
        c = std::make_unique<Connection>();
        now += std::chrono::milliseconds(1);
        const bool admitted = table.admit(c.get(), peer(address), now);
        if (!admitted)
            refused.push_back(name);
        settle();
        return admitted;
    }
    void settle()
    {
        for (auto& [name, c] : connections)
            if (c && c->closed) {
                table.leave(c.get());
                closedNames.push_back(name);
                c.reset();
            }
    }
    Connection* operator[](const std::string& name) { return connections.at(name).get(); }
    bool alive(const std::string& name) const
    {
        const auto it = connections.find(name);
        return it != connections.end() && it->second && !table.evicted(it->second.get());
    }
    void trust(const std::string& name) { QVERIFY(table.trust((*this)[name], now)); }
    // A connection the test keeps open whatever the table does with it.
    Connection* stays()
    {
        kept.push_back(std::make_unique<Connection>());
        return kept.back().get();
    }

    SlotTable table;
    Clock::time_point now = Clock::now();
    std::map<std::string, std::unique_ptr<Connection>> connections;
    std::vector<std::string> closedNames, refused;
    std::vector<std::unique_ptr<Connection>> kept;
};

using Play = std::function<void(Scene&)>;

}  // namespace

Q_DECLARE_METATYPE(Play)

class TestHttpGuard : public QObject {
    Q_OBJECT

private slots:
    void eviction_data();
    void eviction();
    void peers();
    void verdicts_data();
    void verdicts();
    void wrongTokensAreLimitedAndToldOnceAMinute();
    void aFreshAddressPastTheTableIsAnswered401();
    void subprotocols();
    void weakness_data();
    void weakness();
    void randomTokensPass();
};

void TestHttpGuard::eviction_data()
{
    QTest::addColumn<bool>("tokenWanted");
    QTest::addColumn<Play>("play");

    // The late client: it connects, the flood goes on, and only then does it speak.
    auto flood = [](Scene& s, int rounds, auto address) {
        for (int i = 0; i < rounds; ++i)
            s.open("flood" + std::to_string(i), address(i % 40));
    };
    QTest::newRow("a flood from 40 addresses of the client's /24 never closes a quiet client") << true << Play([=](Scene& s) {
        flood(s, 200, [](int n) { return "10.0.0." + std::to_string(n + 1); });
        QVERIFY(s.open("client", "10.0.0.200"));
        flood(s, 2000, [](int n) { return "10.0.0." + std::to_string(n + 1); });
        QVERIFY(s.alive("client"));
        s.trust("client");
    });
    QTest::newRow("the same flood from 40 /24s") << true << Play([=](Scene& s) {
        flood(s, 200, [](int n) { return "10." + std::to_string(n + 1) + ".0.1"; });
        QVERIFY(s.open("client", "10.99.0.1"));
        flood(s, 2000, [](int n) { return "10." + std::to_string(n + 1) + ".0.1"; });
        QVERIFY(s.alive("client"));
    });
    QTest::newRow("a flood whose connections each ask for the page first is one still") << true << Play([](Scene& s) {
        auto talk = [&](int rounds) {
            for (int i = 0; i < rounds; ++i) {
                const std::string name = "flood" + std::to_string(i);
                if (s.open(name, "10.0.0." + std::to_string(i % 40 + 1)) && s.alive(name)) {
                    s.table.busy(s[name]);  // GET / without the token, answered
                    s.table.idle(s[name]);
                }
            }
        };
        talk(200);
        QVERIFY(s.open("client", "10.0.0.200"));
        talk(2000);
        QVERIFY(s.alive("client"));
    });
    QTest::newRow("silent connections from 32 addresses give way, the oldest first, not the newcomer") << true << Play([](Scene& s) {
        for (int n = 0; n < 32; ++n)
            QVERIFY(s.open("silent" + std::to_string(n), "10." + std::to_string(n) + ".0.1"));
        QVERIFY(s.open("client", "10.200.0.1"));
        QVERIFY(s.open("another", "10.201.0.1"));
        QCOMPARE(s.closedNames, (std::vector<std::string>{"silent0", "silent1"}));
        QVERIFY(s.alive("client"));
    });
    QTest::newRow("one address holds at most 16, its own oldest going") << true << Play([](Scene& s) {
        QVERIFY(s.open("other", "10.0.0.9"));
        for (int n = 0; n < 17; ++n)
            QVERIFY(s.open("a" + std::to_string(n), "10.0.0.1"));
        QCOMPARE(s.closedNames, std::vector<std::string>{"a0"});
    });
    QTest::newRow("a /24 holding many goes before an address holding fewer") << true << Play([](Scene& s) {
        for (int n = 0; n < 20; ++n)
            QVERIFY(s.open("net" + std::to_string(n), "10.1.0." + std::to_string(n + 1)));
        for (int n = 0; n < 12; ++n)
            QVERIFY(s.open("host" + std::to_string(n), "10.2.0.5"));
        QVERIFY(s.open("client", "10.3.0.1"));
        QCOMPARE(s.closedNames, std::vector<std::string>{"net0"});
    });
    QTest::newRow("an address that showed the token goes last, though oldest") << true << Play([](Scene& s) {
        QVERIFY(s.open("earlier", "10.0.0.7"));
        s.trust("earlier");
        QVERIFY(s.open("known", "10.0.0.7"));  // a second connection, not shown the token yet
        for (int n = 0; n < 40; ++n)
            QVERIFY(s.open("silent" + std::to_string(n), "10.0." + std::to_string(n + 1) + ".1"));
        QVERIFY(s.alive("known"));
        QCOMPARE(s.closedNames.front(), std::string("silent0"));
    });
    QTest::newRow("without a token, idle keep-alive give way, the longest idle first, never a busy one") << false << Play([](Scene& s) {
        for (int n = 0; n < 64; ++n) {
            QVERIFY(s.open("kept" + std::to_string(n), "127.0.0.1"));
            s.trust("kept" + std::to_string(n));
            s.table.busy(s["kept" + std::to_string(n)]);
        }
        // kept0 waits for a port; the others are answered, kept5 first.
        s.table.idle(s["kept5"]);
        for (int n = 1; n < 64; ++n)
            if (n != 5)
                s.table.idle(s["kept" + std::to_string(n)]);
        QVERIFY(s.open("new1", "127.0.0.1"));
        QVERIFY(s.open("new2", "127.0.0.1"));
        QCOMPARE(s.closedNames, (std::vector<std::string>{"kept5", "new1"}));  // new1 was untrusted
        QVERIFY(s.alive("kept0"));
    });
    QTest::newRow("without a token, WebSockets give way when nothing else can") << false << Play([](Scene& s) {
        for (int n = 0; n < 64; ++n) {
            QVERIFY(s.open("page" + std::to_string(n), "127.0.0.1"));
            s.trust("page" + std::to_string(n));
            s.table.watching(s["page" + std::to_string(n)]);
        }
        QVERIFY(s.open("new", "127.0.0.1"));
        QCOMPARE(s.closedNames, std::vector<std::string>{"page0"});
    });
    QTest::newRow("with a token, token holders busy or watching are never closed: the newcomer is refused") << true << Play([](Scene& s) {
        for (int n = 0; n < 64; ++n) {
            const std::string name = "holder" + std::to_string(n);
            QVERIFY(s.open(name, "10.0.0." + std::to_string(n + 1)));
            s.trust(name);
            n % 2 ? s.table.watching(s[name]) : s.table.busy(s[name]);
        }
        QVERIFY(!s.open("new", "10.0.1.1"));
        QVERIFY(s.closedNames.empty());
        s.table.idle(s["holder10"]);  // answered: now it gives way
        QVERIFY(s.open("newer", "10.0.1.1"));
        QCOMPARE(s.closedNames, std::vector<std::string>{"holder10"});
    });
    QTest::newRow("an evicted connection is never trusted afterwards") << true << Play([](Scene& s) {
        Scene::Connection late;
        QVERIFY(s.table.admit(&late, peer("10.0.0.1"), s.now));
        for (int n = 0; n < 16; ++n)
            s.table.admit(s.stays(), peer("10.0.0.1"), s.now);  // never leave: still open
        QVERIFY(late.closed);
        QVERIFY(!s.table.trust(&late, s.now));  // its token came just before it was closed
        QVERIFY(!s.table.trusted(&late));
    });
    QTest::newRow("sockets that were closed but not yet gone count, up to 96") << true << Play([](Scene& s) {
        int admitted = 0;
        for (int n = 0; n < 200; ++n)
            admitted += s.table.admit(s.stays(), peer("10.0." + std::to_string(n) + ".1"), s.now);
        QCOMPARE(admitted, SlotTable::MaxSockets);
        QCOMPARE(s.table.live(), SlotTable::MaxUntrusted);
    });
}

void TestHttpGuard::eviction()
{
    QFETCH(bool, tokenWanted);
    QFETCH(Play, play);
    Scene scene(tokenWanted);
    play(scene);
}

void TestHttpGuard::peers()
{
    // One host on a dual-stack socket is one address; groups are the /24 and the /64.
    QCOMPARE(peer("::ffff:192.0.2.7").address, peer("192.0.2.7").address);
    QCOMPARE(peer("::ffff:192.0.2.7").text, "192.0.2.7");
    QCOMPARE(peer("192.0.2.7").group, peer("192.0.2.250").group);
    QVERIFY(peer("192.0.2.7").group != peer("192.0.3.7").group);
    QCOMPARE(peer("192.0.2.7").groupText(), "192.0.2.0/24");
    QCOMPARE(peer("2001:db8:1:2::1").group, peer("2001:db8:1:2:ffff::9").group);
    QVERIFY(peer("2001:db8:1:2::1").group != peer("2001:db8:1:3::1").group);
    QCOMPARE(peer("2001:db8:1:2::1").groupText(), "2001:db8:1:2::/64");
    QVERIFY(peer("192.0.2.7").v4() && !peer("2001:db8::1").v4());
    // A user on the local socket is no network address: root there is not ::1 over TCP, whose
    // strikes and shown token would otherwise count for it and the other way round.
    int pair[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const LocalPeer local = checkLocalPeer(pair[0], std::nullopt);
    ::close(pair[0]);
    ::close(pair[1]);
    QVERIFY(local.refusal.empty());
    for (const char* tcp : {"::1", "::", "127.0.0.1", "0.0.0.0"}) {
        QVERIFY2(local.peer.address != peer(tcp).address, tcp);
        QVERIFY2(local.peer.group != peer(tcp).group, tcp);
    }
}

void TestHttpGuard::verdicts_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("header");
    QTest::addColumn<int>("verdict");
    const QString token = "7f3c9a1e5b2d4c6e8a0f1b3d5c7e9a2b";
    QTest::newRow("none wanted") << QString() << "Bearer anything" << int(Verdict::Open);
    QTest::newRow("no header") << token << "" << int(Verdict::Missing);
    QTest::newRow("right") << token << "Bearer " + token << int(Verdict::Right);
    QTest::newRow("scheme in any case, spaces after it") << token << "bEARER   " + token << int(Verdict::Right);
    QTest::newRow("one more character") << token << "Bearer " + token + "0" << int(Verdict::Wrong);
    QTest::newRow("one fewer") << token << "Bearer " + token.chopped(1) << int(Verdict::Wrong);
    QTest::newRow("no scheme") << token << token << int(Verdict::Wrong);
    QTest::newRow("another scheme") << token << "Basic " + token << int(Verdict::Wrong);
    QTest::newRow("scheme alone") << token << "Bearer" << int(Verdict::Wrong);
}

void TestHttpGuard::verdicts()
{
    QFETCH(QString, token);
    QFETCH(QString, header);
    QFETCH(int, verdict);
    TokenGate gate(token.toStdString(), [](const std::string&) {});
    QCOMPARE(int(gate.checkAuthorization(header.toStdString(), peer("192.0.2.7"), Clock::now())), verdict);
}

void TestHttpGuard::wrongTokensAreLimitedAndToldOnceAMinute()
{
    std::vector<std::string> lines;
    const std::string token = "7f3c9a1e5b2d4c6e8a0f1b3d5c7e9a2b";
    TokenGate gate(token, [&](const std::string& line) { lines.push_back(line); });
    const Peer guesser = peer("2001:db8:1:2::1"), neighbour = peer("2001:db8:1:2::99"), elsewhere = peer("2001:db8:9::1");
    auto t = Clock::now();
    for (int i = 0; i < TokenGate::WrongPerSecond; ++i)
        QCOMPARE(gate.check("wrong", guesser, t), Verdict::Wrong);
    // Past the burst: 429, for its whole /64; the right token all the same; others have their own.
    QCOMPARE(gate.check("wrong", guesser, t), Verdict::Limited);
    QCOMPARE(gate.check("wrong", neighbour, t), Verdict::Limited);
    QCOMPARE(gate.retryAfter(guesser, t), 1);
    QCOMPARE(gate.check(token, guesser, t), Verdict::Right);
    QCOMPARE(gate.check("wrong", elsewhere, t), Verdict::Wrong);
    // A tenth of a second gives one more.
    t += std::chrono::milliseconds(100);
    QCOMPARE(gate.check("wrong", guesser, t), Verdict::Wrong);
    QCOMPARE(gate.check("wrong", guesser, t), Verdict::Limited);
    for (int i = 0; i < 86; ++i)
        gate.check("wrong", guesser, t);
    // At once one line an address; the rest counted, told when the minute is over.
    QCOMPARE(lines, (std::vector<std::string>{
        "velmorad: HTTP: a wrong token from 2001:db8:1:2::/64; more from there are counted and told once a minute",
        "velmorad: HTTP: a wrong token from 2001:db8:9::/64; more from there are counted and told once a minute"}));
    QVERIFY(gate.flush(t + std::chrono::seconds(59)).has_value());
    QCOMPARE(lines.size(), std::size_t(2));
    const auto next = gate.flush(t + TokenGate::LogEvery);
    QCOMPARE(lines.size(), std::size_t(3));
    QCOMPARE(lines[2], std::string("velmorad: HTTP: 99 wrong tokens from 2001:db8:1:2::/64 in the last minute, "
                       "89 of them answered 429 (over 10 a second)"));
    // A quiet minute later nothing is left to tell or keep.
    QVERIFY(next.has_value());
    QVERIFY(!gate.flush(*next + TokenGate::LogEvery));
    QCOMPARE(lines.size(), std::size_t(3));
    for (const std::string& line : lines)
        QVERIFY(line.find("wrong\"") == std::string::npos && line.find(token) == std::string::npos);
}

// Past the addresses the gate keeps, a fresh address's first wrong token is still a 401; the
// address forgotten for it is a quiet one, never one that is being limited.
void TestHttpGuard::aFreshAddressPastTheTableIsAnswered401()
{
    std::vector<std::string> lines;
    TokenGate gate("7f3c9a1e5b2d4c6e8a0f1b3d5c7e9a2b", [&](const std::string& line) { lines.push_back(line); });
    auto t = Clock::now();
    const Peer flooder = peer("10.9.9.9");
    for (int i = 0; i <= TokenGate::WrongPerSecond; ++i)
        gate.check("wrong", flooder, t);
    for (std::size_t i = 1; i < TokenGate::MaxTracked + 100; ++i) {
        t += std::chrono::microseconds(10);
        const Peer fresh = peer("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1");
        QCOMPARE(gate.check("wrong", fresh, t), Verdict::Wrong);
    }
    QCOMPARE(gate.check("wrong", flooder, t), Verdict::Limited);
    QCOMPARE(gate.retryAfter(flooder, t), 1);
    QCOMPARE(lines.size(), TokenGate::MaxTracked + 100);  // one line an address, as before
    gate.flush(t + TokenGate::LogEvery);
    QCOMPARE(lines.back(), std::string("velmorad: HTTP: 11 wrong tokens from 10.9.9.9 in the last minute, 2 of them "
                                       "answered 429 (over 10 a second)"));
}

void TestHttpGuard::subprotocols()
{
    // What the page sends: "velmora.token." and the token in base64url, beside plain "velmora".
    QCOMPARE(TokenGate::fromSubprotocols("velmora, velmora.token.N2YzYzlhMWU1YjJkNGM2ZThhMGYxYjNkNWM3ZTlhMmI"),
             std::optional<std::string>("7f3c9a1e5b2d4c6e8a0f1b3d5c7e9a2b"));
    QCOMPARE(TokenGate::fromSubprotocols("velmora.token.YWJj-_8"), std::optional<std::string>("abc\xfb\xff"));
    QCOMPARE(TokenGate::fromSubprotocols("velmora.token.!!"), std::optional<std::string>(""));  // matches no token
    QCOMPARE(TokenGate::fromSubprotocols("velmora.token.A"), std::optional<std::string>(""));
    QVERIFY(!TokenGate::fromSubprotocols("chat, superchat"));
    QVERIFY(TokenGate::offersSubprotocol("chat,velmora"));
    QVERIFY(!TokenGate::offersSubprotocol("velmorax, velmora.token.YWJj"));
}

void TestHttpGuard::weakness_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("refused");
    QTest::newRow("openssl rand -hex 32") << "a60d6020df0645f70b207e4cf84d8fb3e9bf146b0ade463fdab418673c49b9b0" << "";
    QTest::newRow("openssl rand -hex 16: 128 bits") << "d735dc6665f64e93ad22a14231ff5ce6" << "";
    QTest::newRow("31 hex digits") << "d735dc6665f64e93ad22a14231ff5ce" << "about 124 bits";
    QTest::newRow("openssl rand -base64 24") << "IkMAQ1nai4M3OilT+yPEMQmiSP4LzerJ" << "";
    QTest::newRow("22 of base64 with digits") << "q83vEjRWeJCrze8SNFZ4kA==" << "";
    QTest::newRow("21 of base64") << "q83vEjRWeJCrze8SNFZ4k" << "about 125 bits";
    // Long enough by their length, guessed by their make-up.
    QTest::newRow("one letter again") << "zzzzzzzzzzzzzzzzzzzzzz" << "about 4 bits";
    QTest::newRow("32 zeros") << QString(32, '0') << "about 3 bits";
    QTest::newRow("a word, a sequence, a run") << "password1234567890!!" << "about 24 bits";
    QTest::newRow("a word and digits, twice") << "Password123Password123" << "about 29 bits";
    QTest::newRow("keyboard rows") << "qwertyuiopasdfghjklzxcvbnm1234567890QWERTY" << "about 35 bits";
    QTest::newRow("hex with a run") << "d735dc6665f64e93ad22a1420000000000000000" << "about 100 bits";
    QTest::newRow("hex twice over") << "d735dc6665f64e93d735dc6665f64e93" << "about 68 bits";
    QTest::newRow("lower case letters alone") << "kqmzvtrhwbxnjpldgfsycaeuoi" << "about 122 bits";
    QTest::newRow("a space") << "7f3c9a1e5b2d4c6e 8a0f1b3d5c7e9a2b7f3c" << "printable ASCII";
    QTest::newRow("beyond ASCII") << QString::fromUtf8("7f3c9a1e5b2d4c6e8a0f1b3d5c7e9a2b\xc3\xa9") << "printable ASCII";
    QTest::newRow("empty") << "" << "is empty";
}

void TestHttpGuard::weakness()
{
    QFETCH(QString, token);
    QFETCH(QString, refused);
    const QString why = QString::fromStdString(TokenGate::weakness(token.toStdString()));
    if (refused.isEmpty())
        QVERIFY2(why.isEmpty(), qPrintable(why));
    else
        QVERIFY2(why.contains(refused), qPrintable(why));
}

void TestHttpGuard::randomTokensPass()
{
    // What openssl rand makes at the least length the refusal names is never marked down for a
    // pattern that came by chance: 5,000 of each, from a fixed seed.
    std::mt19937_64 random(20261216);
    const char* const hex = "0123456789abcdef";
    const char* const base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int n = 0; n < 5000; ++n) {
        std::string hex16, base64of24;
        for (int k = 0; k < 32; ++k) {
            hex16 += hex[random() % 16];
            base64of24 += base64[random() % 64];
        }
        QVERIFY2(TokenGate::weakness(hex16).empty(), hex16.c_str());
        QVERIFY2(TokenGate::weakness(base64of24).empty(), base64of24.c_str());
    }
}

QTEST_GUILESS_MAIN(TestHttpGuard)
#include "tst_httpguard.moc"
