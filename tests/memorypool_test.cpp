#include <qn/memorypool.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stream_capture.hpp"
#include "stress.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

using Pool = qn::MemoryPool<std::allocator<char>>;

namespace qn {
namespace detail {
// Builds pools without the background thread, so ageing depends on tick() calls alone.
struct MemoryPoolAccess {
    static std::unique_ptr<Pool> manual(std::size_t maxAge) {
        return std::unique_ptr<Pool>(new Pool(maxAge, Pool::ManualTicks{}));
    }
};
} // namespace detail
} // namespace qn

namespace {

using qn::detail::MemoryPoolAccess;

struct Row {
    std::size_t size;
    bool locked;
};

std::string expectedReport(const std::vector<Row>& rows) {
    std::ostringstream out;
    out << "mem pool statistics:\n"
        << "size: " << rows.size() << "\n"
        << "=========================\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out << "block[" << i << "]\n"
            << "  size:   " << rows[i].size << "\n"
            << "  locked: " << (rows[i].locked ? 1 : 0) << "\n";
    }
    return out.str();
}

std::string reportOf(Pool& pool) {
    const qn::test::StreamCapture out;
    pool.report();
    return out.text();
}

// Destroys a pool and returns what its destructor printed.
std::string destroy(std::unique_ptr<Pool>& pool) {
    testing::internal::CaptureStdout();
    pool.reset();
    return testing::internal::GetCapturedStdout();
}

void tickTimes(Pool& pool, int n) {
    for (int i = 0; i < n; ++i) {
        pool.tick();
    }
}

TEST(MemoryPool, EmptyPoolReportsNoBlocksAndTickChangesNothing) {
    auto pool = MemoryPoolAccess::manual(10);
    pool->tick();
    EXPECT_EQ(reportOf(*pool), "mem pool statistics:\n"
                               "size: 0\n"
                               "=========================\n");
    EXPECT_EQ(destroy(pool), expectedReport({}));
}

TEST(MemoryPool, ReportListsEveryBlockInOrder) {
    auto pool = MemoryPoolAccess::manual(10);
    Pool::Buffer held = pool->acquire(4096);
    EXPECT_EQ(reportOf(*pool), "mem pool statistics:\n"
                               "size: 1\n"
                               "=========================\n"
                               "block[0]\n"
                               "  size:   4096\n"
                               "  locked: 1\n");
    pool->acquire(100); // given back at once
    EXPECT_EQ(reportOf(*pool), expectedReport({{4096, true}, {100, false}}));
    held.release();
}

TEST(MemoryPool, UnlockedBlockIsFreedByTheTickAfterItsMaxAge) {
    for (std::size_t maxAge : {0u, 1u, 3u}) {
        SCOPED_TRACE(maxAge);
        auto pool = MemoryPoolAccess::manual(maxAge);
        pool->acquire(512).release();
        tickTimes(*pool, static_cast<int>(maxAge));
        EXPECT_EQ(reportOf(*pool), expectedReport({{512, false}}));
        pool->tick();
        EXPECT_EQ(reportOf(*pool), expectedReport({}));
    }
}

TEST(MemoryPool, LockedBlockNeitherAgesNorIsFreed) {
    auto pool = MemoryPoolAccess::manual(2);
    Pool::Buffer held = pool->acquire(512);
    tickTimes(*pool, 50);
    EXPECT_EQ(reportOf(*pool), expectedReport({{512, true}}));
    // Had it aged while locked, the first tick after giving it back would free it.
    held.release();
    tickTimes(*pool, 2);
    EXPECT_EQ(reportOf(*pool), expectedReport({{512, false}}));
    pool->tick();
    EXPECT_EQ(reportOf(*pool), expectedReport({}));
}

TEST(MemoryPool, GivingBackResetsTheAge) {
    auto pool = MemoryPoolAccess::manual(2);
    Pool::Buffer first = pool->acquire(512);
    char* const memory = first.data();
    first.release();
    tickTimes(*pool, 2);
    Pool::Buffer again = pool->acquire(512);
    EXPECT_EQ(again.data(), memory);
    again.release();
    tickTimes(*pool, 2);
    EXPECT_EQ(reportOf(*pool), expectedReport({{512, false}}));
    pool->tick();
    EXPECT_EQ(reportOf(*pool), expectedReport({}));
}

