#include "boards/gpio/gpioboard.h"

#include "boards/gpio/gpioname.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/gpio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace velmora {

namespace {

// A name from the kernel's fixed-size field. Any process holding a line chooses its consumer
// name, so control bytes are replaced before it reaches a terminal or a log.
std::string fixedText(const char* text, std::size_t size)
{
    std::string out(text, strnlen(text, size));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

std::string joined(const std::vector<std::string>& words, const char* between)
{
    std::string text;
    for (const std::string& w : words)
        text += (text.empty() ? "" : between) + w;
    return text;
}

// "17 GPIO17" or "4" for a line without a name.
std::string lineText(const GpioLineFound& line)
{
    return std::to_string(line.offset) + (line.name.empty() ? "" : " " + line.name);
}

std::string holder(const GpioLineFound& line)
{
    return line.consumer.empty() ? "the kernel or a program that gave no name" : "'" + line.consumer + "'";
}

// What to do about a chip this user may not open: join the group the node belongs to, or, where
// only root may open it (plain Debian), give the chips to a group first.
std::string accessHint(PortSyscalls& sys, const std::string& device)
{
    struct stat st {};
    if (sys.stat(device, &st) == 0 && st.st_gid != 0) {
        if (const group* g = ::getgrgid(st.st_gid))
            return std::string("Add your user to the group ") + g->gr_name + " ('sudo adduser $USER " + g->gr_name
                + "') and log in again.";
    }
    return "Only root may open it here. Give the GPIO chips to a group with a udev rule (SUBSYSTEM==\"gpio\", "
           "KERNEL==\"gpiochip*\", GROUP=\"gpio\", MODE=\"0660\" in /etc/udev/rules.d/60-gpio.rules, after 'sudo "
           "addgroup --system gpio'), join that group and log in again; or let velmorad, run as a service, hold the "
           "board.";
}

int lineInfo(PortSyscalls& sys, int fd, unsigned offset, GpioLineFound& line)
{
    gpio_v2_line_info info{};
    info.offset = offset;
    if (sys.ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) < 0)
        return errno;
    line.offset = offset;
    line.name = fixedText(info.name, sizeof info.name);
    line.consumer = fixedText(info.consumer, sizeof info.consumer);
    line.used = info.flags & GPIO_V2_LINE_FLAG_USED;
    line.output = info.flags & GPIO_V2_LINE_FLAG_OUTPUT;
    line.activeLow = info.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW;
    return 0;
}

// The chip's label and lines through an open descriptor; 0 or the errno.
int askChip(PortSyscalls& sys, int fd, std::string& label, std::vector<GpioLineFound>& lines)
{
    gpiochip_info info{};
    if (sys.ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) < 0)
        return errno;
    label = fixedText(info.label, sizeof info.label);
    lines.assign(info.lines, {});
    for (unsigned i = 0; i < info.lines; ++i)
        if (const int err = lineInfo(sys, fd, i, lines[i]))
            return err;
    return 0;
}

// The gpiochipN entries of a directory, in number order.
std::vector<std::string> chipNames(const std::string& dir)
{
    std::vector<std::pair<unsigned long, std::string>> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (gpioChipDevice(name) == name)
            found.emplace_back(std::stoul(name.substr(8)), name);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found)
        names.push_back(std::move(f.second));
    return names;
}

std::string defaultConsumer()
{
    std::string name = program_invocation_short_name;
    return name.substr(0, GPIO_MAX_NAME_SIZE - 1);
}

}  // namespace

std::vector<GpioChipFound> listGpioChips(const GpioConfig& config, PortSyscalls& sys)
{
    std::vector<GpioChipFound> chips;
    for (const std::string& name : chipNames(config.devDir)) {
        GpioChipFound chip;
        chip.name = name;
        chip.device = config.devDir + "/" + name;
        const int fd = sys.open(chip.device, O_RDONLY | O_CLOEXEC);
        const int err = fd < 0 ? errno : askChip(sys, fd, chip.label, chip.lines);
        if (fd >= 0)
            sys.close(fd);
        if (err) {
            chip.lines.clear();
            chip.problem = chip.device + ": " + std::strerror(err);
            if (err == EACCES || err == EPERM)
                chip.problem += ". " + accessHint(sys, chip.device);
        }
        chips.push_back(std::move(chip));
    }
    return chips;
}

