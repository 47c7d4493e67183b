// A GPIO board's input lines: one request of inputs with both edges, apart from the relays' own.
#include "boards/gpio/gpioboard.h"

#include <linux/gpio.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora {

namespace {

// Outside the kernel's uAPI headers: what a driver without debounce may leak to userspace.
constexpr int KernelENOTSUPP = 524;

std::string describedLine(const GpioLineFound& line)
{
    return std::to_string(line.offset) + (line.name.empty() ? "" : " " + line.name);
}

}  // namespace

class GpioInputLines : public EventInputs {
public:
    GpioInputLines(GpioRelayBoard& board, EventInputSettings settings) : m_board(board), m_settings(std::move(settings))
    {
        m_described = m_settings.lines;
    }
    ~GpioInputLines() override { close(); }

    PortResult open() override;
    bool isOpen() const override { return m_fd >= 0; }
    int fd() const override { return m_fd; }
    bool debouncedByKernel() const override { return m_kernelDebounce; }
    PortResult levels(std::vector<bool>& high) override;
    PortResult edges(std::vector<InputEdge>& out) override;
    void close() override
    {
        if (m_fd >= 0)
            m_board.m_sys.close(m_fd);
        m_fd = -1;
    }
    std::vector<std::string> described() const override { return m_described; }

private:
    PortError error(PortErrorKind kind, const std::string& reason, const std::string& hint) const
    {
        PortError e;
        e.kind = kind;
        e.operation = PortOperation::Read;
        e.board = m_board.m_title;
        e.reason = reason;
        e.hint = hint;
        return e;
    }
    PortResult request(GpioRelayBoard::Chip& chip);
    // A failure of the request's descriptor: the chip gone is let go, to be found again.
    PortError failed(int err)
    {
        PortError e = m_board.failure(err, PortOperation::Read, m_device);
        // A chip gone is the board's failure as its relays tell it too: one sentence, told once.
        if (e.kind == PortErrorKind::DeviceGone)
            close();
        else
            e.reason = "its input lines: " + e.reason;
        return e;
    }

    GpioRelayBoard& m_board;
    EventInputSettings m_settings;
    std::vector<unsigned> m_offsets;
    std::vector<std::string> m_described;
    std::string m_device;
    int m_fd = -1;
    bool m_kernelDebounce = false;
};

PortResult GpioInputLines::open()
{
    close();
    GpioRelayBoard::Chip chip;
    PortResult result = m_board.findChip(PortOperation::Read, chip);
    if (!result)
        result = request(chip);
    m_board.closeChip(chip);
    return result;
}

