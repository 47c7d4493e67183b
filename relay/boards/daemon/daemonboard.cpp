#include "boards/daemon/daemonboard.h"

#include <nlohmann/json.hpp>

namespace velmora {

using json = nlohmann::json;

DaemonBoard::DaemonBoard(DaemonLink link, std::string port, BoardInfo info)
    : m_link(std::move(link)), m_port(std::move(port)), m_info(std::move(info))
{
    m_info.heldWhileOpen = false;  // the daemon holds it
    // A simulated board's relays are the daemon's file, not the one this user would have.
    if (m_info.simulated)
        m_info.device = "velmorad's file for it, through " + m_link.socketPath();
}

BoardInfo DaemonBoard::info() const
{
    const std::lock_guard lock(m_mutex);
    return m_info;
}

PortResult DaemonBoard::call(const std::string& method, const std::string& target, const std::string& body,
                             PortOperation op, std::uint8_t* byte, bool* known)
{
    PortError e;
    e.operation = op;
    e.board = info().title + " through velmorad";
    DaemonLink::Reply reply;
    std::string why;
    switch (m_link.request(method, "/api/v1/ports/" + m_port + target, body, reply, why)) {
    case DaemonLink::Outcome::Answered: break;
    case DaemonLink::Outcome::NoDaemon:
        e.kind = PortErrorKind::NoPort;
        e.object = m_link.socketPath();
        e.reason = "velmorad no longer runs";
        e.hint = "Start it again (systemctl start velmorad), or start this program again to reach the board directly.";
        return e;
    case DaemonLink::Outcome::Refused:
    case DaemonLink::Outcome::Untrusted:
        e.kind = PortErrorKind::PermissionDenied;
        e.reason = why;
        return e;
    case DaemonLink::Outcome::Failed:
        e.kind = PortErrorKind::IoError;
        e.reason = why;
        return e;
    }
    const auto answer = json::parse(reply.body, nullptr, false);
    if (reply.status != 200 || !answer.is_object()) {
        e.kind = reply.status == 403 ? PortErrorKind::PermissionDenied
            : reply.status == 404     ? PortErrorKind::NoPort
                                      : PortErrorKind::IoError;
        e.reason = answer.is_object() && answer.contains("error") && answer["error"].is_string()
            ? answer["error"].get<std::string>()
            : "velmorad answered " + std::to_string(reply.status);
        // Its sentence is whole; describe() ends it.
        while (!e.reason.empty() && (e.reason.back() == '.' || e.reason.back() == ' '))
            e.reason.pop_back();
        if (reply.status == 404)
            e.hint = "velmorad no longer serves port '" + m_port + "': start this program again.";
        return e;
    }
    if (answer.contains("relays") && answer["relays"].is_array()) {
        const std::lock_guard lock(m_mutex);
        m_info.channels = static_cast<int>(answer["relays"].size());
        m_info.found = true;
    }
    // The daemon tells what it last knew of a board it cannot reach: that is no read.
    if (op == PortOperation::Read && answer.value("status", "") == "offline") {
        e.kind = PortErrorKind::IoError;
        e.reason = answer.contains("error") && answer["error"].is_string() ? answer["error"].get<std::string>()
                                                                           : "velmorad cannot reach the board";
        return e;
    }
    if (byte) {
        *known = answer.contains("byte") && answer["byte"].is_number_integer();
        *byte = *known ? answer["byte"].get<std::uint8_t>() : 0;
    }
    return std::nullopt;
}

PortResult DaemonBoard::open()
{
    std::uint8_t byte = 0;
    bool known = false;
    return call("GET", "", {}, PortOperation::Read, &byte, &known);
}

PortResult DaemonBoard::read(std::uint8_t& state, StateOrigin& origin)
{
    bool known = false;
    if (PortResult failure = call("GET", "", {}, PortOperation::Read, &state, &known))
        return failure;
    const bool readsBack = info().readsBack;
    // A board that reports its state and has none in the daemon has not been read there yet.
    if (!known && readsBack) {
        PortError e;
        e.kind = PortErrorKind::Busy;
        e.operation = PortOperation::Read;
        e.board = info().title + " through velmorad";
        e.reason = "velmorad has not read the board yet";
        e.hint = "Try again in a moment.";
        return e;
    }
    origin = !known ? StateOrigin::Unknown : readsBack ? StateOrigin::Board : StateOrigin::LastWritten;
    return std::nullopt;
}

PortResult DaemonBoard::write(std::uint8_t state)
{
    const std::uint8_t all = channelMask(info().channels);
    std::uint8_t byte = 0;
    bool known = false;
    return call("PUT", "/byte", json{{"value", state & all}, {"mask", all}}.dump(), PortOperation::Write, &byte, &known);
}

PortResult DaemonBoard::update(const ByteChange& change, std::uint8_t& readBack)
{
    const std::uint8_t all = channelMask(info().channels);
    // The channels the change sets whatever they hold: those it does not leave as they are.
    const std::uint8_t touched = static_cast<std::uint8_t>((change(0) | (change(0xFF) ^ 0xFF)) & all);
    std::uint8_t current = 0;
    bool known = false;
    // A change that depends on the state (a toggle) needs the state first.
    if ((change(0) & touched) != (change(0xFF) & touched)) {
        if (PortResult failure = call("GET", "", {}, PortOperation::Read, &current, &known))
            return failure;
    }
    const std::uint8_t value = static_cast<std::uint8_t>(change(current) & touched);
    if (PortResult failure = call("PUT", "/byte", json{{"value", value}, {"mask", touched}}.dump(),
                                  PortOperation::Write, &readBack, &known))
        return failure;
    return std::nullopt;
}

PortResult DaemonBoard::readInputs(std::uint8_t&) { return noInputs(info()); }

PortResult DaemonBoard::pulse(int channel, int ms)
{
    std::uint8_t byte = 0;
    bool known = false;
    return call("POST", "/relays/" + std::to_string(channel) + "/pulse", json{{"ms", ms}}.dump(), PortOperation::Write,
                &byte, &known);
}

PortResult DaemonBoard::toggle(const std::vector<int>& channels)
{
    for (const int channel : channels) {
        std::uint8_t byte = 0;
        bool known = false;
        if (PortResult failure = call("POST", "/relays/" + std::to_string(channel) + "/toggle", {},
                                      PortOperation::Write, &byte, &known))
            return failure;
    }
    return std::nullopt;
}

}  // namespace velmora