GpioRelayBoard::GpioRelayBoard(GpioLines lines, GpioConfig config, PortSyscalls& sys)
    : m_lines(std::move(lines)), m_config(std::move(config)), m_sys(sys)
{
    if (m_config.consumer.empty())
        m_config.consumer = defaultConsumer();
    m_title = "GPIO relay board " + m_lines.chip + (m_lines.lines.size() == 1 ? " line " : " lines ") + joined(m_lines.lines, ",");
    BoardName name;
    name.kind = BoardKind::Gpio;
    name.gpio = m_lines;
    m_info.kind = BoardKind::Gpio;
    m_info.name = boardNameText(name);
    m_info.title = m_title;
    m_info.model = "GPIO relay board (" + std::to_string(m_lines.lines.size()) + " lines"
        + (m_lines.activeLow ? ", active-low)" : ")");
    m_info.channels = static_cast<int>(m_lines.lines.size());
    m_info.heldWhileOpen = true;
    if (const std::string device = gpioChipDevice(m_lines.chip); !device.empty())
        m_info.device = m_config.devDir + "/" + device;
}

GpioRelayBoard::~GpioRelayBoard() { release(); }

BoardInfo GpioRelayBoard::info() const
{
    const std::lock_guard guard(m_infoMutex);
    return m_info;
}

std::uint64_t GpioRelayBoard::flags(bool output) const
{
    return (output ? GPIO_V2_LINE_FLAG_OUTPUT : 0) | (m_lines.activeLow ? GPIO_V2_LINE_FLAG_ACTIVE_LOW : 0);
}

void GpioRelayBoard::release()
{
    if (m_lineFd >= 0)
        m_sys.close(m_lineFd);
    m_lineFd = -1;
    m_output = false;
}

void GpioRelayBoard::closeChip(Chip& chip)
{
    if (chip.fd >= 0)
        m_sys.close(chip.fd);
    chip.fd = -1;
}

PortError GpioRelayBoard::failure(int err, PortOperation op, const std::string& object) const
{
    PortError e = boardError(err, op, m_title, object);
    if (e.kind == PortErrorKind::PermissionDenied)
        e.hint = accessHint(m_sys, object);
    else if (e.kind == PortErrorKind::DeviceGone)
        e.hint = "'velmoractl list' shows the GPIO chips there are; a chip on USB (CP2112) may have been unplugged.";
    else
        e.hint = "The next command tries again.";
    return e;
}

PortError GpioRelayBoard::busy(PortOperation op, Chip& chip) const
{
    std::vector<std::string> held;
    for (const unsigned offset : m_offsets) {
        GpioLineFound line;
        if (lineInfo(m_sys, chip.fd, offset, line) == 0 && line.used)
            held.push_back("line " + lineText(line) + " is held by " + holder(line));
    }
    PortError e = boardError(EBUSY, op, m_title, chip.device);
    e.reason = held.empty() ? "its lines are held by another program" : joined(held, ", ");
    e.hint = "A GPIO line has one holder at a time: switch these relays through the program that holds them (velmorad: "
             "its HTTP API or MQTT), or stop it.";
    return e;
}

PortResult GpioRelayBoard::findChip(PortOperation op, Chip& chip)
{
    if (const std::string device = gpioChipDevice(m_lines.chip); !device.empty()) {
        chip.device = m_config.devDir + "/" + device;
        chip.fd = m_sys.open(chip.device, O_RDONLY | O_CLOEXEC);
        if (chip.fd < 0)
            return failure(errno, op, chip.device);
        if (const int err = askChip(m_sys, chip.fd, chip.label, chip.lines))
            return failure(err, op, chip.device);
        return {};
    }
    // By label: every chip is asked, since two chips may carry one label (two CP2112s).
    std::vector<std::string> matches, others;
    std::optional<PortError> unasked;
    for (const std::string& name : chipNames(m_config.devDir)) {
        Chip candidate;
        candidate.device = m_config.devDir + "/" + name;
        candidate.fd = m_sys.open(candidate.device, O_RDONLY | O_CLOEXEC);
        const int err = candidate.fd < 0 ? errno : askChip(m_sys, candidate.fd, candidate.label, candidate.lines);
        if (err) {
            closeChip(candidate);
            if (!unasked)
                unasked = failure(err, op, candidate.device);
            continue;
        }
        if (candidate.label != m_lines.chip) {
            others.push_back(name + " (" + candidate.label + ")");
            closeChip(candidate);
            continue;
        }
        matches.push_back(candidate.device);
        if (chip.fd < 0)
            chip = std::move(candidate);
        else
            closeChip(candidate);
    }
    if (matches.size() == 1)
        return {};
    closeChip(chip);
    if (matches.empty() && unasked)
        return unasked;
    PortError e;
    e.kind = PortErrorKind::NoPort;
    e.operation = op;
    e.board = m_title;
    if (matches.empty()) {
        e.reason = "no GPIO chip is labelled '" + m_lines.chip + "' ("
            + (others.empty() ? "there is none in " + m_config.devDir : "there are " + joined(others, ", ")) + ")";
        e.hint = "Name the chip as 'velmoractl list' shows it.";
    } else {
        e.reason = std::to_string(matches.size()) + " GPIO chips are labelled '" + m_lines.chip + "' (" + joined(matches, " and ")
            + ")";
        e.hint = "Name one by its device, e.g. gpio:" + std::filesystem::path(matches[0]).filename().string() + ":"
            + joined(m_lines.lines, ",") + (m_lines.activeLow ? ":active-low" : "") + ".";
    }
    return e;
}

