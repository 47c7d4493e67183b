#include "main/run.h"

#include "http/httpserver.h"
#include "mqtt/mqttbridge.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <systemd/sd-daemon.h>

#include <csignal>
#include <iostream>
#include <memory>

namespace velmora::daemon {

namespace {

// The front ends could not be built after the hub took the new configuration (the checks that
// can fail ran before it did; what is left is a library that refuses to set up). The hub's
// promises are kept to the end, then systemd starts the daemon again: the exit status is not the
// one that tells it not to.
int stopAfterFailedFrontEnds(RelayHub& hub, boost::asio::io_context& io)
{
    std::cerr << "velmorad: cannot serve the new configuration; stopping with every pulse ended and every promised "
                 "off written, for systemd to start the daemon again"
              << std::endl;
    sd_notify(0, "STOPPING=1");
    hub.stop(std::chrono::seconds(2), [&] { io.stop(); });
    io.run();
    return 1;
}

}  // namespace

RunEnd runConfiguration(RelayHub& hub, Serving& serving, SignalOwner& signals, const Reloader& reload, bool first,
                        bool reloadAtOnce)
{
    const Config& config = serving.settings.config;
    RunEnd end;
    boost::asio::io_context io;
    hub.attach(io);
    std::unique_ptr<MqttBridge> bridge;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<HttpServer> local;  // velmoractl and the window, on the local socket
    try {
        if (config.mqtt.enabled)
            bridge = std::make_unique<MqttBridge>(io, config, hub, serving.settings.password);
        if (config.http.enabled) {
            server = std::make_unique<HttpServer>(io, config, hub, serving.settings.token, std::move(serving.tls));
            server->start(serving.http->fd());
        }
        if (serving.local) {
            local = std::make_unique<HttpServer>(io, config, hub, std::string(), std::nullopt, HttpServer::Listener::Local);
            local->startLocal(serving.local->fd(), serving.local->lpGroup());
        }
    } catch (const std::exception& error) {
        std::cerr << "velmorad: " << error.what() << std::endl;
        // At the start nothing has been written yet: a configuration that cannot be served is an
        // error of the configuration.
        end.status = first ? 2 : stopAfterFailedFrontEnds(hub, io);
        hub.detach();
        return end;
    }

    // The loop ends once every part that is finishing has finished: the hub's stop, the front
    // ends' goodbyes.
    enum class Ending { None, Reload, Stop } ending = Ending::None;
    int finishing = 0;
    auto partDone = [&] {
        if (--finishing == 0)
            io.stop();
    };
    auto stopFrontEnds = [&] {
        ++finishing;
        if (server)
            server->stop();
        if (local)
            local->stop();
        if (bridge)
            bridge->stop(std::chrono::seconds(2), partDone);
        else
            partDone();
    };
    auto stop = [&] {
        if (ending == Ending::Stop)
            return;
        sd_notify(0, "STOPPING=1");
        // Stopping during a reload: the daemon ends instead of starting anew, and its promises
        // are kept all the same.
        const bool frontEndsStopping = ending == Ending::Reload;
        ending = Ending::Stop;
        end.next.reset();
        std::cerr << "velmorad: stopping" << std::endl;
        ++finishing;
        // Pulses end first, while MQTT and HTTP still tell what happens.
        hub.stop(std::chrono::seconds(2), [&, frontEndsStopping] {
            if (!frontEndsStopping)
                stopFrontEnds();
            partDone();
        });
    };
    auto reloadNow = [&] {
        if (ending != Ending::None) {
            // The file may have changed after it was read: it is read again once the reload is done.
            end.reloadAgain = ending == Ending::Reload;
            return;
        }
        // Everything that can fail is done here, while this configuration is served: a reload
        // that fails leaves it, and the hub, exactly as they were.
        try {
            end.next = reload(serving);
        } catch (const std::exception& error) {
            std::cerr << "velmorad: not reloaded, the configuration in use stays: " << error.what() << std::endl;
            return;
        }
        sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu",
                   static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch()).count()));
        std::cerr << "velmorad: reloading the configuration" << std::endl;
        ending = Ending::Reload;
        stopFrontEnds();
    };
    const auto watch = signals.watch(io, [&](int signal) {
        if (signal == SIGHUP)
            reloadNow();
        else
            stop();
    });
    if (reloadAtOnce)
        boost::asio::post(io, reloadNow);

    // A hung loop stops answering systemd's watchdog, which then restarts the daemon.
    boost::asio::steady_timer watchdog(io);
    std::uint64_t watchdogUsec = 0;
    std::function<void()> pet = [&] {
        sd_notify(0, "WATCHDOG=1");
        watchdog.expires_after(std::chrono::microseconds(watchdogUsec / 2));
        watchdog.async_wait([&](const boost::system::error_code& ec) {
            if (!ec)
                pet();
        });
    };
    if (sd_watchdog_enabled(0, &watchdogUsec) > 0 && watchdogUsec > 0)
        pet();

    auto ready = [&] {
        sd_notifyf(0, "READY=1\nSTATUS=serving %zu port%s", config.ports.size(), config.ports.size() == 1 ? "" : "s");
    };
    // The power-on state is written once, when the daemon starts, never at a reload.
    if (first)
        hub.start(true, ready);
    else
        ready();
    if (bridge)
        bridge->start();
    io.run();
    hub.detach();
    return end;
}

}  // namespace velmora::daemon
