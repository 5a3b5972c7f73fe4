// The read-ahead thread on a pipe: everything written arrives once and in order, the end comes
// after the last byte, reading stops at the read-ahead bound until the taker catches up, and
// stopping never waits on a writer.

#include "terminal/PtyReader.h"
#include "support/Patience.h"

#include <QTest>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

class Pipe {
public:
    Pipe()
    {
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    }
    ~Pipe()
    {
        closeWriter();
        ::close(fds[0]);
    }
    int reader() const { return fds[0]; }
    int writer() const { return fds[1]; }
    void closeWriter()
    {
        if (fds[1] >= 0)
            ::close(fds[1]);
        fds[1] = -1;
    }
    /// Writes what fits without blocking; the count written.
    qsizetype writeSome(const QByteArray &bytes)
    {
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        const ssize_t n = ::write(fds[1], bytes.constData(), size_t(bytes.size()));
        return n < 0 ? 0 : n;
    }

private:
    int fds[2] = {-1, -1};
};

bool notified(const PtyReader &reader, int timeoutMs)
{
    pollfd p{reader.notifyFd(), POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

TEST(PtyReader, EverythingWrittenArrivesOnceInOrderAndTheEndComesAfterIt)
{
    Pipe pipe;
    PtyReader reader(pipe.reader(), 64 * 1024);
    QByteArray sent;
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            const QByteArray line = "line " + QByteArray::number(i) + " \xE2\x82\xAC\n";
            sent += line;
            const char *at = line.constData();
            qsizetype left = line.size();
            while (left > 0) {
                const ssize_t n = ::write(pipe.writer(), at, size_t(left));
                if (n > 0) {
                    at += n;
                    left -= n;
                }
            }
        }
        pipe.closeWriter();
    });
    QByteArray received;
    bool ended = false;
    QElapsedTimer clock;
    clock.start();
    while (!ended && clock.elapsed() < 10000) {
        if (!notified(reader, 100))
            continue;
        PtyReader::Taken taken = reader.take();
        EXPECT_LE(taken.bytes.size(), 64 * 1024 + 64 * 1024) << "at most the read-ahead and one read";
        received += taken.bytes;
        ended = taken.ended;
    }
    writer.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
    // Once the thread is done nothing signals any more: a take then leaves the signal clear (a
    // signal may outlast the take that found the end; it only wakes the taker to find nothing).
    reader.stop();
    const PtyReader::Taken rest = reader.take();
    EXPECT_TRUE(rest.bytes.isEmpty());
    EXPECT_TRUE(rest.ended);
    EXPECT_FALSE(notified(reader, 0)) << "taking clears the signal";
}

TEST(PtyReader, ReadingStopsAtTheReadAheadUntilTheTakerCatchesUp)
{
    Pipe pipe;
    constexpr qsizetype readAhead = 128 * 1024;
    PtyReader reader(pipe.reader(), readAhead);
    // A pipe that holds more than one read, so that a read still under way when the reader
    // reaches its bound cannot empty it.
    ASSERT_GE(::fcntl(pipe.writer(), F_SETPIPE_SZ, 256 * 1024), 256 * 1024);
    const QByteArray block(16 * 1024, 'x');
    qsizetype written = 0;
    const auto inPipe = [&] {
        int n = 0;
        ::ioctl(pipe.reader(), FIONREAD, &n);
        return qsizetype(n);
    };
    QElapsedTimer clock;
    clock.start();
    // Fill the pipe until the reader holds the read-ahead (what was written and has left the
    // pipe) while the pipe is full: from then on the reader reads no more.
    for (;;) {
        ASSERT_LT(clock.elapsed(), 10000) << "the reader never held the read-ahead: " << written - inPipe();
        const qsizetype n = pipe.writeSome(block);
        written += n;
        if (n > 0)
            continue;
        if (written - inPipe() >= readAhead)
            break;
        pollfd room{pipe.writer(), POLLOUT, 0};
        ::poll(&room, 1, 100); // until the reader makes room
    }
    // What left the pipe may still be on its way from a read into the reader's hands.
    ASSERT_TRUE(QTest::qWaitFor([&] { return reader.waiting() >= readAhead; }, testing_support::kPatienceMs));
    ASSERT_TRUE(notified(reader, testing_support::kPatienceMs));
    const PtyReader::Taken first = reader.take();
    EXPECT_GE(first.bytes.size(), readAhead);
    EXPECT_LE(first.bytes.size(), readAhead + 64 * 1024);
    EXPECT_LT(first.bytes.size(), written) << "the rest waits in the pipe";
    EXPECT_FALSE(first.ended);

    // Taken: reading goes on, and the rest arrives.
    pipe.closeWriter();
    clock.restart();
    qsizetype received = first.bytes.size();
    bool ended = false;
    while (!ended && clock.elapsed() < 10000) {
        if (!notified(reader, 100))
            continue;
        const PtyReader::Taken taken = reader.take();
        received += taken.bytes.size();
        ended = taken.ended;
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(received, written);
}

TEST(PtyReader, StreamingOutputIsHandedOverInBatchesAndOutputAfterAQuietSpellAtOnce)
{
    Pipe pipe;
    PtyReader reader(pipe.reader(), 256 * 1024);
    // After a quiet spell: signalled without waiting for more.
    ASSERT_EQ(pipe.writeSome("$ "), 2);
    ASSERT_TRUE(notified(reader, testing_support::kPatienceMs));
    EXPECT_EQ(reader.take().bytes, "$ ");

    // A flood of small writes, each taken as soon as the taker is told: the taker is woken at most
    // once per 2 ms (or per 64 KiB), not once per read.
    constexpr int pieces = 20000;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        const QByteArray piece(50, 'z');
        for (int i = 0; i < pieces; ++i) {
            const char *at = piece.constData();
            qsizetype left = piece.size();
            while (left > 0) {
                const ssize_t n = ::write(pipe.writer(), at, size_t(left));
                if (n > 0) {
                    at += n;
                    left -= n;
                }
            }
        }
        written = true;
        pipe.closeWriter();
    });
    QElapsedTimer clock;
    clock.start();
    qsizetype received = 0;
    int takes = 0;
    bool ended = false;
    while (!ended && clock.elapsed() < 20000) {
        if (!notified(reader, 100))
            continue;
        const PtyReader::Taken taken = reader.take();
        received += taken.bytes.size();
        takes += taken.bytes.isEmpty() ? 0 : 1;
        ended = taken.ended;
    }
    const qint64 elapsedMs = clock.elapsed();
    writer.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(received, qsizetype(pieces) * 50);
    // One take per 2 ms of streaming, one per 64 KiB, and a few for the start and the end.
    EXPECT_LE(takes, elapsedMs / 2 + received / (64 * 1024) + 4) << takes << " takes in " << elapsedMs << " ms";
}

TEST(PtyReader, StoppingReturnsAtOnceWhetherWaitingForOutputOrForRoom)
{
    for (const bool full : {false, true}) {
        Pipe pipe;
        auto reader = std::make_unique<PtyReader>(pipe.reader(), 16 * 1024);
        if (full) {
            while (pipe.writeSome(QByteArray(16 * 1024, 'y')) > 0) {
            }
            ASSERT_TRUE(notified(*reader, testing_support::kPatienceMs));
        }
        QElapsedTimer clock;
        clock.start();
        reader.reset();
        EXPECT_LT(clock.elapsed(), 1000) << (full ? "with a full read-ahead" : "with nothing to read");
    }
}

} // namespace
