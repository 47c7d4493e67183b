#pragma once

#include "config.h"
#include "portio.h"
#include "relaycommand.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::daemon {

// What the daemon knows of one port: always what was read back from its data register.
struct PortState {
    const PortConfig* config = nullptr;
    std::unique_ptr<PortIo> io;
    bool haveByte = false;     // the register was read at least once
    bool statusKnown = false;  // online or offline has been found out
    bool online = false;       // the last transfer worked
    std::uint8_t byte = 0;
    std::string error;  // the last failure's sentence
};

// What changed on a port, for the front ends (MQTT now) to publish.
struct PortChange {
    const PortState& state;
    std::optional<std::uint8_t> previousByte;  // set when the byte changed (empty on the first read)
    bool byteChanged = false;
    bool statusChanged = false;
    bool newError = false;  // a failure whose sentence is to be told
};

// The relays of every configured port on one event loop: commands as single read-modify-write
// transactions, pulses, and polling that picks up what other programs switched. Never writes
// on its own: at start-up and in polls it only reads.
class RelayHub {
public:
    using Listener = std::function<void(const PortChange&)>;
    using PortFactory = std::function<std::unique_ptr<PortIo>(const PortConfig&)>;
    // The machine's ports: ppdev, or /dev/port for a parallel port's address.
    static std::unique_ptr<PortIo> systemPort(const PortConfig& port);

    RelayHub(boost::asio::io_context& io, const Config& config, const PortFactory& openPort);

    // Reads every port once and starts polling.
    void start();
    // Ends every pulse that is still on (its channel off) and stops polling.
    void stop();

    void listen(Listener listener) { m_listeners.push_back(std::move(listener)); }
    const std::vector<std::unique_ptr<PortState>>& ports() const { return m_states; }
    const PortState* find(const std::string& name) const;

    // Each returns an empty string when done, or why not (unknown port, the port's failure).
    std::string switchChannel(const std::string& port, int channel, Switch how);
    std::string setByte(const std::string& port, std::uint8_t value, std::uint8_t mask = 0xFF);
    // On now, off after `ms` by another read-modify-write; a new pulse on a pulsing channel
    // starts its time again.
    std::string pulse(const std::string& port, int channel, int ms);

private:
    struct Pulse {
        std::unique_ptr<boost::asio::steady_timer> timer;
    };

    PortState* lookup(const std::string& name);
    std::string update(PortState& state, const ByteChange& change);
    void refresh(PortState& state);
    void answered(PortState& state, std::uint8_t byte);
    void failed(PortState& state, const PortError& error);
    void notify(const PortChange& change);
    void schedulePoll();
    void endPulse(PortState& state, int channel);

    boost::asio::io_context& m_io;
    const Config& m_config;
    std::vector<std::unique_ptr<PortState>> m_states;
    std::vector<Listener> m_listeners;
    boost::asio::steady_timer m_poll;
    std::map<std::pair<PortState*, int>, Pulse> m_pulses;
    bool m_running = false;
};

}  // namespace velmora::daemon
