#pragma once

#include "memoryportio.h"

#include <QStringList>

namespace velmora {

// "888:01 632:03": the writes a test saw, in order, for one comparison with the expected stream.
inline QString hexWrites(const std::vector<MemoryPortIo::Write>& writes)
{
    QStringList out;
    for (auto [address, value] : writes)
        out << QStringLiteral("%1:%2").arg(address).arg(value, 2, 16, QChar('0')).toUpper();
    return out.join(' ');
}

}  // namespace velmora
