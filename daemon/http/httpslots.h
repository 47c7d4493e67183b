#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace velmora::daemon {

// Where a connection comes from, as the slots and the token's limit count it.
struct Peer {
    using Key = std::array<std::uint8_t, 16>;
    Key address{};     // IPv4 as IPv4-mapped IPv6, so that a dual-stack socket sees one host once
    Key group{};       // what one party on a network most likely holds: its IPv4 /24 or IPv6 /64
    std::string text;  // "192.0.2.7", "2001:db8::7"

    static Peer of(const boost::asio::ip::address& address);
    bool v4() const;
    // "192.0.2.0/24", "2001:db8:1:2::/64"
    std::string groupText() const;
};

// A connection the slots may close to make room for another.
class Evictable {
public:
    virtual ~Evictable() = default;
    // Closes the socket; the connection's handlers then end it, and it does nothing more.
    virtual void evict() = 0;
};

// Who may hold the server's connections: every rule of admission and eviction, in one place.
//
// A connection is untrusted from accept (a TLS handshake included) until it shows the token, or,
// where no token is wanted, until it has sent a whole request. Untrusted connections hold at most
// MaxUntrusted slots and MaxPerAddress from one address, and any of them can be closed to make
// room: from the group of addresses (IPv4 /24, IPv6 /64) that weighs most, then its address that
// weighs most, the oldest connection first. A group's or an address's weight is the untrusted slots
// it holds plus its recent strikes (its untrusted connections closed to make room or for saying
// nothing in time, its wrong tokens), so a flood from many addresses spends its own slots while a
// quiet client's connection waits its 20 ms; addresses that showed the token in the last hour go
// last. A newcomer
// is always admitted while an untrusted connection can be closed; else an idle keep-alive
// connection gives way (the longest idle first), and where no token is wanted a WebSocket does
// (the oldest first). It is refused only when every slot is busy with a request or, with a token,
// held by a token holder.
class SlotTable {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int MaxConnections = 64;
    static constexpr int MaxUntrusted = 32;
    static constexpr int MaxPerAddress = 16;
    // Evicted connections close as their handlers run; until then this many sockets may be open.
    static constexpr int MaxSockets = MaxConnections + MaxUntrusted;
    static constexpr auto StrikeHalfLife = std::chrono::seconds(10);
    static constexpr auto KnownFor = std::chrono::hours(1);
    static constexpr std::size_t MaxRemembered = 4096;  // addresses and groups with strikes
    static constexpr std::size_t MaxKnown = 256;        // addresses that showed the token

    explicit SlotTable(bool tokenWanted) : m_tokenWanted(tokenWanted) {}

    // A new connection from `peer`: closes what must make room for it. False when it must be
    // closed itself (then it holds no slot).
    bool admit(Evictable* connection, const Peer& peer, Clock::time_point now);
    // Has shown the token (without one: sent a whole request). False when it was evicted
    // meanwhile: then it must not act on what it read.
    bool trust(Evictable* connection, Clock::time_point now);
    // A whole request read, now being answered.
    void busy(Evictable* connection);
    // Answered, waiting for the next request on the same connection.
    void idle(Evictable* connection);
    // A WebSocket that receives the events.
    void watching(Evictable* connection);
    // The slot passes to what the connection became (an HTTP connection upgraded to a WebSocket).
    void handOver(Evictable* from, Evictable* to);
    // A sign of an attack from `peer`: a connection that sent no request in time, a wrong token.
    void strike(const Peer& peer, Clock::time_point now);
    void leave(Evictable* connection);

    bool evicted(const Evictable* connection) const;
    bool trusted(const Evictable* connection) const;
    int live() const;  // connections holding a slot

private:
    enum class Activity { Opening, Busy, Idle, Watching };
    struct Slot {
        Peer peer;
        bool trusted = false;
        bool evicted = false;
        Activity activity = Activity::Opening;
        std::uint64_t order = 0;      // admission
        std::uint64_t idleOrder = 0;  // since when idle
    };
    // A count that halves every StrikeHalfLife.
    struct Decaying {
        double value = 0;
        Clock::time_point at;
        double now(Clock::time_point time) const;
    };

    Evictable* heaviestUntrusted(Clock::time_point now, const Evictable* except) const;
    Evictable* oldest(Activity activity) const;
    // Closes `victim`; false when that was `newcomer`, who then holds no slot.
    bool evict(Evictable* victim, const Evictable* newcomer, Clock::time_point now);
    int strikes(const std::map<Peer::Key, Decaying>& table, const Peer::Key& key, Clock::time_point now) const;
    bool known(const Peer& peer, Clock::time_point now) const;

    bool m_tokenWanted;
    std::map<Evictable*, Slot> m_slots;
    std::uint64_t m_order = 0;
    std::map<Peer::Key, Decaying> m_addressStrikes, m_groupStrikes;
    std::map<Peer::Key, Clock::time_point> m_known;
};

}  // namespace velmora::daemon
