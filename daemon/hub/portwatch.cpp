#include "hub/portwatch.h"

namespace velmora::daemon {

PortWatch::PortWatch(RelayBoard& board, Executor thread, Tell tell)
    : m_board(board), m_tell(std::move(tell)), m_dataTimer(thread), m_inputTimer(thread),
      m_schedule(std::chrono::milliseconds(m_settings.inputPollMs)), m_thread(thread), m_confirmTimer(thread)
{
}

PortWatch::~PortWatch() { closeEvents(); }

void PortWatch::configure(const Settings& settings)
{
    const bool inputsMoved = settings.inputCount != m_settings.inputCount || settings.invert != m_settings.invert
        || settings.eventLines != m_settings.eventLines;
    const bool inputsStart = m_settings.inputCount == 0 && settings.inputCount > 0;
    // Other lines, or another debounce to ask of the kernel: a request anew. The same lines keep
    // their request over a reload, and with it every edge that comes meanwhile.
    const bool requestAnew = settings.eventLines != m_settings.eventLines
        || (!settings.eventLines.empty() && settings.debounceMs != m_settings.debounceMs);
    m_settings = settings;
    if (requestAnew) {
        closeEvents();
        m_events.reset();
    }
    m_schedule.setPoll(std::chrono::milliseconds(settings.inputPollMs));
    for (Debouncer& debouncer : m_debouncers)
        debouncer.setDebounce(std::chrono::milliseconds(settings.debounceMs));
    if (inputsMoved) {
        m_haveInputs = false;
        m_debouncers.fill(Debouncer(std::chrono::milliseconds(settings.debounceMs)));
    }
    if (eventsWanted()) {
        if (m_events && m_events->debouncedByKernel())
            for (Debouncer& debouncer : m_debouncers)
                debouncer.setDebounce({});
        if (m_running && requestAnew) {
            m_dataTimer.cancel();
            pollData();
        } else if (m_running && inputsMoved && m_events && m_events->isOpen()) {
            publishLevels();
        }
        return;
    }
    if (m_running && inputsStart)
        pollInputs();
}

void PortWatch::start()
{
    if (m_running)
        return;
    m_running = true;
    m_byte.reset();
    m_failure.reset();
    m_toldUnknown = false;
    pollData();
    pollInputs();
}

void PortWatch::stop()
{
    m_running = false;
    m_dataTimer.cancel();
    m_inputTimer.cancel();
    closeEvents();
}

void PortWatch::saw(const PortResult& result, std::uint8_t byte, StateOrigin origin)
{
    forgetEventsIfGone(result);
    if (result) {
        m_failure = failureKey(*result);
    } else if (origin == StateOrigin::Unknown) {
        m_failure.reset();
        m_toldUnknown = true;
    } else {
        m_failure.reset();
        m_byte = byte;
    }
}

bool PortWatch::failureIsNews(const PortResult& result)
{
    const std::string key = failureKey(*result);
    const bool news = m_failure != key;
    m_failure = key;
    return news;
}

void PortWatch::pollData()
{
    if (!m_running)
        return;
    std::uint8_t byte = 0;
    StateOrigin origin = StateOrigin::Board;
    // Input lines that could not be had are tried again first: while they fail, the port does.
    PortResult result = eventsWanted() && !(m_events && m_events->isOpen()) ? openEvents() : PortResult{};
    if (!result)
        result = m_board.read(byte, origin);
    forgetEventsIfGone(result);
    if (result) {
        if (failureIsNews(result))
            m_tell(News{result, std::nullopt, false, 0, {}});
    } else if (origin == StateOrigin::Unknown) {
        if (m_failure || !m_toldUnknown) {
            m_failure.reset();
            m_toldUnknown = true;
            m_tell(News{std::nullopt, std::nullopt, true, 0, {}});
        }
    } else if (m_failure || m_byte != byte) {
        m_failure.reset();
        m_byte = byte;
        m_tell(News{std::nullopt, byte, false, 0, {}});
    }
    m_dataTimer.expires_after(std::chrono::milliseconds(m_settings.pollMs));
    m_dataTimer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec)
            pollData();
    });
}

// One short transaction: the status register under the port's lock and claim, no longer than a
// relay write holds the port.
void PortWatch::pollInputs()
{
    if (!m_running || m_settings.inputCount == 0 || eventsWanted())
        return;
    std::uint8_t status = 0;
    const PortResult result = m_board.readInputs(status);
    if (result) {
        if (failureIsNews(result))
            m_tell(News{result, std::nullopt, false, 0, {}});
    } else {
        // Answering again: what its data register holds is news too.
        if (m_failure) {
            m_byte.reset();
            m_dataTimer.cancel();
            pollData();
        }
        News news;
        const auto now = Debouncer::Clock::now();
        for (int k = 1; k <= m_settings.inputCount; ++k) {
            const auto i = static_cast<std::size_t>(k - 1);
            const bool on = inputHigh(status, k) != m_settings.invert[i];
            if (m_debouncers[i].read(on, now) || !m_haveInputs)
                news.inputsChanged |= static_cast<std::uint8_t>(1u << i);
            news.inputs[i] = m_debouncers[i].level().value_or(on);
        }
        m_haveInputs = true;
        if (news.inputsChanged)
            m_tell(news);
    }
    bool pending = false;
    for (int k = 1; k <= m_settings.inputCount; ++k)
        pending = pending || m_debouncers[static_cast<std::size_t>(k - 1)].pending();
    m_inputTimer.expires_after(m_schedule.next(pending));
    m_inputTimer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec)
            pollInputs();
    });
}

}  // namespace velmora::daemon
