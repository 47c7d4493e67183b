// The floor for velmorad's benchmarks: a libmosquitto client that does no port work at all and
// answers each command on BASE/PORT/relay/N/set by publishing its payload on BASE/PORT/relay/N,
// with the same broker, QoS (1 for commands, 0 for state) and hops as the daemon.
//
//   velmora-bench-mqtt-floor HOST PORT BASE
#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void onConnect(mosquitto* m, void* base, int rc)
{
    if (rc != 0) {
        std::fprintf(stderr, "floor: refused: %s\n", mosquitto_connack_string(rc));
        std::exit(1);
    }
    const std::string filter = *static_cast<std::string*>(base) + "/+/relay/+/set";
    mosquitto_subscribe(m, nullptr, filter.c_str(), 1);
}

void onMessage(mosquitto* m, void*, const mosquitto_message* message)
{
    std::string topic = message->topic;
    topic.resize(topic.size() - 4);  // without "/set"
    mosquitto_publish(m, nullptr, topic.c_str(), message->payloadlen, message->payload, 0, true);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: velmora-bench-mqtt-floor HOST PORT BASE\n");
        return 2;
    }
    std::string base = argv[3];
    mosquitto_lib_init();
    mosquitto* m = mosquitto_new("velmora-bench-floor", true, &base);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m, onConnect);
    mosquitto_message_callback_set(m, onMessage);
    if (mosquitto_connect(m, argv[1], std::atoi(argv[2]), 30) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "floor: cannot connect\n");
        return 1;
    }
    mosquitto_loop_forever(m, -1, 1);
    return 0;
}
