// Drives velmorad (or the floor) through the broker and measures it.
//
//   velmora-bench-mqtt HOST PORT BASE rtt COUNT     command -> state round trips, one at a time
//   velmora-bench-mqtt HOST PORT BASE flood COUNT   COUNT toggles as fast as possible
//
// rtt switches BASE/lpt1/relay/1 ON and OFF in turn and waits for the state message that says so.
// flood toggles channels 1..8 in turn and counts the state messages that come back (each toggle
// changes one relay, so one message each); it waits at most two minutes for the last.
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::string base;
    bool subscribed = false;
    long received = 0;
    std::string last;
};

void onConnect(mosquitto* m, void* self, int rc)
{
    auto* s = static_cast<State*>(self);
    if (rc != 0) {
        std::fprintf(stderr, "client: refused\n");
        std::exit(1);
    }
    const std::string filter = s->base + "/lpt1/relay/+";
    mosquitto_subscribe(m, nullptr, filter.c_str(), 1);
}

void onSubscribe(mosquitto*, void* self, int, int, const int*)
{
    auto* s = static_cast<State*>(self);
    std::lock_guard lock(s->mutex);
    s->subscribed = true;
    s->changed.notify_all();
}

void onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    if (message->retain)
        return;  // what was there before we came
    auto* s = static_cast<State*>(self);
    std::lock_guard lock(s->mutex);
    ++s->received;
    s->last.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    s->changed.notify_all();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: velmora-bench-mqtt HOST PORT BASE rtt|flood COUNT\n");
        return 2;
    }
    State state;
    state.base = argv[3];
    const std::string mode = argv[4];
    const long count = std::atol(argv[5]);
    mosquitto_lib_init();
    mosquitto* m = mosquitto_new(nullptr, true, &state);
    mosquitto_max_inflight_messages_set(m, 0);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m, onConnect);
    mosquitto_subscribe_callback_set(m, onSubscribe);
    mosquitto_message_callback_set(m, onMessage);
    if (mosquitto_connect(m, argv[1], std::atoi(argv[2]), 60) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "client: cannot connect\n");
        return 1;
    }
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.subscribed; });
    lock.unlock();

    if (mode == "rtt") {
        std::vector<long long> samples;
        for (long i = 0; i < count; ++i) {
            const std::string payload = i % 2 == 0 ? "ON" : "OFF";
            const std::string topic = state.base + "/lpt1/relay/1/set";
            lock.lock();
            const long before = state.received;
            lock.unlock();
            const auto start = Clock::now();
            mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
            lock.lock();
            if (!state.changed.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return state.received > before && state.last == payload; })) {
                std::fprintf(stderr, "client: no answer to command %ld\n", i);
                return 1;
            }
            lock.unlock();
            samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        }
        std::sort(samples.begin(), samples.end());
        std::printf("rtt median_ns=%lld p99_ns=%lld n=%zu\n", samples[samples.size() / 2],
                    samples[static_cast<std::size_t>(0.99 * (samples.size() - 1))], samples.size());
    } else {
        const auto start = Clock::now();
        for (long i = 0; i < count; ++i) {
            const std::string topic = state.base + "/lpt1/relay/" + std::to_string(i % 8 + 1) + "/set";
            mosquitto_publish(m, nullptr, topic.c_str(), 6, "TOGGLE", 1, false);
        }
        lock.lock();
        state.changed.wait_for(lock, std::chrono::minutes(2), [&] { return state.received >= count; });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("flood sent=%ld received=%ld seconds=%.3f per_second=%.0f\n", count, state.received, seconds,
                    state.received / seconds);
        lock.unlock();
    }
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    return 0;
}
