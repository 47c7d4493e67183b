#include "boards/sim/simboard.h"

#include "boards/claimtimer.h"
#include "boards/lockfile.h"
#include "boards/staterecord.h"

#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

namespace velmora {

std::string simDirectory()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return std::string(runtime) + "/velmora";
    return "/tmp/velmora-" + std::to_string(::geteuid());
}

namespace {

// "user nobody (uid 65534)", or "uid 65534" for a user the system does not name.
std::string userName(uid_t uid)
{
    passwd entry {};
    passwd* found = nullptr;
    char buf[1024];
    if (::getpwuid_r(uid, &entry, buf, sizeof buf, &found) == 0 && found)
        return "user " + std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

}  // namespace

SimulatedBoard::SimulatedBoard(std::string name, SimConfig config, PortSyscalls& sys)
    : m_name(std::move(name)), m_config(std::move(config)), m_sys(sys)
{
    if (m_config.dir.empty())
        m_config.dir = simDirectory();
    // A name that could reach anything but our own two files is never used.
    if (!isSimName(m_name))
        m_name.clear();
}

SimulatedBoard::~SimulatedBoard()
{
    if (m_lockFd >= 0)
        m_sys.close(m_lockFd);
}

BoardInfo SimulatedBoard::info() const
{
    BoardInfo info;
    info.kind = BoardKind::Simulated;
    info.name = m_name == "sim" ? "sim" : "sim:" + m_name;
    info.title = "simulated board " + m_name;
    info.model = "Simulated relay board (no hardware)";
    info.device = statePath();
    info.channels = 8;
    info.simulated = true;
    return info;
}

PortError SimulatedBoard::failure(int err, PortOperation op, const std::string& object) const
{
    PortError e = boardError(err, op, info().title, object);
    e.hint = "The simulated board keeps its state in " + m_config.dir + "; check that it is a directory of yours.";
    return e;
}

PortResult SimulatedBoard::openDirectory(PortOperation op)
{
    if (m_name.empty()) {
        PortError e = failure(EINVAL, op, {});
        e.kind = PortErrorKind::NoPort;
        e.reason = "a simulated board's name is 1 to 32 letters, digits, '-' or '_'";
        return e;
    }
    if (m_sys.mkdir(m_config.dir, 0700) != 0 && errno != EEXIST)
        return failure(errno, op, m_config.dir);
    struct stat st {};
    if (m_sys.lstat(m_config.dir, &st) != 0)
        return failure(errno, op, m_config.dir);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        PortError e = failure(EPERM, op, m_config.dir);
        e.reason = "not a directory of this user's that only this user may write to";
        e.hint = "Remove it, or set XDG_RUNTIME_DIR to your own runtime directory.";
        if (st.st_uid != ::geteuid()) {
            // Made by someone else (in /tmp, before this user's first run): this user cannot
            // remove it, so the sentence says who can, and what works without them.
            const std::string owner = userName(st.st_uid);
            e.reason = "it belongs to " + owner + ", not to this user";
            e.hint = "Only " + owner + " or root can remove it (a reboot clears /tmp too); or set XDG_RUNTIME_DIR to a "
                     "directory of your own, such as /run/user/" + std::to_string(::geteuid()) + ".";
        }
        return e;
    }
    const std::string lock = m_config.dir + "/sim-" + m_name + ".lock";
    m_lockFd = openLockFile(m_sys, lock);
    if (m_lockFd < 0)
        return failure(errno, op, lock);
    return {};
}

PortResult SimulatedBoard::transact(PortOperation op, const Body& body)
{
    const std::lock_guard guard(m_mutex);
    ClaimTimer timer(m_sys, m_config.timeout);
    if (m_lockFd < 0)
        if (auto error = openDirectory(op))
            return error;
    if (const int err = lockWithin(m_sys, m_lockFd, timer)) {
        PortError e = failure(err == EINTR ? EBUSY : err, op, {});
        if (err == EINTR) {
            e.reason = "the board is in use by another program";
            e.hint = "Try again; our programs take turns at it.";
        }
        return e;
    }
    PortResult result = body();
    m_sys.flock(m_lockFd, LOCK_UN);
    if (result) {
        m_sys.close(m_lockFd);
        m_lockFd = -1;
    }
    return result;
}

PortResult SimulatedBoard::load(PortOperation op, std::uint8_t& state)
{
    StateRecord record;
    if (const int err = readStateRecord(m_sys, statePath(), record))
        return failure(err, op, statePath());
    if (record.present && record.known != 0xFF) {
        // The file is the board: what it holds is not a state of ours, and no state is guessed
        // from it (all off would switch the relays the user set).
        PortError e = failure(EINVAL, op, statePath());
        e.kind = PortErrorKind::IoError;
        e.reason = "it holds no state of the simulated board (it should be one line such as 0x81)";
        const std::string set = m_name == "sim" ? "sim" : "sim:" + m_name;
        e.hint = "Set every channel to make it one again ('velmoractl --port " + set + " set 0x00'), or remove the file.";
        return e;
    }
    state = record.state;
    return {};
}

PortResult SimulatedBoard::store(std::uint8_t state)
{
    if (const int err = writeStateRecord(m_sys, statePath(), state, 0xFF, 0600))
        return failure(err, PortOperation::Write, statePath());
    return {};
}

PortResult SimulatedBoard::open()
{
    const std::lock_guard guard(m_mutex);
    return m_lockFd >= 0 ? PortResult() : openDirectory(PortOperation::Read);
}

PortResult SimulatedBoard::read(std::uint8_t& state, StateOrigin& origin)
{
    origin = StateOrigin::Board;
    return transact(PortOperation::Read, [&] { return load(PortOperation::Read, state); });
}

PortResult SimulatedBoard::write(std::uint8_t state)
{
    return transact(PortOperation::Write, [&] { return store(state); });
}

PortResult SimulatedBoard::update(const ByteChange& change, std::uint8_t& readBack)
{
    return transact(PortOperation::Write, [&]() -> PortResult {
        std::uint8_t current = 0;
        if (auto error = load(PortOperation::Write, current))
            return error;
        if (auto error = store(change(current)))
            return error;
        return load(PortOperation::Write, readBack);
    });
}

PortResult SimulatedBoard::readInputs(std::uint8_t&) { return noInputs(info()); }

}  // namespace velmora
