#include "hub/relayhub.h"

#include "boards/daemon/daemonsocket.h"

#include "hub/hubport.h"

#include "boards/boards.h"
#include "relayoutput.h"
#include "hub/interlocked.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <iostream>

namespace velmora::daemon {

namespace {

using Clock = std::chrono::steady_clock;

std::string hexByte(std::uint8_t byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

std::string channelList(std::uint8_t mask)
{
    std::string out;
    for (const int n : channelsOn(mask))
        out += (out.empty() ? "" : ", ") + std::to_string(n);
    return out;
}

std::ostream& log(const PortState& port) { return std::cerr << "velmorad: port " << port.config->name << ": "; }

// The runtime directory systemd gives (RuntimeDirectory=), else /run/velmorad: the local
// socket's directory too.
std::string runtimeDirectory() { return velmoradDirectory(SocketRole::Serving); }

}  // namespace

const char* sourceName(Source source)
{
    switch (source) {
    case Source::Mqtt: return "MQTT";
    case Source::Http: return "HTTP";
    case Source::PulseEnd: return "pulse end";
    case Source::SafetyLimit: return "safety limit";
    case Source::PowerOn: return "power-on";
    case Source::Cli: return "CLI";
    case Source::Window: return "window";
    case Source::Other: break;
    }
    return "another program";
}

std::string isoTime(std::chrono::system_clock::time_point time)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

RelayHub::RelayHub(const Config& config, PortFactory openPort)
    : m_config(config), m_openPort(std::move(openPort)), m_markers(runtimeDirectory()),
      m_files(std::make_unique<PortThread>())
{
    for (const PortConfig& port : m_config.ports)
        m_ports.push_back(makePort(port));
    rebuildView();
}

RelayHub::~RelayHub()
{
    // A port's thread may still be in a poll that waits for the port: at most its deadline.
    m_ports.clear();
    m_retiring.clear();
    m_files.reset();
}

std::shared_ptr<RelayHub::Port> RelayHub::makePort(const PortConfig& config)
{
    auto port = std::make_shared<Port>();
    port->config = &config;
    port->limits.setLimits(config.maxOnS);
    port->board = m_openPort(config);
    port->record = std::make_unique<PulseRecord>(m_markers.directory() + "/" + config.name + ".pulses",
                                                 boardNameText(config.board), bootId());
    port->thread = std::make_unique<PortThread>();
    // What the port's thread notices between commands comes to the loop as news, if the port is
    // still served by then.
    port->watch = std::make_unique<PortWatch>(
        *port->board, port->thread->executor(),
        [this, weak = std::weak_ptr<Port>(port)](PortWatch::News news) {
            m_mailbox.put([this, weak, news = std::move(news)] {
                if (const auto port = weak.lock())
                    heard(*port, news);
            });
        });
    if (m_io)
        port->wakeTimer.emplace(*m_io);
    return port;
}

// Gives the port's watch the settings in use, and starts it if it is not watching yet.
void RelayHub::startWatch(Port& port)
{
    const PortWatch::Settings settings{m_config.pollMs, m_config.inputPollMs, m_config.debounceMs,
                                       port.config->inputCount, port.config->invert, port.config->inputLines};
    PortWatch* watch = port.watch.get();
    port.thread->run([watch, settings](bool) {
        watch->configure(settings);
        watch->start();
    });
}

std::unique_ptr<RelayBoard> RelayHub::systemPort(const PortConfig& port) { return openBoard(port.board); }

void RelayHub::rebuildView()
{
    m_view.clear();
    for (const auto& port : m_ports)
        m_view.push_back(port.get());
}

void RelayHub::attach(boost::asio::io_context& io)
{
    m_io = &io;
    m_work.emplace(io.get_executor());
    for (auto* list : {&m_ports, &m_retiring})
        for (auto& port : *list) {
            port->wakeTimer.emplace(io);
            scheduleWake(*port);
        }
    m_mailbox.attach(io);
}

void RelayHub::detach()
{
    m_mailbox.detach();
    m_work.reset();
    m_listeners.clear();
    // A command still queued when a reload comes is carried out all the same, but its answer is
    // for a connection of the loop that ends here: it goes now, while that loop can still close
    // it, never later into a loop that is gone.
    std::exchange(m_answers, {}).clear();
    m_stopLimit.reset();
    for (auto* list : {&m_ports, &m_retiring})
        for (auto& port : *list)
            port->wakeTimer.reset();
    m_io = nullptr;
}

void RelayHub::reconfigure(const Config& config)
{
    std::vector<std::shared_ptr<Port>> old = std::move(m_ports);
    m_ports.clear();
    // The old ports' settings live in the old configuration until each is matched or retired
    // (which copies its own).
    const Config previous = std::exchange(m_config, config);
    for (const PortConfig& wanted : m_config.ports) {
        auto same = std::find_if(old.begin(), old.end(), [&](const auto& port) {
            return port && port->config->name == wanted.name && port->config->board == wanted.board;
        });
        if (same == old.end()) {
            m_ports.push_back(makePort(wanted));
            if (m_running)
                startWatch(*m_ports.back());
            continue;
        }
        std::shared_ptr<Port> port = std::move(*same);
        // New input lines, or lines read the other way round, are published afresh.
        if (port->config->inputCount != wanted.inputCount || port->config->invert != wanted.invert
            || port->config->inputLines != wanted.inputLines)
            port->haveInputs = false;
        const bool restoreFromNow = wanted.powerOn == PowerOn::Restore && port->config->powerOn != PowerOn::Restore;
        port->config = &wanted;
        // A port that starts to restore its byte saves the byte it has now, not one of long ago.
        if (restoreFromNow)
            keepByte(*port);
        port->limits.setLimits(wanted.maxOnS);
        if (m_running)
            startWatch(*port);
        m_ports.push_back(std::move(port));
    }
    for (auto& gone : old)
        if (gone)
            retire(std::move(gone));
    rebuildView();
}

// A port that left the configuration: its pulses end now, and it is let go once the offs it owes
// are written and its thread is idle.
void RelayHub::retire(std::shared_ptr<Port> port)
{
    port->retiredConfig = *port->config;
    port->config = &*port->retiredConfig;
    port->promises.endAll();
    log(*port) << "no longer configured; let go once what it owes is written" << std::endl;
    m_retiring.push_back(port);
    writePromisedOffs(*port);
    letGoOfRetired();
}

void RelayHub::letGoOfRetired()
{
    for (const auto& port : m_retiring) {
        if (port->leaving || port->promises.owed() || port->promises.pulsing() || port->inFlight > 0 || port->saving)
            continue;
        // Its thread stops watching, then says goodbye; by the time the loop hears it, nothing
        // is left for the thread to do, and the port goes without the loop waiting for it.
        port->leaving = true;
        PortWatch* watch = port->watch.get();
        port->thread->run([this, watch, weak = std::weak_ptr<Port>(port)](bool) {
            watch->stop();
            m_mailbox.put([this, weak] {
                if (const auto gone = weak.lock())
                    std::erase(m_retiring, gone);
            });
        });
    }
}

const PortState* RelayHub::find(const std::string& name) const
{
    for (const auto& port : m_ports)
        if (port->config->name == name)
            return port.get();
    return nullptr;
}

RelayHub::Port* RelayHub::lookup(const std::string& name) { return const_cast<Port*>(static_cast<const Port*>(find(name))); }

void RelayHub::notify(const PortChange& change)
{
    for (const auto& listener : m_listeners)
        listener(change);
}

void RelayHub::transact(Port& port, ByteChange change, std::function<void(const Outcome&)> then, bool command,
                        AroundWrite around)
{
    ++port.inFlight;
    // The rule of the configuration this job was queued under, whatever a reload does meanwhile.
    Interlocks locks(port.config->interlock);
    const std::chrono::milliseconds deadTime(port.config->interlockMs);
    port.thread->run([this, &port, command, locks = std::move(locks), deadTime, change = std::move(change),
                      then = std::move(then), around = std::move(around)](bool run) mutable {
        Outcome outcome;
        outcome.ran = run;
        if (run) {
            if (around.before)
                around.before();
            if (change && !locks.empty())
                outcome.error = updateInterlocked(*port.board, *port.thread, locks, deadTime, change, outcome.byte);
            else if (change)
                outcome.error = port.board->update(change, outcome.byte);
            else
                outcome.error = port.board->read(outcome.byte, outcome.origin);
            if (around.after)
                around.after(!outcome.error);
            if (command && !outcome.error)
                port.commandWritten = true;
            if (change && !outcome.error && !port.board->info().readsBack) {
                // A board that cannot report may know only the channels the change switched.
                std::uint8_t known = 0;
                if (port.board->readKnown(outcome.byte, known, outcome.origin))
                    outcome.origin = StateOrigin::Unknown;
            }
            if (change)
                outcome.warning = port.board->takeWarning();
            port.watch->saw(outcome.error, outcome.byte, outcome.origin);
        }
        m_mailbox.put([this, &port, outcome = std::move(outcome), then = std::move(then)] {
            if (!outcome.warning.empty())
                std::cerr << "velmorad: " << outcome.warning << std::endl;
            --port.inFlight;
            then(outcome);
            scheduleWake(port);
            letGoOfRetired();
            maybeStopped();
        });
    });
}

void RelayHub::heard(Port& port, const PortWatch::News& news)
{
    if (news.error)
        failed(port, *news.error);
    if (news.byte)
        answered(port, *news.byte, Source::Other);
    else if (news.unknown)
        answeredUnknown(port);
    if (news.inputsChanged) {
        port.inputs = news.inputs;
        const bool first = !port.haveInputs;
        port.haveInputs = true;
        PortChange change{port, std::nullopt};
        change.inputsChanged = first ? static_cast<std::uint8_t>((1u << port.config->inputCount) - 1) : news.inputsChanged;
        notify(change);
    }
    if (!port.readyAfterPowerOn)
        firstAnswer(port);
    scheduleWake(port);
    maybeStopped();
}

void RelayHub::firstAnswer(Port& port)
{
    if (port.answeredOnce)
        return;
    port.answeredOnce = true;
    if (m_unanswered > 0 && --m_unanswered == 0 && m_ready)
        std::exchange(m_ready, nullptr)();
}

void RelayHub::failed(Port& port, const PortError& error)
{
    PortChange change{port, std::nullopt};
    change.statusChanged = port.online || !port.statusKnown;
    // A board that fails its reads and its writes for one reason is told of once.
    const std::string key = failureKey(error);
    change.newError = change.statusChanged || key != port.errorKey;
    if (change.statusChanged)
        port.statusSince = std::chrono::system_clock::now();
    port.online = false;
    port.statusKnown = true;
    if (change.newError) {
        port.error = describe(error);
        port.errorKey = key;
        log(port) << port.error << std::endl;
    }
    if (change.statusChanged || change.newError)
        notify(change);
}

void RelayHub::answered(Port& port, std::uint8_t byte, Source source)
{
    PortChange change{port, std::nullopt};
    change.statusChanged = !port.online || !port.statusKnown;
    change.byteChanged = !port.haveByte || byte != port.byte;
    if (port.haveByte && byte != port.byte) {
        change.previousByte = port.byte;
        port.history.push_back({std::chrono::system_clock::now(), source, port.byte, byte});
        if (port.history.size() > PortState::HistorySize)
            port.history.pop_front();
        change.entry = &port.history.back();
        log(port) << hexByte(port.byte) << " -> " << hexByte(byte) << " by " << sourceName(source) << std::endl;
    }
    if (change.statusChanged && port.statusKnown)
        log(port) << "answers again" << std::endl;
    if (change.statusChanged)
        port.statusSince = std::chrono::system_clock::now();
    port.haveByte = true;
    port.statusKnown = true;
    port.online = true;
    port.byte = byte;
    port.error.clear();
    if (change.statusChanged || change.byteChanged)
        notify(change);
    checkLimits(port);
    keepByte(port);
    if (!port.channelsChecked) {
        port.channelsChecked = true;
        if (const BoardInfo info = port.board->info(); info.channels > 0 && info.channels < port.config->channels)
            log(port) << info.title << " has " << info.channels << " relays, but " << port.config->channels
                      << " are served; set channels = " << info.channels << " for this port" << std::endl;
    }
    // The port answers: what it was promised, or its power-on state, goes now.
    if (port.pendingPowerOn && !port.powerOnQueued && !m_stopping)
        writePowerOn(port);
    if (port.promises.owed())
        writePromisedOffs(port);
}

void RelayHub::answeredUnknown(Port& port)
{
    PortChange change{port, std::nullopt};
    change.statusChanged = !port.online || !port.statusKnown;
    if (!change.statusChanged)
        return;
    if (port.statusKnown)
        log(port) << "answers again" << std::endl;
    port.statusSince = std::chrono::system_clock::now();
    port.statusKnown = true;
    port.online = true;
    port.error.clear();
    notify(change);
    if (port.promises.owed())
        writePromisedOffs(port);
}

void RelayHub::checkLimits(Port& port)
{
    const std::uint8_t runOut = port.limits.observe(port.byte, Clock::now());
    for (const int n : channelsOn(runOut)) {
        log(port) << "channel " << n << " (" << m_config.channelName(*port.config, n) << ") has been on for its limit of "
                  << port.limits.limit(n) << " s; switching it off" << std::endl;
        port.promises.promiseOff(n, Source::SafetyLimit);
    }
}

void RelayHub::writePromisedOffs(Port& port)
{
    if (port.offQueued || !port.promises.owed() || m_pastDeadline || Clock::now() < port.promises.retryAt())
        return;
    const std::uint8_t mask = port.promises.owed();
    const Source reason = port.promises.reason();
    // Channels with no pulse of their own left: once off, the record lets go of them.
    const std::uint8_t ending = mask & static_cast<std::uint8_t>(~port.promises.pulsing());
    auto recorded = std::make_shared<std::string>();
    port.offQueued = true;
    transact(port, [mask](std::uint8_t current) { return static_cast<std::uint8_t>(current & ~mask); },
             [this, &port, mask, reason, recorded](const Outcome& outcome) {
                 port.offQueued = false;
                 if (!recorded->empty())
                     noteRecord(port, *recorded);
                 if (!outcome.ran)
                     return;
                 if (outcome.error) {
                     failed(port, *outcome.error);
                     if (port.promises.offFailed(Clock::now()))
                         log(port) << "channel " << channelList(mask) << " is still to be switched off ("
                                   << sourceName(reason) << "); trying again" << std::endl;
                     return;
                 }
                 // Written: these channels are owed no longer, whatever came in between.
                 port.promises.offWritten(mask);
                 answered(port, outcome.byte, reason);
             },
             false, {{}, [&port, ending, recorded](bool written) {
                 if (written && ending)
                     *recorded = port.record->ended(ending);
             }});
}

void RelayHub::update(Port& port, ByteChange change, Source source, Done done, AroundWrite around)
{
    const bool command = isCommand(source);
    transact(port, std::move(change), [this, &port, source, done = std::move(done)](const Outcome& outcome) {
        std::string failure;
        if (!outcome.ran) {
            failure = "velmorad stopped before the port's turn came; nothing was written";
        } else if (outcome.error) {
            failed(port, *outcome.error);
            failure = port.error;
        } else {
            // What is published is what the register holds after the write, read back, never
            // what was asked for.
            answered(port, outcome.byte, source);
        }
        if (done)
            done(failure);
    }, command, std::move(around));
}

// One timer per port for whatever it has due next: a pulse's end, a safety limit running out, a
// retry of promised offs, a save of its state file.
void RelayHub::scheduleWake(Port& port)
{
    if (!port.wakeTimer)
        return;
    std::optional<Clock::time_point> next = port.promises.nextWake();
    auto consider = [&](std::optional<Clock::time_point> t) {
        if (t && (!next || *t < *next))
            next = t;
    };
    if (port.online)
        consider(port.limits.nextDeadline());
    if (!port.saving)
        consider(port.saves.due());
    if (!next) {
        port.wakeTimer->cancel();
        return;
    }
    port.wakeTimer->expires_at(*next);
    port.wakeTimer->async_wait([this, &port](const boost::system::error_code& ec) {
        if (!ec)
            wake(port);
    });
}

void RelayHub::wake(Port& port)
{
    port.promises.expire(Clock::now());
    if (port.online)
        checkLimits(port);
    writePromisedOffs(port);
    keepByte(port);
    saveIfDue(port);
    scheduleWake(port);
    letGoOfRetired();
    maybeStopped();
}

void RelayHub::start(bool applyPowerOn, std::function<void()> ready)
{
    m_running = true;
    m_ready = std::move(ready);
    m_unanswered = m_ports.size();
    for (auto& port : m_ports) {
        recoverPulses(*port);
        if (applyPowerOn && port->config->powerOn != PowerOn::Keep) {
            port->readyAfterPowerOn = true;
            beginPowerOn(*port);
        } else if (applyPowerOn && !port->config->interlock.empty()) {
            breakClashes(*port, {});
        }
        startWatch(*port);
    }
    if (m_ports.empty() && m_ready)
        std::exchange(m_ready, nullptr)();
}

void RelayHub::stop(std::chrono::milliseconds limit, std::function<void()> done)
{
    m_running = false;
    m_stopping = true;
    m_stopped = std::move(done);
    // No pulse outlives the daemon with its relay on, also one whose "on" is still queued: its off
    // is owed as soon as it lands. A state file is brought up to date now, not after its interval.
    for (auto* list : {&m_ports, &m_retiring})
        for (auto& port : *list) {
            PortWatch* watch = port->watch.get();
            port->thread->run([watch](bool) { watch->stop(); });
            port->promises.endAll();
            takeUpRecord(*port);
            writePromisedOffs(*port);
            keepByte(*port);
            saveIfDue(*port);
            scheduleWake(*port);
        }
    m_stopLimit.emplace(*m_io, limit);
    m_stopLimit->async_wait([this](const boost::system::error_code& ec) {
        if (!ec)
            stopDeadline();
    });
    maybeStopped();
}

void RelayHub::stopDeadline()
{
    m_pastDeadline = true;
    // What has not begun by now never runs, so nothing is written after the daemon gave up; the
    // transaction that is running ends within the port layer's own deadline.
    for (auto* list : {&m_ports, &m_retiring})
        for (auto& port : *list)
            port->thread->cancelQueued();
    m_files->cancelQueued();
    maybeStopped();
}

void RelayHub::maybeStopped()
{
    if (!m_stopping || !m_stopped)
        return;
    for (auto* list : {&m_ports, &m_retiring})
        for (auto& port : *list) {
            if (port->inFlight > 0)
                return;
            if (!m_pastDeadline && (port->promises.owed() || port->saving || port->saves.due()))
                return;
        }
    if (m_stopLimit)
        m_stopLimit->cancel();
    for (auto* list : {&m_ports, &m_retiring})
        for (auto& port : *list)
            if (const std::uint8_t owed = port->promises.owed())
                log(*port) << "channel " << channelList(owed)
                           << " may still be on: it could not be switched off before exit ("
                           << (port->error.empty() ? "no answer in time" : port->error) << ")" << std::endl;
    std::exchange(m_stopped, nullptr)();
}

}  // namespace velmora::daemon
