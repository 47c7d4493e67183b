#pragma once

#include "portio.h"

#include <map>
#include <utility>
#include <vector>

namespace velmora {

// A port that remembers every write and holds a data register per address.
class MemoryPortIo : public PortIo {
public:
    using Write = std::pair<int, int>;  // (address, byte)

    PortResult writeData(int address, std::uint8_t value) override
    {
        writes.emplace_back(address, value);
        registers[address] = value;
        return {};
    }

    PortResult readData(int address, std::uint8_t& value) override
    {
        value = registers.count(address) ? registers[address] : 0;
        return {};
    }

    PortResult updateData(int address, const ByteChange& change, std::uint8_t& value) override
    {
        if (auto error = readData(address, value))
            return error;
        value = change(value);
        if (auto error = writeData(address, value))
            return error;
        return readData(address, value);
    }

    PortResult readStatus(int address, std::uint8_t& value) override
    {
        value = statuses.count(address) ? statuses[address] : 0;
        return {};
    }

    std::vector<Write> writes;
    std::map<int, std::uint8_t> registers;
    std::map<int, std::uint8_t> statuses;  // the status register (base + 1) by base address
};

// Fails every transfer with a given error while `failing` is set, and works like MemoryPortIo
// otherwise, so that tests can see a port recover.
class FailingPortIo : public MemoryPortIo {
public:
    explicit FailingPortIo(PortError error) : error(std::move(error)) {}

    PortResult writeData(int address, std::uint8_t value) override
    {
        ++attempts;
        if (!failing)
            return MemoryPortIo::writeData(address, value);
        PortError e = error;
        e.address = address;
        return e;
    }

    PortResult readData(int address, std::uint8_t& value) override
    {
        ++reads;
        if (!failing)
            return MemoryPortIo::readData(address, value);
        PortError e = error;
        e.address = address;
        e.operation = PortOperation::Read;
        return e;
    }

    PortResult readStatus(int address, std::uint8_t& value) override
    {
        if (!failing)
            return MemoryPortIo::readStatus(address, value);
        PortError e = error;
        e.address = address;
        e.operation = PortOperation::Read;
        return e;
    }

    PortError error;
    bool failing = true;
    int attempts = 0;
    int reads = 0;
};

}  // namespace velmora