PortResult GpioInputLines::request(GpioRelayBoard::Chip& chip)
{
    m_device = chip.device;
    std::vector<unsigned> offsets;
    if (auto e = m_board.offsetsOf(PortOperation::Read, chip, m_settings.lines, offsets))
        return e;
    // An input request on a relay's line would stop driving it: the relay would follow the pin's pull.
    std::vector<unsigned> relays;
    if (!m_board.offsetsOf(PortOperation::Read, chip, m_board.m_lines.lines, relays))
        for (std::size_t k = 0; k < offsets.size(); ++k)
            if (const auto r = std::find(relays.begin(), relays.end(), offsets[k]); r != relays.end())
                return error(PortErrorKind::NoPort,
                             "line " + describedLine(chip.lines[offsets[k]]) + " is relay channel "
                                 + std::to_string(r - relays.begin() + 1) + "'s line and input "
                                 + std::to_string(k + 1) + "'s",
                             "An input needs a line of its own: take the line out of the board's lines or out of "
                             "the inputs.");
    gpio_v2_line_request req{};
    std::copy(offsets.begin(), offsets.end(), req.offsets);
    req.num_lines = static_cast<std::uint32_t>(offsets.size());
    std::strncpy(req.consumer, m_board.m_config.consumer.c_str(), sizeof req.consumer - 1);
    req.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    const std::uint64_t all = (std::uint64_t(1) << offsets.size()) - 1;
    if (m_settings.debounce.count() > 0) {
        req.config.num_attrs = 1;
        req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
        req.config.attrs[0].attr.debounce_period_us = static_cast<std::uint32_t>(m_settings.debounce.count());
        req.config.attrs[0].mask = all;
    }
    int rc = m_board.m_sys.ioctl(chip.fd, GPIO_V2_GET_LINE_IOCTL, &req);
    m_kernelDebounce = rc == 0 && req.config.num_attrs == 1;
    // A kernel or chip that cannot debounce refuses the attribute: the lines are taken without it,
    // and the caller debounces the edges itself.
    if (rc < 0 && req.config.num_attrs == 1 && (errno == EINVAL || errno == EOPNOTSUPP || errno == KernelENOTSUPP)) {
        req.config.num_attrs = 0;
        req.config.attrs[0] = {};
        rc = m_board.m_sys.ioctl(chip.fd, GPIO_V2_GET_LINE_IOCTL, &req);
    }
    if (rc < 0) {
        const int err = errno;
        if (err != EBUSY)
            return m_board.failure(err, PortOperation::Read, chip.device);
        std::vector<std::string> held;
        for (const unsigned offset : offsets)
            if (chip.lines[offset].used)
                held.push_back("line " + describedLine(chip.lines[offset]) + " is held by "
                               + (chip.lines[offset].consumer.empty() ? std::string("the kernel or a program that gave no name")
                                                                      : "'" + chip.lines[offset].consumer + "'"));
        std::string reason = "its input lines are held by another program";
        if (!held.empty()) {
            reason.clear();
            for (const std::string& h : held)
                reason += (reason.empty() ? "" : ", ") + h;
        }
        PortError e = error(PortErrorKind::Busy, reason, "A GPIO line has one holder at a time: stop the program that holds it.");
        e.object = chip.device;
        return e;
    }
    m_fd = req.fd;
    // Edges are read until none is left: a descriptor watched for edges must never block the port's thread.
    int on = 1;
    m_board.m_sys.ioctl(m_fd, FIONBIO, &on);
    m_offsets = std::move(offsets);
    m_described.clear();
    for (const unsigned offset : m_offsets)
        m_described.push_back(describedLine(chip.lines[offset]));
    return {};
}

PortResult GpioInputLines::levels(std::vector<bool>& high)
{
    if (m_fd < 0)
        if (auto e = open())
            return e;
    gpio_v2_line_values values{};
    values.mask = (std::uint64_t(1) << m_offsets.size()) - 1;
    if (m_board.m_sys.ioctl(m_fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0)
        return failed(errno);
    high.assign(m_offsets.size(), false);
    for (std::size_t i = 0; i < m_offsets.size(); ++i)
        high[i] = (values.bits >> i) & 1;
    return {};
}

PortResult GpioInputLines::edges(std::vector<InputEdge>& out)
{
    out.clear();
    if (m_fd < 0)
        return failed(ENODEV);
    for (;;) {
        gpio_v2_line_event events[16];
        const ssize_t n = m_board.m_sys.read(m_fd, events, sizeof events);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return {};
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed(errno);
        if (n == 0)  // the chip was taken away under the request
            return failed(ENODEV);
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) {
            const auto at = std::find(m_offsets.begin(), m_offsets.end(), events[i].offset);
            if (at == m_offsets.end())
                continue;
            out.push_back({static_cast<std::size_t>(at - m_offsets.begin()), events[i].id == GPIO_V2_LINE_EVENT_RISING_EDGE,
                           events[i].timestamp_ns});
        }
        if (static_cast<std::size_t>(n) < sizeof events)
            return {};
    }
}

std::unique_ptr<EventInputs> GpioRelayBoard::eventInputs(const EventInputSettings& settings)
{
    return std::make_unique<GpioInputLines>(*this, settings);
}

}  // namespace velmora