TEST(MemoryPool, RemovalKeepsTheOrderOfTheRemainingBlocks) {
    auto pool = MemoryPoolAccess::manual(1);
    Pool::Buffer a = pool->acquire(100);
    Pool::Buffer b = pool->acquire(1000);
    Pool::Buffer c = pool->acquire(10000);
    a.release();
    pool->tick();
    c.release();
    pool->tick(); // A is old now, C only one tick old
    EXPECT_EQ(reportOf(*pool), expectedReport({{1000, true}, {10000, false}}));
    // The record moved down still owns its memory and is freed in its turn.
    pool->tick();
    EXPECT_EQ(reportOf(*pool), expectedReport({{1000, true}}));
    b.release();
}

TEST(MemoryPool, ReusesGivenBackMemoryOfAFittingSize) {
    auto pool = MemoryPoolAccess::manual(10);
    Pool::Buffer buffer = pool->acquire(1000);
    char* const memory = buffer.data();
    std::memset(buffer.data(), 0x5a, buffer.size());
    buffer.release();

    buffer = pool->acquire(1000);
    EXPECT_EQ(buffer.data(), memory);
    EXPECT_EQ(buffer.size(), 1000u);
    buffer.release();

    buffer = pool->acquire(500); // exactly twice the size asked for still fits
    EXPECT_EQ(buffer.data(), memory);
    EXPECT_EQ(buffer.size(), 500u);

    Pool::Buffer other = pool->acquire(500); // the fitting block is locked
    EXPECT_NE(other.data(), memory);
    buffer.release();
    other.release();

    Pool::Buffer small = pool->acquire(249); // both blocks are more than twice as big
    EXPECT_NE(small.data(), memory);
    Pool::Buffer big = pool->acquire(1001);
    EXPECT_NE(big.data(), memory);
    small.release();
    big.release();
    EXPECT_EQ(reportOf(*pool),
              expectedReport({{1000, false}, {500, false}, {249, false}, {1001, false}}));
}

TEST(MemoryPool, ReusesTheSmallestFittingBlock) {
    auto pool = MemoryPoolAccess::manual(10);
    Pool::Buffer large = pool->acquire(1000);
    Pool::Buffer smaller = pool->acquire(600);
    char* const smallerMemory = smaller.data();
    large.release();
    smaller.release();
    Pool::Buffer taken = pool->acquire(550);
    EXPECT_EQ(taken.data(), smallerMemory);
    EXPECT_EQ(reportOf(*pool), expectedReport({{1000, false}, {600, true}}));
}

TEST(MemoryPool, BlocksMovedDownByTheTickAreStillFoundWhenGivenBackAndTaken) {
    auto pool = MemoryPoolAccess::manual(1);
    Pool::Buffer a = pool->acquire(100);
    Pool::Buffer b = pool->acquire(1000);
    Pool::Buffer c = pool->acquire(5000);
    Pool::Buffer d = pool->acquire(5000);
    char* const cMemory = c.data();
    a.release();
    tickTimes(*pool, 2); // A goes, B, C and D move down one place
    c.release();
    d.release();
    EXPECT_EQ(reportOf(*pool), expectedReport({{1000, true}, {5000, false}, {5000, false}}));
    // Of two equal fitting blocks the earlier one is taken.
    Pool::Buffer taken = pool->acquire(4000);
    EXPECT_EQ(taken.data(), cMemory);
    b.release();
    EXPECT_EQ(reportOf(*pool), expectedReport({{1000, false}, {5000, true}, {5000, false}}));
}

