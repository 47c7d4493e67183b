/*
 * Keeps a port's running pulses in a small text file, so that a later run in the same boot can
 * take them up. recover() comes first and loads the ends, or drops a record that is damaged or of
 * another boot or board. After that begin() notes a pulse before its "on", then landed() or
 * failed() settles it, and ended() forgets it. These change m_ends in memory and pass it to
 * save(), which rewrites the whole file or removes it when no pulse is left. Parsing is strict: a
 * channel line must match what pulseLine() would write.
 */
#include "policies/pulserecord.h"

#include "boards/boardname.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace velmora::daemon {

namespace {

// Call it straight after the failing call, since it reads errno.
std::string failure(const std::string& path) { return path + ": " + std::strerror(errno); }

// A line's fields, split at single spaces; `count` tells how many there were (more than four:
// five).
std::array<std::string_view, 4> fields(std::string_view line, std::size_t& count)
{
    // Two spaces in a row give an empty field that is counted, but a single trailing space adds
    // none: "boot x " counts two fields, just like "boot x".
    std::array<std::string_view, 4> out{};
    for (count = 0; !line.empty() && count <= out.size(); ++count) {
        const std::size_t space = line.find(' ');
        if (count < out.size())
            out[count] = line.substr(0, space);
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    return out;
}

template <typename T> std::optional<T> number(std::string_view text)
{
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up, so "12x" is refused, and so is a value that does not fit the
    // type.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string pulseLine(int channel, std::int64_t end)
{
    return "channel " + std::to_string(channel) + " ends " + std::to_string(end);
}

bool sameBoard(const std::string& a, const std::string& b)
{
    const auto first = parseBoardName(a), second = parseBoardName(b);
    // Two spellings that parse to the same board are equal; if either does not parse, the texts
    // must match exactly.
    return first && second ? *first == *second : a == b;
}

std::string readBootId()
{
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char text[64];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    std::string id(text, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    // An id with a space or newline inside would not fit the record's one-field boot line. It
    // becomes "", with which recover() takes up nothing.
    return id.find_first_of(" \n") == std::string::npos ? id : std::string();
}

}  // namespace

std::int64_t bootTimeMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // 12 s and 345678901 ns make 12345 ms; the rest of the nanoseconds is cut off.
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const std::string& bootId()
{
    static const std::string id = readBootId();
    return id;
}

bool anyPulse(const PulseEnds& ends)
{
    return std::any_of(ends.begin(), ends.end(), [](const auto& end) { return end.has_value(); });
}

std::string pulseRecordText(const PulseRecordForm& record)
{
    std::string text = "boot " + record.boot + "\nboard " + record.board + "\n";
    for (std::size_t i = 0; i < record.ends.size(); ++i)
        if (record.ends[i])
            text += pulseLine(static_cast<int>(i + 1), *record.ends[i]) + "\n";
    return text;
}

std::optional<PulseRecordForm> parsePulseRecord(std::string_view text)
{
    PulseRecordForm record;
    int line = 0;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        if (newline == std::string_view::npos)
            return std::nullopt;  // cut
        const std::string_view current = text.substr(0, newline);
        text.remove_prefix(newline + 1);
        std::size_t count = 0;
        const auto f = fields(current, count);
        // The length check (five for "boot " plus the id) refuses a trailing space, which the
        // field count does not show.
        if (line == 0 && count == 2 && f[0] == "boot" && !f[1].empty() && current.size() == 5 + f[1].size()) {
            record.boot = f[1];
        } else if (line == 1 && current.starts_with("board ") && current.size() > 6) {
            // Taken as the rest of the line, not as a field, so a board name may contain spaces.
            record.board = current.substr(6);
        } else if (line >= 2 && count == 4 && f[0] == "channel" && f[2] == "ends") {
            const auto channel = number<int>(f[1]);
            const auto end = number<std::int64_t>(f[3]);
            // Exactly as written: no sign, no leading zero, no space too many.
            if (!channel || *channel < 1 || *channel > 8 || !end || *end < 0 || current != pulseLine(*channel, *end))
                return std::nullopt;
            auto& slot = record.ends[static_cast<std::size_t>(*channel - 1)];
            if (slot)
                return std::nullopt;  // a channel twice
            slot = *end;
        } else {
            return std::nullopt;
        }
        ++line;
    }
    // Both heading lines are required, while a record without a channel line is still well formed.
    if (line < 2)
        return std::nullopt;
    return record;
}

PulseRecord::PulseRecord(std::string path, std::string board, std::string boot)
    : m_path(std::move(path)), m_board(std::move(board)), m_boot(std::move(boot))
{
}

PulseRecord::Found PulseRecord::recover()
{
    Found found;
    // O_NONBLOCK and no links: whatever stands in the record's place never holds up the port.
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT)
            found.why = "cannot read its record of pulses in flight (" + failure(m_path) + ")";
        return found;
    }
    struct stat st {};
    std::string text(4096, '\0');
    // Stays -1 for anything but a regular file, which is then reported as damaged without being
    // read.
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        n = ::read(fd, text.data(), text.size());
    ::close(fd);
    text.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    const auto record = n < 0 ? std::nullopt : parsePulseRecord(text);
    if (!record)
        found.why = m_path + " is not a record of pulses as velmorad writes it (damaged)";
    else if (m_boot.empty() || record->boot != m_boot)
        found.why = m_path + " speaks of another boot";
    else if (!sameBoard(record->board, m_board))
        found.why = m_path + " is of board " + record->board + ", not " + m_board
            + ": channels pulsing there when velmorad ended may still be on";
    if (!found.why.empty()) {
        found.why += "; its pulses are not taken up";
        m_ends = {};
        if (::unlink(m_path.c_str()) != 0 && errno != ENOENT)
            found.why += " (" + failure(m_path) + ")";
        return found;
    }
    // The ends are kept here as well as returned, so the next save() writes the recovered pulses
    // again instead of losing them.
    found.ends = m_ends = record->ends;
    return found;
}