// The offsets of lines written as offsets or names, in order, or an error that lists the chip's lines.
PortResult GpioRelayBoard::offsetsOf(PortOperation op, const Chip& chip, const std::vector<std::string>& lines,
                                     std::vector<unsigned>& offsets) const
{
    offsets.clear();
    for (const std::string& written : lines) {
        const auto byName = std::find_if(chip.lines.begin(), chip.lines.end(),
                                         [&](const GpioLineFound& l) { return !l.name.empty() && l.name == written; });
        const bool digits = written.find_first_not_of("0123456789") == std::string::npos;
        std::optional<unsigned> offset;
        if (byName != chip.lines.end())
            offset = byName->offset;
        else if (digits && written.size() < 4 && std::stoul(written) < chip.lines.size())
            offset = static_cast<unsigned>(std::stoul(written));
        if (!offset) {
            std::vector<std::string> has;
            for (const GpioLineFound& l : chip.lines)
                has.push_back(lineText(l));
            PortError e;
            e.kind = PortErrorKind::NoPort;
            e.operation = op;
            e.board = m_title;
            e.reason = chip.device + " (" + chip.label + ") has no line " + (digits ? "" : "named ") + "'" + written
                + "'; its " + std::to_string(chip.lines.size()) + " lines: " + (has.empty() ? "none" : joined(has, ", "));
            e.hint = "Name lines by their offset or name, as this list or 'velmoractl list' shows them.";
            return e;
        }
        if (std::find(offsets.begin(), offsets.end(), *offset) != offsets.end()) {
            PortError e;
            e.kind = PortErrorKind::NoPort;
            e.operation = op;
            e.board = m_title;
            e.reason = "line " + lineText(chip.lines[*offset]) + " is named twice";
            e.hint = "Give each channel a line of its own.";
            return e;
        }
        offsets.push_back(*offset);
    }
    return {};
}

PortResult GpioRelayBoard::resolve(PortOperation op, Chip& chip)
{
    if (auto error = findChip(op, chip))
        return error;
    {
        const std::lock_guard guard(m_infoMutex);
        m_info.device = chip.device;
        m_info.model = "GPIO relay board (" + chip.label + ", " + std::to_string(m_lines.lines.size()) + " lines"
            + (m_lines.activeLow ? ", active-low)" : ")");
    }
    std::vector<unsigned> offsets;
    if (auto error = offsetsOf(op, chip, m_lines.lines, offsets)) {
        closeChip(chip);
        return error;
    }
    m_offsets = std::move(offsets);
    return {};
}

PortResult GpioRelayBoard::request(PortOperation op, const std::uint8_t* levels)
{
    Chip chip;
    if (auto error = resolve(op, chip)) {
        closeChip(chip);
        return error;
    }
    gpio_v2_line_request req{};
    std::copy(m_offsets.begin(), m_offsets.end(), req.offsets);
    req.num_lines = static_cast<std::uint32_t>(m_offsets.size());
    std::strncpy(req.consumer, m_config.consumer.c_str(), sizeof req.consumer - 1);
    req.config.flags = flags(levels != nullptr);
    if (levels) {
        // The levels ride in the request itself: the kernel sets each value before it turns the
        // line into an output.
        req.config.num_attrs = 1;
        req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        req.config.attrs[0].attr.values = *levels & mask();
        req.config.attrs[0].mask = mask();
    }
    PortResult result;
    if (m_sys.ioctl(chip.fd, GPIO_V2_GET_LINE_IOCTL, &req) < 0)
        result = errno == EBUSY ? busy(op, chip) : failure(errno, op, chip.device);
    else {
        m_lineFd = req.fd;
        m_output = levels != nullptr;
    }
    closeChip(chip);
    return result;
}