// Random acquires, give-backs and ticks against a model that scans its records for every request:
// the pool must hand out the very block the scan picks and report the same records after each step.
TEST(MemoryPool, ChoosesAndReportsLikeAScanOfItsRecords) {
    struct Record {
        std::size_t size;
        char* data;
        bool locked;
        std::size_t age;
    };
    constexpr std::size_t kMaxAge = 3;
    auto pool = MemoryPoolAccess::manual(kMaxAge);
    std::vector<Record> model;
    std::vector<Pool::Buffer> held;
    std::mt19937 rng(7);
    const std::size_t sizes[] = {0, 1, 50, 64, 64, 100, 128, 200, 256, 1000};

    auto modelReport = [&] {
        std::vector<Row> rows;
        for (const Record& r : model) {
            rows.push_back({r.size, r.locked});
        }
        return expectedReport(rows);
    };
    auto recordOf = [&](const char* data) {
        return std::find_if(model.begin(), model.end(),
                            [data](const Record& r) { return r.data == data; });
    };

    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        const auto action = rng() % 10;
        if (action < 5 || held.empty()) {
            const std::size_t size = sizes[rng() % 10];
            Record* best = nullptr;
            for (Record& r : model) {
                if (!r.locked && r.size >= size && r.size - size <= size &&
                    (best == nullptr || r.size < best->size)) {
                    best = &r;
                }
            }
            held.push_back(pool->acquire(size));
            if (best != nullptr) {
                ASSERT_EQ(held.back().data(), best->data);
                best->locked = true;
            } else {
                ASSERT_EQ(recordOf(held.back().data()), model.end());
                model.push_back({size, held.back().data(), true, 0});
            }
        } else if (action < 9) {
            const std::size_t i = rng() % held.size();
            const auto record = recordOf(held[i].data());
            ASSERT_NE(record, model.end());
            record->locked = false;
            record->age = 0;
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            pool->tick();
            for (Record& r : model) {
                r.age += r.locked ? 0 : 1;
            }
            model.erase(
                std::remove_if(model.begin(), model.end(),
                               [](const Record& r) { return !r.locked && r.age > kMaxAge; }),
                model.end());
        }
        ASSERT_EQ(reportOf(*pool), modelReport());
    }
    held.clear();
}

TEST(MemoryPool, BufferHandleGivesBackItsBlockExactlyOnce) {
    static_assert(!std::is_copy_constructible_v<Pool::Buffer>);
    static_assert(std::is_nothrow_move_constructible_v<Pool::Buffer>);
    static_assert(!std::is_convertible_v<Pool::Buffer, bool>);

    auto pool = MemoryPoolAccess::manual(10);
    Pool::Buffer empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0u);
    empty.release();

    Pool::Buffer a = pool->acquire(64);
    EXPECT_TRUE(a);
    Pool::Buffer moved = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_TRUE(moved);
    EXPECT_EQ(moved.size(), 64u);
    EXPECT_EQ(reportOf(*pool), expectedReport({{64, true}}));

    {
        Pool::Buffer second = pool->acquire(256);
        moved = std::move(second); // gives back the 64-byte block
        EXPECT_EQ(reportOf(*pool), expectedReport({{64, false}, {256, true}}));
    }
    EXPECT_EQ(moved.size(), 256u);
    moved.release();
    moved.release();
    EXPECT_FALSE(moved);
    EXPECT_EQ(reportOf(*pool), expectedReport({{64, false}, {256, false}}));
}

TEST(MemoryPool, DestructionReportsThenFreesLockedBlocksToo) {
    auto pool = MemoryPoolAccess::manual(10);
    // A handle must not outlive its pool, so this one is never destroyed; the leak checker of
    // the sanitizer build fails the test if the pool does not free the block it still holds.
    alignas(Pool::Buffer) unsigned char storage[sizeof(Pool::Buffer)];
    auto* held = new (storage) Pool::Buffer(pool->acquire(4096));
    std::memset(held->data(), 1, held->size());
    pool->acquire(100);

    EXPECT_EQ(destroy(pool), expectedReport({{4096, true}, {100, false}}));
}

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(MemoryPool, BackgroundThreadFreesOldBlocks) {
    auto pool = std::make_unique<Pool>(0);
    Pool::Buffer held = pool->acquire(2048);
    pool->acquire(1024);
    const std::string heldOnly = expectedReport({{2048, true}});
    // The thread ticks about once a second; the limit only bounds a stalled machine.
    EXPECT_TRUE(waitFor([&] { return reportOf(*pool) == heldOnly; }, std::chrono::seconds(30)));
    held.release();
    EXPECT_EQ(destroy(pool), expectedReport({{2048, false}}));
}

