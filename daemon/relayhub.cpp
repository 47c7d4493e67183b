#include "relayhub.h"

#include "linuxportio.h"

#include <iostream>

namespace velmora::daemon {

RelayHub::RelayHub(boost::asio::io_context& io, const Config& config, const PortFactory& openPort)
    : m_io(io), m_config(config), m_poll(io)
{
    for (const PortConfig& port : config.ports) {
        auto state = std::make_unique<PortState>();
        state->config = &port;
        state->io = openPort(port);
        m_states.push_back(std::move(state));
    }
}

std::unique_ptr<PortIo> RelayHub::systemPort(const PortConfig& port)
{
    LinuxPortConfig config;
    config.fixedDevice = port.target.device;
    return std::make_unique<LinuxPortIo>(config);
}

void RelayHub::start()
{
    m_running = true;
    for (auto& state : m_states)
        refresh(*state);
    schedulePoll();
}

void RelayHub::stop()
{
    m_running = false;
    m_poll.cancel();
    // A pulse must not outlive the daemon with its relay on.
    auto pending = std::move(m_pulses);
    m_pulses.clear();
    for (auto& [key, pulse] : pending) {
        pulse.timer->cancel();
        endPulse(*key.first, key.second);
    }
}

const PortState* RelayHub::find(const std::string& name) const
{
    for (const auto& state : m_states)
        if (state->config->name == name)
            return state.get();
    return nullptr;
}

PortState* RelayHub::lookup(const std::string& name) { return const_cast<PortState*>(find(name)); }

void RelayHub::notify(const PortChange& change)
{
    for (const auto& listener : m_listeners)
        listener(change);
}

void RelayHub::failed(PortState& state, const PortError& error)
{
    const std::string sentence = describe(error);
    PortChange change{state, std::nullopt};
    change.statusChanged = state.online || !state.statusKnown;
    change.newError = change.statusChanged || sentence != state.error;
    state.online = false;
    state.statusKnown = true;
    state.error = sentence;
    if (change.newError)
        std::cerr << "velmorad: port " << state.config->name << ": " << sentence << std::endl;
    notify(change);
}

void RelayHub::refresh(PortState& state)
{
    std::uint8_t byte = 0;
    if (const PortResult error = state.io->readData(state.config->target.address, byte)) {
        failed(state, *error);
        return;
    }
    answered(state, byte);
}

void RelayHub::answered(PortState& state, std::uint8_t byte)
{
    PortChange change{state, std::nullopt};
    change.statusChanged = !state.online || !state.statusKnown;
    change.byteChanged = !state.haveByte || byte != state.byte;
    if (state.haveByte && byte != state.byte)
        change.previousByte = state.byte;
    if (change.statusChanged && state.statusKnown)
        std::cerr << "velmorad: port " << state.config->name << " answers again" << std::endl;
    state.haveByte = true;
    state.statusKnown = true;
    state.online = true;
    state.byte = byte;
    state.error.clear();
    if (change.statusChanged || change.byteChanged)
        notify(change);
}

std::string RelayHub::update(PortState& state, const ByteChange& change)
{
    std::uint8_t readBack = 0;
    if (const PortResult error = state.io->updateData(state.config->target.address, change, readBack)) {
        failed(state, *error);
        return state.error;
    }
    // What is published is what the register holds after the write, read back, never what was
    // asked for.
    answered(state, readBack);
    return {};
}

std::string RelayHub::switchChannel(const std::string& port, int channel, Switch how)
{
    PortState* state = lookup(port);
    if (!state)
        return "no port named '" + port + "'";
    return update(*state, [&](std::uint8_t current) { return switchChannels(current, how, {channel}); });
}

std::string RelayHub::setByte(const std::string& port, std::uint8_t value, std::uint8_t mask)
{
    PortState* state = lookup(port);
    if (!state)
        return "no port named '" + port + "'";
    return update(*state, [&](std::uint8_t current) { return mergeMasked(current, value, mask); });
}

std::string RelayHub::pulse(const std::string& port, int channel, int ms)
{
    PortState* state = lookup(port);
    if (!state)
        return "no port named '" + port + "'";
    if (std::string error = update(*state, [&](std::uint8_t current) { return switchChannels(current, Switch::On, {channel}); });
        !error.empty())
        return error;
    Pulse& pulse = m_pulses[{state, channel}];
    if (pulse.timer)
        pulse.timer->cancel();  // the earlier end is dropped: the time starts again
    pulse.timer = std::make_unique<boost::asio::steady_timer>(m_io, std::chrono::milliseconds(ms));
    boost::asio::steady_timer* timer = pulse.timer.get();
    timer->async_wait([this, state, channel, timer](const boost::system::error_code& ec) {
        const auto it = m_pulses.find({state, channel});
        if (ec || it == m_pulses.end() || it->second.timer.get() != timer)
            return;
        auto ending = std::move(it->second.timer);
        m_pulses.erase(it);
        endPulse(*state, channel);
    });
    return {};
}

void RelayHub::endPulse(PortState& state, int channel)
{
    update(state, [&](std::uint8_t current) { return switchChannels(current, Switch::Off, {channel}); });
}

void RelayHub::schedulePoll()
{
    if (!m_running)
        return;
    m_poll.expires_after(std::chrono::milliseconds(m_config.pollMs));
    m_poll.async_wait([this](const boost::system::error_code& ec) {
        if (ec || !m_running)
            return;
        for (auto& state : m_states)
            refresh(*state);
        schedulePoll();
    });
}

}  // namespace velmora::daemon
