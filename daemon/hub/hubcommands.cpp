// The commands of the front ends (MQTT, HTTP): refused at once when they cannot be taken, else
// queued on the port's thread, and answered on the loop they came from.
#include "hub/relayhub.h"

#include "hub/hubport.h"
#include "policies/interlocks.h"
#include "policies/pulserecord.h"

namespace velmora::daemon {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

RelayHub::Done RelayHub::hold(Done done)
{
    if (!done)
        return {};
    const std::uint64_t id = ++m_lastAnswer;
    m_answers.emplace(id, std::move(done));
    return [this, id](const std::string& failure) {
        const auto found = m_answers.find(id);
        if (found == m_answers.end())
            return;
        const Done answer = std::move(found->second);
        m_answers.erase(found);
        answer(failure);
    };
}

bool RelayHub::refuseCommand(Port* port, const std::string& name, const Done& done, int channel)
{
    std::string why;
    if (!port)
        why = "no port named '" + name + "'";
    else if (m_stopping)
        why = "velmorad is stopping; nothing was written";
    else if (const BoardInfo info = port->board->info(); channel > 0 && info.channels > 0 && channel > info.channels)
        // Served because the file says so, but not on the board: nothing would switch.
        why = "port " + name + ": " + info.title + " has " + std::to_string(info.channels) + " relays, no relay "
            + std::to_string(channel) + "; set channels = " + std::to_string(info.channels) + " for this port";
    if (!why.empty() && done)
        done(why);
    return !why.empty();
}

void RelayHub::switchChannel(const std::string& name, int channel, Switch how, Source source, Done done)
{
    done = hold(std::move(done));
    Port* port = lookup(name);
    if (refuseCommand(port, name, done, channel))
        return;
    update(*port, [how, channel](std::uint8_t current) { return switchChannels(current, how, {channel}); }, source,
           std::move(done));
}

void RelayHub::setByte(const std::string& name, std::uint8_t value, std::uint8_t mask, Source source, Done done)
{
    done = hold(std::move(done));
    Port* port = lookup(name);
    if (refuseCommand(port, name, done))
        return;
    if (auto refused = interlockRefusal(name, value, mask)) {
        if (done)
            done(*refused);
        return;
    }
    update(*port, [value, mask](std::uint8_t current) { return mergeMasked(current, value, mask); }, source,
           std::move(done));
}

std::optional<std::string> RelayHub::interlockRefusal(const std::string& name, std::uint8_t value,
                                                   std::uint8_t mask) const
{
    const PortState* port = find(name);
    if (!port)
        return std::nullopt;
    if (auto why = Interlocks(port->config->interlock).refusal(value, mask))
        return "port " + name + ": " + *why;
    return std::nullopt;
}

void RelayHub::pulse(const std::string& name, int channel, int ms, Source source, Done done)
{
    done = hold(std::move(done));
    Port* port = lookup(name);
    if (refuseCommand(port, name, done, channel))
        return;
    // From now until its "on" is answered, the pulse is owed: a stop in between still ends it.
    port->promises.pulseAsked(channel);
    keepByte(*port);
    // On the port's thread: the record holds the pulse before its "on" is written, and its end
    // is taken from when the "on" landed.
    struct Landed {
        Clock::time_point at;
        std::string why;  // the record could not be brought up to date
    };
    auto landed = std::make_shared<Landed>();
    const std::chrono::milliseconds length(ms);
    AroundWrite around{[port, channel, length, landed] {
                           landed->why = port->record->begin(channel, length, bootTimeMs());
                       },
                       [port, channel, length, landed](bool written) {
                           landed->at = Clock::now();
                           const std::string why = written ? port->record->landed(channel, bootTimeMs() + length.count())
                                                           : port->record->failed(channel);
                           if (landed->why.empty())
                               landed->why = why;
                       }};
    update(*port, [channel](std::uint8_t current) { return switchChannels(current, Switch::On, {channel}); }, source,
           [this, port, channel, length, landed, done = std::move(done)](const std::string& failure) {
               if (failure.empty())
                   port->promises.pulseOn(channel, landed->at, length);
               else
                   port->promises.pulseFailed(channel);
               noteRecord(*port, landed->why);
               keepByte(*port);
               if (port->promises.owed())
                   writePromisedOffs(*port);
               if (done)
                   done(failure);
           },
           std::move(around));
}

}  // namespace velmora::daemon