TEST(MemoryPool, ManyThreadsAcquireAndReleaseWhileThePoolTicks) {
    auto pool = std::make_unique<Pool>(0);
    std::atomic<bool> clientsDone{false};
    std::thread ticker([&] {
        while (!clientsDone) {
            pool->tick();
            std::this_thread::yield();
        }
    });

    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    const std::size_t sizes[] = {256, 300, 512, 1000, 4096};
    std::atomic<int> corrupted{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                Pool::Buffer buffer = pool->acquire(sizes[(t + i) % 5]);
                const auto pattern = static_cast<char>(t * 61 + i);
                std::memset(buffer.data(), pattern, buffer.size());
                std::this_thread::yield();
                // A block handed to two holders at once, or freed while held, shows here.
                const char* begin = buffer.data();
                if (!std::all_of(begin, begin + buffer.size(),
                                 [pattern](char c) { return c == pattern; })) {
                    ++corrupted;
                }
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    clientsDone = true;
    ticker.join();
    EXPECT_EQ(corrupted.load(), 0);
    pool->tick();
    EXPECT_EQ(destroy(pool), expectedReport({}));
}

TEST(GlobalMemoryPool, IsOnePoolForAllThreads) {
    std::vector<Pool*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &qn::globalMemoryPool(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), seen[0]), 8);

    Pool::Buffer buffer = qn::globalMemoryPool().acquire(777);
    char* const memory = buffer.data();
    buffer.release();
    EXPECT_EQ(qn::globalMemoryPool().acquire(777).data(), memory);
}

// Death tests run in a fresh process, so only the statement decides whether the global pool
// exists there; standard output is sent to the error stream the death test inspects.
TEST(GlobalMemoryPool, PrintsItsReportAtNormalExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            Pool::Buffer held = qn::globalMemoryPool().acquire(4096);
            std::exit(0); // skips the handle's destructor: the block is still locked
        },
        testing::ExitedWithCode(0), testing::HasSubstr(expectedReport({{4096, true}})));
}

TEST(GlobalMemoryPool, DoesNotExistUntilFirstUsed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            std::exit(0);
        },
        testing::ExitedWithCode(0), testing::Not(testing::HasSubstr("mem pool statistics:")));
}

// Stress: clients acquire buffers of mixed sizes (holding up to three at once, giving them back by
// release, by destruction and by move assignment) while another thread ticks the pool as fast as
// it can and prints its report. Every held range is entered in a registry, so a block handed to
// two holders at once shows as an overlap; every buffer is filled with its holder's own pattern
// and checked before it goes back, so memory freed or reused while held shows too (and ASan sees
// a freed block being touched).
namespace pool_stress {

struct Held {
    Pool::Buffer buffer;
    std::uint64_t word; // the pattern: the bytes of this word, repeated over the whole buffer
};

// Copies of copies, so that the work stays in memcpy/memcmp also in debug and sanitizer builds.
void fill(const Held& h) {
    char* p = h.buffer.data();
    const std::size_t n = h.buffer.size();
    std::size_t done = std::min(n, sizeof h.word);
    std::memcpy(p, &h.word, done);
    while (done < n) {
        const std::size_t step = std::min(done, n - done);
        std::memcpy(p + done, p, step);
        done += step;
    }
}

// The first word is the holder's own, and every byte equals the one eight places before it.
bool intact(const Held& h) {
    const char* p = h.buffer.data();
    const std::size_t n = h.buffer.size();
    const std::size_t head = std::min(n, sizeof h.word);
    return std::memcmp(p, &h.word, head) == 0 && std::memcmp(p, p + head, n - head) == 0;
}

// The ranges held right now, by start address.
class Registry {
public:
    // False if [data, data + size) overlaps a range held by somebody else.
    bool enter(const char* data, std::size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto next = ranges_.lower_bound(data);
        if (next != ranges_.end() && next->first < data + size) {
            return false;
        }
        if (next != ranges_.begin() && std::prev(next)->first + std::prev(next)->second > data) {
            return false;
        }
        ranges_.emplace(data, size);
        return true;
    }
    void leave(const char* data) {
        std::lock_guard<std::mutex> lock(mutex_);
        ranges_.erase(data);
    }

private:
    std::mutex mutex_;
    std::map<const char*, std::size_t> ranges_;
};

} // namespace pool_stress

