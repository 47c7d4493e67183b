/*
 * Gives each test its own directory tree for the port layer, which is pointed at it through
 * config(), so no real port or lock directory is touched. Tests add ports with addPort and read
 * back writes to the /dev/port file with devPortByte.
 */
#pragma once

#include "boards/parallel/linuxportio.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace velmora {

// A throw-away /proc/sys/dev/parport and /dev: parport0 at 0x378, parport1 at 0x278, the
// kernel's "default" entry, plain files for the device nodes and a 1 KiB file for /dev/port.
class FakeParportTree {
public:
    FakeParportTree()
    {
        char pattern[] = "/tmp/velmora-tree-XXXXXX";
        root = ::mkdtemp(pattern);
        std::filesystem::create_directories(root / "proc/default");
        std::filesystem::create_directories(root / "dev");
        std::filesystem::create_directories(root / "lock");
        // 888 is 0x378 and 632 is 0x278: the base is written in decimal.
        addPort("parport0", 888);
        addPort("parport1", 632);
        // Offsets 0 to 1023 exist, so both bases above fall inside the file.
        std::ofstream(root / "dev/port") << std::string(1024, '\0');
    }
    ~FakeParportTree() { std::filesystem::remove_all(root); }

    // Without a device, the port is listed under proc but has no node.
    void addPort(const std::string& name, long long base, bool withDevice = true)
    {
        std::filesystem::create_directories(root / "proc" / name);
        std::ofstream(root / "proc" / name / "base-addr") << base << "\t0\n";
        if (withDevice)
            std::ofstream(root / "dev" / name);
    }

    std::string dev(const std::string& name) const { return (root / "dev" / name).string(); }
    std::string lock(int address) const { return (root / "lock" / ("velmora-" + hexAddress(address) + ".lock")).string(); }

    LinuxPortConfig config() const
    {
        LinuxPortConfig c;
        c.procRoot = (root / "proc").string();
        c.devDir = (root / "dev").string();
        c.devPort = dev("port");
        c.lockDir = (root / "lock").string();
        return c;
    }

    unsigned char devPortByte(int offset) const
    {
        // Opened anew on each call, so it sees the latest write.
        std::ifstream in(root / "dev/port", std::ios::binary);
        in.seekg(offset);
        return static_cast<unsigned char>(in.get());
    }

    std::filesystem::path root;
};

}  // namespace velmora