std::string PulseRecord::begin(int channel, std::chrono::milliseconds length, std::int64_t now)
{
    const auto i = static_cast<std::size_t>(channel - 1);
    m_before[i] = m_ends[i];
    const std::int64_t end = now + length.count();
    // With an earlier end at 5000, a pulse of 3000 begun at 4000 could end at 7000, but 5000 stays
    // in the file: if the process dies now, it is not known whether the "on" was written. landed()
    // then moves the end.
    m_ends[i] = m_before[i] ? std::min(*m_before[i], end) : end;
    return save();
}

std::string PulseRecord::landed(int channel, std::int64_t end)
{
    m_ends[static_cast<std::size_t>(channel - 1)] = end;
    return save();
}

std::string PulseRecord::failed(int channel)
{
    const auto i = static_cast<std::size_t>(channel - 1);
    // begin() left the end as it was, because the earlier one was sooner, so there is nothing to
    // put back.
    if (m_ends[i] == m_before[i])
        return {};
    m_ends[i] = m_before[i];
    return save();
}

std::string PulseRecord::ended(std::uint8_t mask)
{
    bool changed = false;
    for (std::size_t i = 0; i < m_ends.size(); ++i)
        if ((mask & (1u << i)) && m_ends[i]) {
            m_ends[i].reset();
            changed = true;
        }
    // Saves only if a pulse was really dropped, so an off for channels without one costs no file
    // write.
    return changed ? save() : std::string();
}

std::string PulseRecord::save()
{
    // No pulses means no file, and recover() reads a missing file as nothing in flight, without a
    // complaint.
    if (!anyPulse(m_ends))
        return ::unlink(m_path.c_str()) == 0 || errno == ENOENT ? std::string() : failure(m_path);
    const std::string text = pulseRecordText({m_boot, m_board, m_ends});
    const std::string temporary = m_path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return failure(temporary);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The message is built before close(), which could change errno.
    std::string why = written ? std::string() : failure(temporary);
    ::close(fd);
    if (written && ::rename(temporary.c_str(), m_path.c_str()) != 0)
        why = failure(m_path);
    // Only the temporary file is cleared away; the previous record stays under its own name, and
    // m_ends keeps the change for the next save.
    if (!why.empty())
        ::unlink(temporary.c_str());
    return why;
}

}  // namespace velmora::daemon