TEST(MemoryPoolStress, HeldBlocksAreNeverSharedNorFreedWhileThePoolTicks) {
    using namespace pool_stress;
    constexpr int kClients = 4;
    constexpr long kMaxOps = 200000; // per client
    constexpr std::size_t kMaxHeld = 3;
    const std::size_t sizes[] = {1, 7, 64, 100, 256, 1000, 1500, 4096, 5000, 65536, 100000};

    auto pool = MemoryPoolAccess::manual(2);
    Registry registry;
    std::atomic<bool> clientsDone{false};
    std::atomic<long> ticks{0};
    std::atomic<long> reports{0};
    std::atomic<long> acquires{0};
    std::atomic<long> givenBack{0};
    std::atomic<long> bytes{0};
    std::atomic<long> shared{0};
    std::atomic<long> corrupted{0};
    std::atomic<long> badHandle{0};

    std::optional<qn::test::StreamCapture> reportSink(std::in_place);
    const qn::test::StressDeadline deadline;
    {
        const qn::test::Watchdog watchdog("MemoryPoolStress");
        std::thread ticker([&] {
            // One tick per acquire at most, so the ticker does not keep the clients off the lock.
            long seen = 0;
            while (!clientsDone.load()) {
                if (acquires.load() == seen) {
                    std::this_thread::yield();
                    continue;
                }
                seen = acquires.load();
                pool->tick();
                if (++ticks % 512 == 0) {
                    pool->report(); // reads every block under the lock while clients change them
                    reportSink->clear();
                    ++reports;
                }
            }
        });
        std::vector<std::thread> clients;
        for (int t = 0; t < kClients; ++t) {
            clients.emplace_back([&, t] {
                std::mt19937 rng(static_cast<unsigned>(31 + t));
                std::uint64_t sequence = 0;
                std::vector<Held> mine;
                auto take = [&]() -> Held {
                    const std::size_t size = rng() % 4 == 0 ? 1 + rng() % 20000 : sizes[rng() % 11];
                    Held h{pool->acquire(size), (std::uint64_t(t + 1) << 56) | ++sequence};
                    ++acquires;
                    if (!h.buffer || h.buffer.data() == nullptr || h.buffer.size() != size) {
                        ++badHandle;
                    }
                    if (!registry.enter(h.buffer.data(), size)) {
                        ++shared;
                    }
                    fill(h);
                    bytes += static_cast<long>(size);
                    return h;
                };
                // Checks the pattern and leaves the registry before the block goes back.
                auto done = [&](Held& h) {
                    if (!intact(h)) {
                        ++corrupted;
                    }
                    registry.leave(h.buffer.data());
                    ++givenBack;
                };
                for (long op = 0; op < kMaxOps && deadline.running(); ++op) {
                    if (mine.size() < kMaxHeld && (mine.empty() || rng() % 2 == 0)) {
                        mine.push_back(take());
                        continue;
                    }
                    const std::size_t i = rng() % mine.size();
                    switch (rng() % 3) {
                    case 0: { // move assignment gives the old block back
                        Held next = take();
                        done(mine[i]);
                        mine[i].buffer = std::move(next.buffer);
                        mine[i].word = next.word;
                        if (next.buffer) {
                            ++badHandle;
                        }
                        break;
                    }
                    case 1:
                        done(mine[i]);
                        mine[i].buffer.release();
                        if (mine[i].buffer || mine[i].buffer.data() != nullptr) {
                            ++badHandle;
                        }
                        mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i));
                        break;
                    default: // destruction gives it back
                        done(mine[i]);
                        mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i));
                        break;
                    }
                }
                for (Held& h : mine) {
                    done(h);
                }
            });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        clientsDone = true;
        ticker.join();
    }
    reportSink.reset();
    const double seconds = deadline.elapsedSeconds();

    EXPECT_EQ(shared.load(), 0) << "one block was held twice at once";
    EXPECT_EQ(corrupted.load(), 0) << "a held block was changed by somebody else";
    EXPECT_EQ(badHandle.load(), 0);
    EXPECT_EQ(acquires.load(), givenBack.load());
    tickTimes(*pool, 3); // everything was given back: all of it goes
    EXPECT_EQ(destroy(pool), expectedReport({}));

    std::cout << "memory pool stress: " << kClients << " clients, 1 ticker: " << acquires.load()
              << " acquires, " << givenBack.load() << " give-backs, " << ticks.load() << " ticks, "
              << reports.load() << " reports, " << bytes.load() / (1 << 20)
              << " MiB written and checked in " << seconds << " s" << std::endl;
    RecordProperty("acquires", static_cast<int>(acquires.load()));
    RecordProperty("ticks", static_cast<int>(ticks.load()));
}

} // namespace
