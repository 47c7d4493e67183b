// A GPIO port's input lines, watched on the port's own thread through their edges.
#include "hub/portwatch.h"

namespace velmora::daemon {

namespace {

Debouncer::Time edgeTime(const InputEdge& edge)
{
    // The kernel stamps edges with CLOCK_MONOTONIC, the steady clock's own.
    return edge.timestampNs ? Debouncer::Time(std::chrono::nanoseconds(edge.timestampNs)) : Debouncer::Clock::now();
}

}  // namespace

PortResult PortWatch::openEvents()
{
    if (!m_events)
        m_events = m_board.eventInputs({m_settings.eventLines, std::chrono::milliseconds(m_settings.debounceMs)});
    if (!m_events)
        return noInputs(m_board.info());
    if (m_events->isOpen())
        return {};
    if (auto error = m_events->open())
        return error;
    // What the kernel does not debounce, we do.
    const std::chrono::milliseconds ours(m_events->debouncedByKernel() ? 0 : m_settings.debounceMs);
    m_debouncers.fill(Debouncer(ours));
    m_pendingSince.fill({});
    m_haveInputs = false;
    try {
        m_eventFd.emplace(m_thread, m_events->fd());
    } catch (const boost::system::system_error& error) {
        // A descriptor the loop cannot wait on: a failure of the port's, never one of the thread's.
        m_events->close();
        PortError e;
        e.operation = PortOperation::Read;
        e.board = m_board.info().title;
        e.reason = std::string("its input lines cannot be watched: ") + error.what();
        e.hint = "The next poll tries again.";
        return e;
    }
    // The levels of a new request are published at once, whatever was told before it.
    std::vector<bool> high;
    if (auto error = m_events->levels(high)) {
        closeEvents();
        return error;
    }
    for (std::size_t i = 0; i < high.size() && i < MaxInputs; ++i)
        m_lastHigh[i] = high[i];
    publishLevels();
    waitForEdges();
    return {};
}

void PortWatch::closeEvents()
{
    m_confirmTimer.cancel();
    if (m_eventFd) {
        // The request owns the descriptor: the watch only lets go of its hold on it.
        m_eventFd->release();
        m_eventFd.reset();
    }
    if (m_events)
        m_events->close();
    m_pendingSince.fill({});
}

// The board's chip went away: the inputs' request went with it, though a kernel before 6.x may
// never wake its descriptor to say so. It is requested anew once the chip is back.
void PortWatch::forgetEventsIfGone(const PortResult& result)
{
    if (result && result->kind == PortErrorKind::DeviceGone && m_events && m_events->isOpen())
        closeEvents();
}

void PortWatch::waitForEdges()
{
    m_eventFd->async_wait(boost::asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
        if (ec != boost::asio::error::operation_aborted)
            onEdges();
    });
}

// Tells every input's level as it is now, through debouncers that start afresh (a new request,
// lines read the other way round): a first level counts at once.
void PortWatch::publishLevels()
{
    News news;
    const auto now = Debouncer::Clock::now();
    for (int k = 1; k <= m_settings.inputCount && k <= MaxInputs; ++k) {
        const auto i = static_cast<std::size_t>(k - 1);
        feed(i, m_lastHigh[i], now, news);
        news.inputsChanged |= static_cast<std::uint8_t>(1u << i);
        news.inputs[i] = m_debouncers[i].level().value_or(false);
    }
    m_haveInputs = true;
    if (news.inputsChanged)
        m_tell(news);
}

void PortWatch::feed(std::size_t i, bool high, Debouncer::Time at, News& news)
{
    if (i >= MaxInputs)
        return;
    m_lastHigh[i] = high;
    Debouncer& debouncer = m_debouncers[i];
    const bool wasPending = debouncer.pending();
    if (debouncer.read(high != m_settings.invert[i], at))
        news.inputsChanged |= static_cast<std::uint8_t>(1u << i);
    if (!debouncer.pending())
        m_pendingSince[i].reset();
    else if (!wasPending)
        m_pendingSince[i] = at;
}

void PortWatch::onEdges()
{
    if (!m_running || !m_events || !m_events->isOpen())
        return;
    std::vector<InputEdge> edges;
    News news;
    PortResult result = m_events->edges(edges);
    if (!result)
        for (const InputEdge& edge : edges)
            feed(edge.input, edge.high, edgeTime(edge), news);
    // The level after the edges: an edge the kernel's buffer dropped leaves no wrong level behind.
    std::vector<bool> high;
    if (!result)
        result = m_events->levels(high);
    if (result) {
        closeEvents();  // tried again at the next poll, as the board is
        if (failureIsNews(result))
            m_tell(News{result, std::nullopt, false, 0, {}});
        return;
    }
    const auto now = Debouncer::Clock::now();
    for (std::size_t i = 0; i < high.size() && i < MaxInputs; ++i)
        if (high[i] != m_lastHigh[i])
            feed(i, high[i], now, news);
    if (news.inputsChanged) {
        for (int k = 1; k <= m_settings.inputCount && k <= MaxInputs; ++k)
            news.inputs[static_cast<std::size_t>(k - 1)] = m_debouncers[static_cast<std::size_t>(k - 1)].level().value_or(false);
        m_tell(news);
    }
    confirmLater();
    waitForEdges();
}

// A level that began to differ and has seen no edge since is confirmed once it held for the
// debounce time: no edge comes to say so.
void PortWatch::confirmLater()
{
    std::optional<Debouncer::Time> due;
    for (const auto& since : m_pendingSince)
        if (since && (!due || *since < *due))
            due = since;
    if (!due) {
        m_confirmTimer.cancel();
        return;
    }
    m_confirmTimer.expires_at(*due + std::chrono::milliseconds(m_settings.debounceMs));
    m_confirmTimer.async_wait([this](const boost::system::error_code& ec) {
        if (ec || !m_running || !m_events || !m_events->isOpen())
            return;
        News news;
        const auto now = Debouncer::Clock::now();
        for (std::size_t i = 0; i < MaxInputs; ++i)
            if (m_pendingSince[i] && now - *m_pendingSince[i] >= std::chrono::milliseconds(m_settings.debounceMs))
                feed(i, m_lastHigh[i], now, news);
        if (news.inputsChanged) {
            for (int k = 1; k <= m_settings.inputCount && k <= MaxInputs; ++k)
                news.inputs[static_cast<std::size_t>(k - 1)] = m_debouncers[static_cast<std::size_t>(k - 1)].level().value_or(false);
            m_tell(news);
        }
        confirmLater();
    });
}

}  // namespace velmora::daemon
