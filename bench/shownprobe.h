#pragma once

#include "monotonic.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>

// Prints "shown NS" on the event loop's first turn after show(), and "painted NS" once the window's
// first paint has been drawn and flushed (what the user sees), then quits.
inline void reportShownAndPainted(QWidget* window)
{
    QTimer::singleShot(0, [] { std::printf("shown %lld\n", monotonicNs()); });
    struct Watcher : QObject {
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Paint && !seen) {
                seen = true;
                // Runs once the whole window has been painted and flushed.
                QTimer::singleShot(0, [] {
                    std::printf("painted %lld\n", monotonicNs());
                    std::fflush(stdout);
                    QCoreApplication::quit();
                });
            }
            return false;
        }
        bool seen = false;
    };
    auto* watcher = new Watcher;
    watcher->setParent(window);
    window->installEventFilter(watcher);
}
