/*
 * Keeps one relay byte per port in a small text file, plus marker files whose mere presence is the
 * information, and decides when the byte is due for saving. Saving goes through a temporary file
 * renamed over the real one, and reading accepts only the exact five characters that saving
 * produces. SaveSchedule does no file work: changed() makes a save due, due() gives its time,
 * start() hands out the byte, and finished() must follow before due() gives a time again.
 */
#include "policies/poweronstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora::daemon {

namespace {

// Reads errno, so it has to be called before another system call can overwrite the error being
// reported.
std::string failure(const std::string& path) { return path + ": " + std::strerror(errno); }

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", the directory a relative name is
// resolved in.
std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string savedByteText(std::uint8_t byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x\n", byte);
    return text;
}

std::optional<std::uint8_t> parseSavedByte(std::string_view text)
{
    if (text.size() != 5 || text[0] != '0' || text[1] != 'x' || text[4] != '\n')
        return std::nullopt;
    const int high = hexDigit(text[2]), low = hexDigit(text[3]);
    if (high < 0 || low < 0)
        return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

SavedByte readSavedByte(const std::string& path)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {std::nullopt, failure(path)};
    struct stat st {};
    SavedByte saved;
    if (::fstat(fd, &st) != 0) {
        saved.why = failure(path);
    } else if (!S_ISREG(st.st_mode)) {
        saved.why = path + " is not a regular file";
    } else {
        // Larger than the five characters of a valid file, so that a file with extra text is read
        // as longer and refused instead of passing on its first five.
        char text[16];
        const ssize_t n = ::read(fd, text, sizeof text);
        if (n < 0)
            saved.why = failure(path);
        else if (!(saved.byte = parseSavedByte(std::string_view(text, static_cast<std::size_t>(n)))))
            saved.why = path + " does not hold a byte as the daemon writes it (damaged)";
    }
    ::close(fd);
    return saved;
}

std::string saveByte(const std::string& path, std::uint8_t byte, bool& stale)
{
    stale = false;
    const std::string text = savedByteText(byte);
    const std::string temporary = path + ".new";
    std::string why;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = failure(temporary);
    } else {
        // A short write counts as a failure too. The data is synced before the rename, or a power
        // cut could leave the new name on a file without its contents.
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        if (!written)
            why = failure(temporary);
        ::close(fd);
        if (written && ::rename(temporary.c_str(), path.c_str()) != 0)
            why = failure(path);
    }
    if (why.empty()) {
        const int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return {};
    }
    // The file now holds an older byte than the port: it must not be restored. Removed, or
    // emptied (which "restore" takes for damaged) where the directory refuses a removal but the
    // file itself can still be written.
    ::unlink(temporary.c_str());
    // A file that is already gone is as good as one removed: either way there is no older byte to
    // restore.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return why;
    const int old = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (old >= 0) {
        ::close(old);
        return why;
    }
    stale = true;
    return why;
}

std::string RuntimeMarkers::path(const std::string& port, std::string_view kind) const
{
    return m_directory + "/" + port + "." + std::string(kind);
}

bool RuntimeMarkers::has(const std::string& port, std::string_view kind) const
{
    struct stat st {};
    // lstat looks at the name itself, so even a link that points nowhere counts as a marker.
    return ::lstat(path(port, kind).c_str(), &st) == 0;
}

std::string RuntimeMarkers::set(const std::string& port, std::string_view kind, bool on) const
{
    const std::string file = path(port, kind);
    if (!on)
        return ::unlink(file.c_str()) == 0 || errno == ENOENT ? std::string() : failure(file);
    // Without O_EXCL, setting a marker that already exists succeeds and changes nothing.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return failure(file);
    ::close(fd);
    return {};
}

bool SaveSchedule::changed(std::uint8_t byte, Time)
{
    // The same byte again is saved already, being saved, or due (a failed save stays due).
    if (m_byte == byte)
        return false;
    m_byte = byte;
    m_dirty = true;
    return true;
}

std::optional<SaveSchedule::Time> SaveSchedule::due() const
{
    if (!m_dirty || m_running || !m_byte)
        return std::nullopt;
    // Both waits must be over: the interval since the last start and the pause after a failure,
    // which success resets to the clock's epoch.
    return std::max(m_lastStart + SaveInterval, m_retryAt);
}

std::uint8_t SaveSchedule::start(Time now)
{
    m_running = true;
    // Cleared at the start, not at the end, so that a byte changed while this save runs sets it
    // again and gets a save of its own.
    m_dirty = false;
    m_lastStart = now;
    return *m_byte;
}

bool SaveSchedule::finished(bool ok, Time now)
{
    m_running = false;
    if (ok) {
        const bool recovered = m_failures > 0;
        m_failures = 0;
        m_retryAt = {};
        return recovered;
    }
    // Not saved: the byte is still to be written, after a pause that grows while the disk fails.
    m_dirty = true;
    ++m_failures;
    // The pause doubles with each failure in a row: 1, 2, 4, 8, 16, 32 s, then 64 cut to 60.
    // Capping the exponent at 6 keeps the shift in range however long the failures last.
    m_retryAt = now + std::min<std::chrono::seconds>(std::chrono::seconds(60), std::chrono::seconds(1) * (1 << std::min(m_failures - 1, 6)));
    return m_failures == 1;
}

}  // namespace velmora::daemon
