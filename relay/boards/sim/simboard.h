#pragma once

#include "boards/portsyscalls.h"
#include "boards/relayboard.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace velmora {

struct SimConfig {
    std::string dir;  // empty: simDirectory()
    std::chrono::milliseconds timeout{500};
};

// Where simulated boards live: $XDG_RUNTIME_DIR/velmora (the desktop session's private runtime
// directory), else /tmp/velmora-UID. Either is made 0700 when missing and used only while it is a
// directory of this user's that nobody else may write to.
std::string simDirectory();

// A board of eight channels that is a file: sim-NAME.state in the simulated boards' directory,
// taken in turns through sim-NAME.lock beside it, so that the window, velmoractl and velmorad of
// one user see and switch the same relays. It switches nothing real and says so (title
// "simulated board NAME", its model, simulated = true). Only a name of letters, digits, '-' and
// '_' is taken, the files are never followed through a link and must be regular files: it cannot
// be turned into a way to a port or to any other file. A state file that is missing is all off;
// one that holds anything but a state (empty, torn, too long, foreign) is an error that names it,
// until a write sets every channel. A write replaces the file whole (a file beside it, renamed).
class SimulatedBoard : public RelayBoard {
public:
    explicit SimulatedBoard(std::string name = "sim", SimConfig config = {}, PortSyscalls& sys = PortSyscalls::system());
    ~SimulatedBoard() override;
    SimulatedBoard(const SimulatedBoard&) = delete;
    SimulatedBoard& operator=(const SimulatedBoard&) = delete;

    BoardInfo info() const override;
    PortResult open() override;
    PortResult read(std::uint8_t& state, StateOrigin& origin) override;
    PortResult write(std::uint8_t state) override;
    PortResult update(const ByteChange& change, std::uint8_t& readBack) override;
    PortResult readInputs(std::uint8_t& status) override;

    std::string statePath() const { return m_config.dir + "/sim-" + m_name + ".state"; }

private:
    using Body = std::function<PortResult()>;
    PortResult transact(PortOperation op, const Body& body);
    PortResult openDirectory(PortOperation op);
    PortResult load(PortOperation op, std::uint8_t& state);
    PortResult store(std::uint8_t state);
    PortError failure(int err, PortOperation op, const std::string& object) const;

    std::string m_name;
    SimConfig m_config;
    PortSyscalls& m_sys;
    int m_lockFd = -1;
    std::mutex m_mutex;
};

}  // namespace velmora
