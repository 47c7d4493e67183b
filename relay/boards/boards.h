#pragma once

#include "boards/ftdi/ftdiboard.h"
#include "boards/gpio/gpioboard.h"
#include "boards/hid/hidboard.h"
#include "boards/i2c/i2cboard.h"
#include "boards/modbus/modbusboard.h"
#include "boards/parallel/linuxportio.h"
#include "boards/relayboard.h"
#include "boards/serial/serialboard.h"
#include "boards/sim/simboard.h"

#include <memory>

namespace velmora {

// Where each kind of board is looked for: the machine's places unless a test says otherwise.
struct BoardPlaces {
    LinuxPortConfig parallel;
    HidConfig hid;
    SerialConfig serial;
    SimConfig sim;
    GpioConfig gpio;
    FtdiConfig ftdi;
    I2cConfig i2c;
    ModbusConfig modbus;
};

// The board a name stands for. Nothing is opened yet: each call finds and opens what it needs,
// so that a board missing now works once it is plugged in. A parallel port named by address is
// not checked here: callers refuse an address that is no parallel port (isParallelPortAddress)
// and a device that is no ppdev device (notAPpdevDevice) first, and give a device's address.
std::unique_ptr<RelayBoard> openBoard(const BoardName& name, const BoardPlaces& places = {},
                                      PortSyscalls& sys = PortSyscalls::system());

}  // namespace velmora
