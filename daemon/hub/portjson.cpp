/*
 * Turns one history entry into a JSON object whose keys keep the order written here.
 */
#include "hub/portjson.h"

namespace velmora::daemon {

nlohmann::ordered_json historyJson(const HistoryEntry& entry)
{
    return {
        {"time", isoTime(entry.time)},
        {"source", sourceName(entry.source)},
        {"byte", entry.byte},
        {"previous", entry.previous},
    };
}

}  // namespace velmora::daemon
