/*
 * Keeps one entry per open connection and decides, at each arrival, which one has to give way.
 * admit() enters the newcomer first and then checks the limits; a limit that is passed leads to a
 * victim, which evict() strikes if it was untrusted and then closes. A closed connection keeps its
 * entry, marked as evicted, until leave() is called, and counts only towards MaxSockets meanwhile.
 * Strikes fade with time and weigh in the next choice of a victim. Nothing here takes a lock, so
 * calls must not overlap.
 */
#include "http/httpslots.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::daemon {

Peer Peer::of(const boost::asio::ip::address& address)
{
    Peer peer;
    boost::asio::ip::address_v6 v6;
    if (address.is_v4()) {
        v6 = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4());
    } else {
        v6 = address.to_v6();
        // The key's bytes hold no scope, but to_string() would append it, and one address could
        // then be told under several texts.
        v6.scope_id(0);
    }
    peer.address = v6.to_bytes();
    peer.group = peer.address;
    const std::size_t kept = v6.is_v4_mapped() ? 15 : 8;  // /24 of the IPv4 address, or the /64
    std::fill(peer.group.begin() + static_cast<std::ptrdiff_t>(kept), peer.group.end(), 0);
    peer.text = v6.is_v4_mapped() ? boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string()
                                  : v6.to_string();
    return peer;
}

bool Peer::v4() const { return boost::asio::ip::address_v6(address).is_v4_mapped(); }

std::string Peer::groupText() const
{
    const boost::asio::ip::address_v6 net(group);
    if (net.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, net).to_string() + "/24";
    return net.to_string() + "/64";
}

double SlotTable::Decaying::now(Clock::time_point time) const
{
    // A value of 4 is worth 1 after 20 seconds, two half-lives. A time before `at` counts as no
    // time passed, so a value cannot grow by itself.
    const double halves = std::chrono::duration<double>(time - at) / std::chrono::duration<double>(StrikeHalfLife);
    return value * std::exp2(-std::max(0.0, halves));
}

bool SlotTable::admit(Evictable* connection, const Peer& peer, Clock::time_point now)
{
    // Evicted entries count here too, since their sockets may still be open. This refusal costs
    // the peer no strike.
    if (m_slots.size() >= static_cast<std::size_t>(MaxSockets))
        return false;
    // Entered before the counting, so the limits below are compared with '>': the 17th untrusted
    // connection of one address is the first over its share. All limits held before it came, so
    // closing one connection restores them, and each branch stops after one.
    m_slots[connection] = Slot{peer, false, false, Activity::Opening, ++m_order, 0};

    int untrusted = 0, fromAddress = 0;
    Evictable* oldestFromAddress = nullptr;
    for (auto& [other, slot] : m_slots) {
        if (slot.evicted || slot.trusted)
            continue;
        ++untrusted;
        if (slot.peer.address == peer.address) {
            ++fromAddress;
            if (!oldestFromAddress || slot.order < m_slots[oldestFromAddress].order)
                oldestFromAddress = other;
        }
    }
    // One address never holds more than its share, whatever the others do.
    if (fromAddress > MaxPerAddress)
        return evict(oldestFromAddress, connection, now);
    // The newcomer weighs in with the rest: a flooding address's newest connection may be the one.
    if (untrusted > MaxUntrusted)
        return evict(heaviestUntrusted(now, nullptr), connection, now);
    if (live() > MaxConnections) {
        // The newcomer is left out here: the untrusted ones are within their own limit, so one
        // already present gives way. When the newcomer is the only untrusted one, this finds
        // nothing and the trusted idle ones are next.
        Evictable* victim = heaviestUntrusted(now, connection);
        if (!victim)
            victim = oldest(Activity::Idle);
        if (!victim && !m_tokenWanted)
            victim = oldest(Activity::Watching);
        if (!victim) {
            m_slots.erase(connection);  // every slot busy, or held by a token holder
            return false;
        }
        return evict(victim, connection, now);
    }
    return true;
}

