#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::daemon {

// The byte power_on = "restore" brings back: one file per port in the state directory, holding
// exactly what savedByteText() makes ("0x81\n"). Anything else is damaged, never a guess: "0x8"
// or a cut "0x81" restore nothing.
std::string savedByteText(std::uint8_t byte);
std::optional<std::uint8_t> parseSavedByte(std::string_view text);

struct SavedByte {
    std::optional<std::uint8_t> byte;
    std::string why;  // why there is none: "path: No such file or directory", "path does not hold ..."
};
// Reads the file without ever blocking on it: only a regular file is read (a FIFO or a device in
// its place is refused at once), and no link is followed.
SavedByte readSavedByte(const std::string& path);

// Writes the byte so that a power cut leaves the old file or the new one, never a torn one
// (temporary file, fsync, rename, fsync of the directory). Returns why it failed, or "". A failed
// save must not leave an older byte for the next start to restore: the file is then removed, or
// emptied where the directory refuses that; `stale` is set when neither worked.
std::string saveByte(const std::string& path, std::uint8_t byte, bool& stale);

// Markers under the runtime directory (/run, which every boot empties): the port's power-on state
// has been written this boot, so a service that restarts after a crash or a watchdog kill finds
// the relays as the crashed process left them; and a port whose saved byte could not be brought
// up to date nor removed.
class RuntimeMarkers {
public:
    explicit RuntimeMarkers(std::string directory) : m_directory(std::move(directory)) {}
    const std::string& directory() const { return m_directory; }

    bool has(const std::string& port, std::string_view kind) const;
    // "" or why the marker could not be made or removed.
    std::string set(const std::string& port, std::string_view kind, bool on) const;

    static constexpr std::string_view PowerOnDone = "power-on";
    static constexpr std::string_view Stale = "stale";

private:
    std::string path(const std::string& port, std::string_view kind) const;
    std::string m_directory;
};

// When a port's byte is written to its file: a change is saved at most SaveInterval later, saves
// of a busy port are merged (the file gets the latest byte, not every one), one save runs at a
// time, and after a failed save the next try waits (1 s, growing to a minute) for the disk to
// recover. So after kill -9 the file holds the port's byte of at most about SaveInterval (plus
// one sync) before the kill. No I/O: the hub runs the saves it is told to.
class SaveSchedule {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    static constexpr std::chrono::milliseconds SaveInterval{100};

    // True when this byte is news: the one the file holds, or is about to, needs no save.
    bool changed(std::uint8_t byte, Time now);
    // When the next save should start; nothing when none is needed or one is running.
    std::optional<Time> due() const;
    // A save starts now: the byte to write.
    std::uint8_t start(Time now);
    // It ended. True when this is news for the log (the first failure of a run, or the first
    // success after failures).
    bool finished(bool ok, Time now);
    bool failing() const { return m_failures > 0; }

private:
    std::optional<std::uint8_t> m_byte;  // to be saved
    bool m_dirty = false;
    bool m_running = false;
    Time m_lastStart{};
    Time m_retryAt{};
    int m_failures = 0;
};

}  // namespace velmora::daemon
