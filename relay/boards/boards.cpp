#include "boards/boards.h"

#include "boards/parallel/parallelboard.h"

namespace velmora {

std::unique_ptr<RelayBoard> openBoard(const BoardName& name, const BoardPlaces& places, PortSyscalls& sys)
{
    switch (name.kind) {
    case BoardKind::Hid:
        if (!name.usbPort.empty())
            return std::make_unique<HidRelayBoard>(HidUsbPort(name.usbPort), places.hid, sys);
        return std::make_unique<HidRelayBoard>(name.serial, places.hid, sys);
    case BoardKind::Serial: {
        SerialConfig serial = places.serial;
        serial.frameGap = std::chrono::milliseconds(name.frameGapMs);
        serial.askState = name.askState;
        return std::make_unique<SerialRelayBoard>(name.device, name.channels, serial, sys);
    }
    case BoardKind::Simulated: return std::make_unique<SimulatedBoard>(name.sim, places.sim, sys);
    case BoardKind::Gpio: return std::make_unique<GpioRelayBoard>(name.gpio, places.gpio, sys);
    case BoardKind::Ftdi: return std::make_unique<FtdiRelayBoard>(name.serial, name.channels, places.ftdi, sys);
    case BoardKind::I2c: return std::make_unique<I2cRelayBoard>(name.i2c, name.channels, places.i2c, sys);
    case BoardKind::Modbus: return makeModbusBoard(name.modbus, name.channels, places.modbus, sys);
    case BoardKind::Parallel: break;
    }
    LinuxPortConfig config = places.parallel;
    config.fixedDevice = name.port.device;
    return std::make_unique<ParallelBoard>(std::make_unique<LinuxPortIo>(config, sys), name.port);
}

}  // namespace velmora