bool SlotTable::evict(Evictable* victim, const Evictable* newcomer, Clock::time_point now)
{
    // The strike must come before the erase, which destroys the slot that holds the peer. The
    // victim must have an entry, or at() throws.
    Slot& slot = m_slots.at(victim);
    // Whatever it sent before: a flood whose connections each send a request first is one still.
    if (!slot.trusted)
        strike(slot.peer, now);
    if (victim == newcomer) {
        // The newcomer's evict() is not called; the false returned tells the caller to drop it.
        m_slots.erase(victim);
        return false;
    }
    slot.evicted = true;
    victim->evict();
    return true;
}

Evictable* SlotTable::heaviestUntrusted(Clock::time_point now, const Evictable* except) const
{
    std::vector<std::pair<Evictable*, const Slot*>> candidates;
    bool strangers = false;
    for (const auto& [connection, slot] : m_slots)
        if (!slot.evicted && !slot.trusted && connection != except) {
            candidates.emplace_back(connection, &slot);
            strangers = strangers || !known(slot.peer, now);
        }
    // Those who showed the token before go last.
    if (strangers)
        std::erase_if(candidates, [&](const auto& c) { return known(c.second->peer, now); });
    // Must come before the weighing, which takes the greatest element of a map and needs one to
    // exist.
    if (candidates.empty())
        return nullptr;

    // The heaviest key, ties to the one holding the oldest connection.
    struct Weight {
        int weight = 0;
        std::uint64_t oldest = UINT64_MAX;
    };
    auto heaviest = [](const std::map<Peer::Key, Weight>& weights) {
        return std::max_element(weights.begin(), weights.end(), [](const auto& a, const auto& b) {
                   return a.second.weight != b.second.weight ? a.second.weight < b.second.weight
                                                             : a.second.oldest > b.second.oldest;
               })->first;
    };
    std::map<Peer::Key, Weight> groups;
    for (const auto& [connection, slot] : candidates) {
        Weight& w = groups[slot->peer.group];
        ++w.weight;
        w.oldest = std::min(w.oldest, slot->order);
    }
    // With equal untrusted slots strikes decide: a group with 2 slots and 12 strikes weighs 14 and
    // goes before one with 10 slots and none.
    for (auto& [key, w] : groups)
        w.weight += strikes(m_groupStrikes, key, now);
    const Peer::Key group = heaviest(groups);

    std::map<Peer::Key, Weight> addresses;
    for (const auto& [connection, slot] : candidates) {
        if (slot->peer.group != group)
            continue;
        Weight& w = addresses[slot->peer.address];
        ++w.weight;
        w.oldest = std::min(w.oldest, slot->order);
    }
    for (auto& [key, w] : addresses)
        w.weight += strikes(m_addressStrikes, key, now);
    const Peer::Key address = heaviest(addresses);

    Evictable* victim = nullptr;
    std::uint64_t order = UINT64_MAX;
    // The address alone is enough to match here, because it determines its group.
    for (const auto& [connection, slot] : candidates)
        if (slot->peer.address == address && slot->order < order) {
            victim = connection;
            order = slot->order;
        }
    return victim;
}

Evictable* SlotTable::oldest(Activity activity) const
{
    Evictable* found = nullptr;
    std::uint64_t order = UINT64_MAX;
    for (const auto& [connection, slot] : m_slots) {
        // Idle connections are ranked by when they fell idle, not by age: one admitted 3rd but
        // idle since 40 outlasts one admitted 20th and idle since 25.
        const std::uint64_t since = activity == Activity::Idle ? slot.idleOrder : slot.order;
        if (!slot.evicted && slot.trusted && slot.activity == activity && since < order) {
            found = connection;
            order = since;
        }
    }
    return found;
}

int SlotTable::strikes(const std::map<Peer::Key, Decaying>& table, const Peer::Key& key, Clock::time_point now) const
{
    const auto it = table.find(key);
    // Rounded down: two strikes a second old are worth about 1.87 and weigh 1.
    return it == table.end() ? 0 : static_cast<int>(it->second.now(now));
}

