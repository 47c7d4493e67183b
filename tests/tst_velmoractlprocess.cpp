// velmoractl as the process a user runs, on the simulated board: every signal that would end it
// during a pulse ends the pulse first, and a pulse's end that meets a board another program holds
// is tried again, or said to have failed.
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

struct Sim {
    QTemporaryDir runtime;
    Sim() { QDir(runtime.path()).mkdir("velmora"); QFile::setPermissions(runtime.filePath("velmora"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); }

    QProcess* start(const QStringList& args)
    {
        auto* ctl = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        // No daemon: the machine's /run/velmorad may have one that serves a "sim" of its own.
        env.insert("VELMORA_RUNTIME_DIR", runtime.path());
        ctl->setProcessEnvironment(env);
        ctl->start(VELMORACTL, QStringList{"--port", "sim"} + args);
        ctl->waitForStarted();
        return ctl;
    }

    // What the board holds, as velmoractl reads it.
    int state()
    {
        std::unique_ptr<QProcess> get(start({"get"}));
        get->waitForFinished(5000);
        return get->readAllStandardOutput().split('\n').first().toInt(nullptr, 16);
    }

    bool waitFor(int byte)
    {
        for (int i = 0; i < 200; ++i) {
            if (state() == byte)
                return true;
            QTest::qWait(10);
        }
        return false;
    }
};

}  // namespace

class TestVelmoractlProcess : public QObject {
    Q_OBJECT
private slots:
    void signalsEndThePulseFirst_data()
    {
        QTest::addColumn<int>("signal");
        for (const int s : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGTERM, SIGHUP, SIGINT})
            QTest::addRow("%s", strsignal(s)) << s;
        QTest::newRow("SIGRTMIN") << SIGRTMIN;
    }

    void signalsEndThePulseFirst()
    {
        QFETCH(int, signal);
        Sim sim;
        std::unique_ptr<QProcess> pulse(sim.start({"pulse", "2", "20000"}));
        QVERIFY(sim.waitFor(0x02));
        ::kill(static_cast<pid_t>(pulse->processId()), signal);
        QVERIFY(pulse->waitForFinished(5000));
        QCOMPARE(pulse->exitStatus(), QProcess::NormalExit);
        QCOMPARE(pulse->exitCode(), 128 + signal);
        QCOMPARE(sim.state(), 0x00);
    }

    // Another program holds the board when the pulse ends: for a second (tried again, done), and
    // for longer than the two seconds a pulse's end is tried (the user is told).
    void pulseEndOnAHeldBoard_data()
    {
        QTest::addColumn<int>("heldMs");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("after");
        QTest::newRow("held 1 s") << 1000 << 0 << 0x00;
        QTest::newRow("held 6 s") << 6000 << 1 << 0x02;
    }

    void pulseEndOnAHeldBoard()
    {
        QFETCH(int, heldMs);
        QFETCH(int, status);
        QFETCH(int, after);
        Sim sim;
        std::unique_ptr<QProcess> pulse(sim.start({"pulse", "2", "300"}));
        QVERIFY(sim.waitFor(0x02));
        const int lock = ::open(QFile::encodeName(sim.runtime.filePath("velmora/sim-sim.lock")).constData(), O_RDONLY);
        QVERIFY(lock >= 0);
        QCOMPARE(::flock(lock, LOCK_EX), 0);
        QElapsedTimer held;
        held.start();
        const bool finished = pulse->waitForFinished(heldMs);
        ::close(lock);
        if (!finished)
            QVERIFY(pulse->waitForFinished(5000));
        QCOMPARE(pulse->exitCode(), status);
        QCOMPARE(sim.state(), after);
        const QString err = QString::fromUtf8(pulse->readAllStandardError());
        if (status == 0) {
            QVERIFY2(err.isEmpty(), qPrintable(err));
        } else {
            QVERIFY2(err.startsWith("velmoractl: channel 2 may still be on: "), qPrintable(err));
            // Given up after about two seconds, not at the release 6 s on; the room between is a
            // busy machine's.
            QVERIFY(held.elapsed() < 5000);
        }
    }
};

QTEST_GUILESS_MAIN(TestVelmoractlProcess)
#include "tst_velmoractlprocess.moc"