PortResult GpioRelayBoard::getValues(PortOperation op, std::uint8_t& state)
{
    gpio_v2_line_values values{};
    values.mask = mask();
    if (m_sys.ioctl(m_lineFd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0)
        return failure(errno, op, m_info.device);
    state = static_cast<std::uint8_t>(values.bits & mask());
    return {};
}

PortResult GpioRelayBoard::setValues(PortOperation op, std::uint8_t state)
{
    gpio_v2_line_values values{};
    values.bits = state & mask();
    values.mask = mask();
    if (m_sys.ioctl(m_lineFd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) < 0)
        return failure(errno, op, m_info.device);
    return {};
}

PortResult GpioRelayBoard::makeOutputs(PortOperation op, std::uint8_t state)
{
    gpio_v2_line_config config{};
    config.flags = flags(true);
    config.num_attrs = 1;
    config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    config.attrs[0].attr.values = state & mask();
    config.attrs[0].mask = mask();
    if (m_sys.ioctl(m_lineFd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) < 0)
        return failure(errno, op, m_info.device);
    m_output = true;
    return {};
}

// Takes the free lines as they are and reads them; holding, turns them into outputs at the
// levels read, else lets go of them again.
PortResult GpioRelayBoard::keep(PortOperation op, std::uint8_t& state)
{
    if (auto error = request(op, nullptr))
        return error;
    PortResult result = getValues(op, state);
    if (!result && m_config.hold)
        result = makeOutputs(op, state);
    if (result || !m_config.hold)
        release();
    return result;
}

PortResult GpioRelayBoard::open()
{
    const std::lock_guard guard(m_mutex);
    if (m_lineFd >= 0)
        return {};
    if (m_config.hold) {
        std::uint8_t state = 0;
        return keep(PortOperation::Read, state);
    }
    Chip chip;
    PortResult result = resolve(PortOperation::Read, chip);
    closeChip(chip);
    return result;
}

PortResult GpioRelayBoard::read(std::uint8_t& state, StateOrigin& origin)
{
    const std::lock_guard guard(m_mutex);
    origin = StateOrigin::Board;
    PortResult result = m_lineFd < 0 ? keep(PortOperation::Read, state) : getValues(PortOperation::Read, state);
    if (result && result->kind == PortErrorKind::DeviceGone)
        release();
    return result;
}

PortResult GpioRelayBoard::write(std::uint8_t state)
{
    const std::lock_guard guard(m_mutex);
    PortResult result;
    if (m_lineFd < 0)
        result = request(PortOperation::Write, &state);
    else
        result = m_output ? setValues(PortOperation::Write, state) : makeOutputs(PortOperation::Write, state);
    // A line is let go only when its chip is gone: letting go of a line that failed once would
    // leave its relay to the pin's pull.
    if (result && result->kind == PortErrorKind::DeviceGone)
        release();
    return result;
}

PortResult GpioRelayBoard::update(const ByteChange& change, std::uint8_t& readBack)
{
    const std::lock_guard guard(m_mutex);
    PortResult result;
    if (m_lineFd < 0)
        result = request(PortOperation::Write, nullptr);
    std::uint8_t current = 0;
    if (!result)
        result = getValues(PortOperation::Write, current);
    if (!result) {
        const std::uint8_t target = change(current) & mask();
        result = m_output ? setValues(PortOperation::Write, target) : makeOutputs(PortOperation::Write, target);
    }
    if (!result)
        result = getValues(PortOperation::Write, readBack);
    if (result && (result->kind == PortErrorKind::DeviceGone || !m_output))
        release();
    return result;
}


// The lines' levels (1 = high, whatever :active-low says), as velmoractl's `inputs` shows them:
// taken as they are and let go again, so that nothing changes; held already, as they are held.
PortResult GpioRelayBoard::readInputs(std::uint8_t& status)
{
    const std::lock_guard guard(m_mutex);
    const bool held = m_lineFd >= 0;
    PortResult result = held ? PortResult{} : request(PortOperation::Read, nullptr);
    if (!result)
        result = getValues(PortOperation::Read, status);
    if (!held)
        release();
    if (!result && m_lines.activeLow)
        status = static_cast<std::uint8_t>(~status & mask());
    return result;
}

}  // namespace velmora
