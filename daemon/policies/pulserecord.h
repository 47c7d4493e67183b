#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::daemon {

// Milliseconds of CLOCK_BOOTTIME. A pulse's end is kept on it because it runs on through a
// suspend (so does the relay's time) and starts again at boot, when /run is emptied as well.
std::int64_t bootTimeMs();
// This boot's id (/proc/sys/kernel/random/boot_id), read once; "" when it cannot be read.
const std::string& bootId();

// The end of each channel's pulse, in bootTimeMs(); channel n at [n - 1].
using PulseEnds = std::array<std::optional<std::int64_t>, 8>;
bool anyPulse(const PulseEnds& ends);

// The pulses in flight on one port, as a file of its own beside the once-a-boot markers:
//
//   boot 4f0c1d8e-...        the boot it speaks of
//   board lpt1               the board, as boardNameText() writes it
//   channel 3 ends 81234567  a pulse's end in bootTimeMs()
//
// Anything else is damaged and never taken up.
struct PulseRecordForm {
    std::string boot;
    std::string board;
    PulseEnds ends{};
};
std::string pulseRecordText(const PulseRecordForm& record);
std::optional<PulseRecordForm> parsePulseRecord(std::string_view text);

// The record of one port, kept by the port's thread in the order of its writes, so that after a
// kill -9 the file never lacks a pulse whose "on" may have been written: it holds a pulse before
// its "on" is written, and lets go of it only after its off was written. Replaced by rename, never
// torn; not synced, since a power cut takes /run with it.
class PulseRecord {
public:
    PulseRecord(std::string path, std::string board, std::string boot);
    const std::string& path() const { return m_path; }
    const PulseEnds& ends() const { return m_ends; }

    struct Found {
        PulseEnds ends{};
        std::string why;  // a record found and not taken up: damaged, of another boot or board
    };
    // Once, before any pulse: the pulses a run before this one left in flight, when the record
    // speaks of this boot and this board. One that does not is removed.
    Found recover();

    // Each returns "" or why the file could not be brought up to date.
    // A pulse's "on" is about to be written at `now`: until it is known to have landed, the
    // channel's end is the earliest it can have (an earlier pulse's end stays, if sooner).
    std::string begin(int channel, std::chrono::milliseconds length, std::int64_t now);
    // The "on" was written; the pulse ends at `end`.
    std::string landed(int channel, std::int64_t end);
    // The "on" was not written: the channel's end is what it was before.
    std::string failed(int channel);
    // The off of these channels was written: their pulses are over.
    std::string ended(std::uint8_t mask);

private:
    std::string save();

    std::string m_path;
    std::string m_board;
    std::string m_boot;
    PulseEnds m_ends{};
    PulseEnds m_before{};  // each channel's end before the pulse whose "on" is being written
};

}  // namespace velmora::daemon
