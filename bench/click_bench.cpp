// Click to byte: from a mouse click on a channel button to the byte reaching the port interface,
// and "All ON" from the click until its eight captions and fills are updated. Offscreen.
#include "monotonic.h"
#include "program.h"
#include "tform1.h"

#include <QApplication>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

class TimingPort : public velmora::PortIo {
public:
    velmora::PortResult writeData(int, std::uint8_t) override
    {
        lastWrite = monotonicNs();
        return {};
    }
    velmora::PortResult readData(int, std::uint8_t& value) override
    {
        value = 0;
        return {};
    }
    velmora::PortResult updateData(int address, const velmora::ByteChange& change, std::uint8_t& value) override
    {
        value = change(0);
        return writeData(address, value);
    }
    velmora::PortResult readStatus(int, std::uint8_t& value) override
    {
        value = 0;
        return {};
    }
    long long lastWrite = 0;
};

void report(const char* name, std::vector<long long> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    std::printf("%s median_ns=%lld p99_ns=%lld n=%zu\n", name, at(0.5), at(0.99), samples.size());
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    TimingPort port;
    velmora::Program program(port);
    velmora::TForm1& window = program.form1();
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    auto* channel = window.findChild<QToolButton*>("SpeedButton1");
    auto* allOn = window.findChild<QToolButton*>("SpeedButton9");
    auto* allOff = window.findChild<QToolButton*>("SpeedButton10");

    const int rounds = 5000;
    std::vector<long long> click, group;
    for (int i = 0; i < rounds; ++i) {
        const long long start = monotonicNs();
        QTest::mouseClick(channel, Qt::LeftButton);
        click.push_back(port.lastWrite - start);
    }
    for (int i = 0; i < rounds; ++i) {
        QTest::mouseClick(allOff, Qt::LeftButton);  // so that every All ON changes all eight
        const long long start = monotonicNs();
        QTest::mouseClick(allOn, Qt::LeftButton);
        group.push_back(monotonicNs() - start);
    }
    report("click_to_byte", click);
    report("all_on_updated", group);
    return 0;
}
