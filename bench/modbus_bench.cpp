// A command's round trip (a toggle: read the coils, write the one that changes, read them back) on
// a Modbus TCP board, beside the same three requests made with libmodbus alone (the floor: no
// lock, no time limit, no sentence) and beside the parallel port's (a fake ppdev answered in user
// space). The board is whatever answers at NAME; bench/run_modbus_bench.py puts pymodbus there.
//   velmora-bench-modbus NAME ROUNDS LOCK_DIR
#include "boards/boards.h"
#include "fakeparporttree.h"
#include "monotonic.h"
#include "relaycommand.h"

#include <modbus.h>

#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

class Ppdev : public velmora::PortSyscalls {
public:
    int open(const std::string& path, int flags, mode_t mode) override
    {
        const int fd = PortSyscalls::open(path, flags, mode);
        if (path.find("parport") != std::string::npos)
            deviceFd = fd;
        return fd;
    }
    int fstat(int fd, struct stat* st) override
    {
        const int rc = PortSyscalls::fstat(fd, st);
        if (fd == deviceFd) {
            st->st_mode = S_IFCHR | 0660;
            st->st_rdev = makedev(99, 0);
        }
        return rc;
    }
    int ioctl(int, unsigned long request, void* arg) override
    {
        if (request == PPWDATA)
            data = *static_cast<std::uint8_t*>(arg);
        else if (request == PPRDATA)
            *static_cast<std::uint8_t*>(arg) = data;
        return 0;
    }
    std::uint8_t data = 0;
    int deviceFd = -1;
};

void report(const char* name, std::vector<long long> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    std::printf("%s median_ns=%lld p99_ns=%lld n=%zu\n", name, at(0.5), at(0.99), samples.size());
}

template <typename Update>
std::vector<long long> roundTrips(Update update, int rounds)
{
    std::vector<long long> samples;
    for (int i = 0; i < rounds; ++i) {
        const long long start = monotonicNs();
        if (!update(1 + i % 8)) {
            std::fprintf(stderr, "round %d failed\n", i);
            std::exit(1);
        }
        samples.push_back(monotonicNs() - start);
    }
    return samples;
}

auto toggle(int n)
{
    return [n](std::uint8_t current) { return velmora::switchChannels(current, velmora::Switch::Toggle, {n}); };
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: velmora-bench-modbus NAME ROUNDS LOCK_DIR\n");
        return 2;
    }
    std::string why;
    const auto name = velmora::parseBoardName(argv[1], &why);
    if (!name || name->kind != velmora::BoardKind::Modbus || !name->modbus.tcp) {
        std::fprintf(stderr, "not a Modbus TCP board: %s\n", why.c_str());
        return 2;
    }
    const int rounds = std::stoi(argv[2]);
    velmora::BoardPlaces places;
    places.modbus.lockDir = argv[3];
    const auto board = velmora::openBoard(*name, places);
    std::uint8_t back = 0;
    if (const auto error = board->open()) {
        std::fprintf(stderr, "%s\n", velmora::describe(*error).c_str());
        return 1;
    }
    // The floor: the same three requests with libmodbus alone, on a connection kept open. The two
    // take turns, a round each, so that the board's own ups and downs fall on both alike.
    const velmora::ModbusTarget& target = name->modbus;
    modbus_t* ctx = modbus_new_tcp_pi(target.host.c_str(), std::to_string(target.port).c_str());
    if (!ctx || modbus_connect(ctx) != 0 || modbus_set_slave(ctx, target.unit) != 0)
        return 1;
    std::vector<long long> ours, floor;
    for (int i = 0; i < rounds; ++i) {
        const int n = 1 + i % 8;
        long long start = monotonicNs();
        if (const auto error = board->update(toggle(n), back)) {
            std::fprintf(stderr, "%s\n", velmora::describe(*error).c_str());
            return 1;
        }
        ours.push_back(monotonicNs() - start);
        start = monotonicNs();
        std::uint8_t bits[8];
        if (modbus_read_bits(ctx, target.first, 8, bits) != 8 || modbus_write_bit(ctx, target.first + n - 1, !bits[n - 1]) != 1
            || modbus_read_bits(ctx, target.first, 8, bits) != 8)
            return 1;
        floor.push_back(monotonicNs() - start);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    report("modbus_command_round_trip", ours);
    report("modbus_floor_round_trip", floor);

    velmora::FakeParportTree tree;
    Ppdev ppdev;
    velmora::LinuxPortIo port(tree.config(), ppdev);
    report("parallel_command_round_trip",
           roundTrips([&](int n) { return !port.updateData(velmora::Lpt1Address, toggle(n), back); }, rounds));
    return 0;
}
