// The Modbus boards of a program built without libmodbus: the emulated PC's static programs
// (Debian ships libmodbus as a shared library alone).
#include "boards/modbus/modbusboard.h"
#include "boards/modbus/modbusname.h"

namespace velmora {

namespace {

class NoModbusBoard : public RelayBoard {
public:
    NoModbusBoard(const ModbusTarget& target, int channels)
    {
        m_info.kind = BoardKind::Modbus;
        m_info.name = modbusNameText(target);
        m_info.title = modbusTitle(target);
        m_info.channels = channels;
    }
    BoardInfo info() const override { return m_info; }
    PortResult open() override { return failure(PortOperation::Read); }
    PortResult read(std::uint8_t&, StateOrigin&) override { return failure(PortOperation::Read); }
    PortResult write(std::uint8_t) override { return failure(PortOperation::Write); }
    PortResult update(const ByteChange&, std::uint8_t&) override { return failure(PortOperation::Write); }
    PortResult readInputs(std::uint8_t&) override { return noInputs(m_info); }

private:
    PortError failure(PortOperation op) const
    {
        PortError e;
        e.kind = PortErrorKind::NoPort;
        e.operation = op;
        e.board = m_info.title;
        e.reason = "this program is built without Modbus (a static program, and libmodbus is a shared library)";
        e.hint = "Use the velmoractl, velmorad or velmora of the package.";
        return e;
    }
    BoardInfo m_info;
};

}  // namespace

std::unique_ptr<RelayBoard> makeModbusBoard(const ModbusTarget& target, int channels, const ModbusConfig&, PortSyscalls&)
{
    return std::make_unique<NoModbusBoard>(target, channels);
}

}  // namespace velmora