void SlotTable::strike(const Peer& peer, Clock::time_point now)
{
    for (auto* table : {&m_addressStrikes, &m_groupStrikes}) {
        const Peer::Key& key = table == &m_addressStrikes ? peer.address : peer.group;
        // Bounded, whatever the number of addresses an attacker can take (IPv6): the faintest go.
        if (table->size() >= MaxRemembered && !table->count(key)) {
            std::vector<std::pair<double, Peer::Key>> faint;
            for (const auto& [k, d] : *table)
                faint.emplace_back(d.now(now), k);
            // Puts the fainter half in front without sorting the rest. Dropping half at once, 2048
            // of 4096, spares the next new keys this work.
            std::nth_element(faint.begin(), faint.begin() + static_cast<std::ptrdiff_t>(faint.size() / 2), faint.end());
            for (std::size_t i = 0; i < faint.size() / 2; ++i)
                table->erase(faint[i].second);
        }
        Decaying& d = (*table)[key];
        // The old value is brought up to date before the new strike is added, so `at` may change
        // only afterwards: 2 strikes from 10 seconds ago become 1, and then 2.
        d.value = d.now(now) + 1;
        d.at = now;
    }
}

bool SlotTable::known(const Peer& peer, Clock::time_point now) const
{
    const auto it = m_known.find(peer.address);
    // An entry past its hour stays in the map but counts for nothing until it is renewed or pushed
    // out.
    return it != m_known.end() && now - it->second < KnownFor;
}

bool SlotTable::trust(Evictable* connection, Clock::time_point now)
{
    const auto it = m_slots.find(connection);
    if (it == m_slots.end() || it->second.evicted)
        return false;
    it->second.trusted = true;
    // Without a token a whole request proves nothing about its sender, so no address is
    // remembered. With one, each request that shows it renews the hour.
    if (m_tokenWanted) {
        if (m_known.size() >= MaxKnown && !m_known.count(it->second.peer.address))
            m_known.erase(std::min_element(m_known.begin(), m_known.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; }));
        m_known[it->second.peer.address] = now;
    }
    return true;
}

void SlotTable::busy(Evictable* connection)
{
    if (const auto it = m_slots.find(connection); it != m_slots.end())
        it->second.activity = Activity::Busy;
}

void SlotTable::idle(Evictable* connection)
{
    if (const auto it = m_slots.find(connection); it != m_slots.end()) {
        it->second.activity = Activity::Idle;
        // Drawn from the same counter as admissions, so no two idle times are equal.
        it->second.idleOrder = ++m_order;
    }
}

void SlotTable::watching(Evictable* connection)
{
    if (const auto it = m_slots.find(connection); it != m_slots.end())
        it->second.activity = Activity::Watching;
}

void SlotTable::handOver(Evictable* from, Evictable* to)
{
    const auto it = m_slots.find(from);
    if (it == m_slots.end())
        return;
    // Copied first because the erase ends the entry. Trust, age and an eviction mark all pass on;
    // without an entry, `to` gets none and evicted() says true of it.
    Slot slot = it->second;
    m_slots.erase(it);
    m_slots[to] = slot;
}

// Frees the place under MaxSockets as well; an unknown connection is ignored.
void SlotTable::leave(Evictable* connection) { m_slots.erase(connection); }

bool SlotTable::evicted(const Evictable* connection) const
{
    const auto it = m_slots.find(const_cast<Evictable*>(connection));
    // The cast only fits the map's key type; nothing is changed through the pointer. A connection
    // without an entry counts as evicted.
    return it == m_slots.end() || it->second.evicted;
}

bool SlotTable::trusted(const Evictable* connection) const
{
    const auto it = m_slots.find(const_cast<Evictable*>(connection));
    return it != m_slots.end() && !it->second.evicted && it->second.trusted;
}

int SlotTable::live() const
{
    return static_cast<int>(std::count_if(m_slots.begin(), m_slots.end(), [](const auto& s) { return !s.second.evicted; }));
}

}  // namespace velmora::daemon
