// Sample buffers: zero-filled blocks, the float queue (against a std::deque
// model), the delay lines and the coefficient array.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "KVFilters/Buffers.h"
#include "common/Signals.h"

TEST(KVAlloc, AlignedZeroFilledAndNullFree) {
    // Zero bytes must still give a block that is not null, and the sizes that are no multiple of
    // 32 must be aligned like the others.
    for (int bytes : {0, 1, 7, 4096, 100000}) {
        SCOPED_TRACE(bytes);
        auto* p = static_cast<unsigned char*>(KVAlloc(bytes));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);  // whole vector registers stay within cache lines
        for (int i = 0; i < bytes; ++i) ASSERT_EQ(p[i], 0) << i;
        // Dirties the whole block before it is freed, so a later KVAlloc that gets the same memory
        // back passes the zero check only if it clears it.
        std::memset(p, 0xAB, static_cast<size_t>(bytes));
        KVFree(p);
    }
    KVFree(nullptr);  // ignored
}

TEST(CBuffer, CapacityFullAndEmptyEdges) {
    CBuffer q(3204, 0);
    // The capacity is size plus prefill plus four slots, here 3204 + 0 + 4.
    EXPECT_EQ(q.capacity, 3208);
    EXPECT_EQ(q.empty, 1);
    EXPECT_EQ(q.count, 0);
    for (int i = 0; i < 3208; ++i) ASSERT_TRUE(q.Write(static_cast<float>(i))) << i;
    EXPECT_EQ(q.count, 3208);
    EXPECT_EQ(q.readPos, q.writePos);  // full: positions meet, not empty
    EXPECT_EQ(q.empty, 0);
    EXPECT_FALSE(q.Write(-1.0f));
    EXPECT_EQ(q.count, 3208);

    float x = 0.0f;
    for (int i = 0; i < 3208; ++i) {
        ASSERT_TRUE(q.Read(x));
        ASSERT_EQ(x, static_cast<float>(i));
        ASSERT_EQ(q.empty, i == 3207 ? 1 : 0) << i;  // empty exactly when readPos reaches writePos
    }
    x = 42.0f;
    EXPECT_FALSE(q.Read(x));
    EXPECT_EQ(x, 42.0f);  // destination untouched
    EXPECT_EQ(q.count, 0);
}

TEST(CBuffer, PrefillReadsAsZerosFirst) {
    CBuffer q(256, 10);
    // The prefill adds to the capacity as well: 256 + 10 + 4.
    EXPECT_EQ(q.capacity, 270);
    EXPECT_EQ(q.count, 10);
    EXPECT_EQ(q.prefill, 10);
    // These two samples queue behind the ten zeros, so the eleventh read is the first to return
    // 1.5.
    for (float v : {1.5f, 2.5f}) q.Write(v);
    float x = -1.0f;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(q.Read(x));
        EXPECT_EQ(x, 0.0f) << i;
    }
    ASSERT_TRUE(q.Read(x));
    EXPECT_EQ(x, 1.5f);

    // EmptyBuffer restores exactly the prefill; Init replaces the storage.
    q.Write(9.0f);
    // Two samples are waiting here, the unread 2.5 and the 9.0, so a count of 10 afterwards shows
    // that they were dropped and the zeros put back.
    q.EmptyBuffer();
    EXPECT_EQ(q.count, 10);
    q.Init(3, 0);
    // 3 + 0 + 4 slots: the earlier prefill of 10 no longer counts.
    EXPECT_EQ(q.capacity, 7);
    EXPECT_EQ(q.count, 0);
    EXPECT_EQ(q.empty, 1);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(q.start[i], 0.0f);

    CBuffer tiny(0, 0);  // no size check: four slots
    EXPECT_EQ(tiny.capacity, 4);
    CBuffer none;
    EXPECT_EQ(none.start, nullptr);
    EXPECT_EQ(none.empty, 1);
    EXPECT_EQ(none.count, 0);
}

TEST(CBuffer, WriteThenReadIsAFixedDelay) {
    for (int k : {0, 1, 10, 3200}) {
        SCOPED_TRACE(k);
        CBuffer q(3204, 0);
        // The k zeros queued ahead of the signal are the delay. With k = 3200 only 8 of the 3208
        // slots stay free, and the 10000 samples take the read position round the storage a little
        // over three times.
        for (int i = 0; i < k; ++i) q.Write(0.0f);
        const auto x = sig::Noise(10000, 1000.0, 3);
        std::vector<float> y(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            // The write has to come first: with k = 0 the queue is empty at the top of each pass
            // and a read would fail.
            q.Write(x[i]);
            ASSERT_TRUE(q.Read(y[i]));
            ASSERT_EQ(q.count, k);
        }
        EXPECT_EQ(y, sig::Delayed(x, k));
    }
}

TEST(CBuffer, RandomTrafficMatchesADequeAcrossTheWrap) {
    for (int size : {1, 5, 60}) {
        SCOPED_TRACE(size);
        CBuffer q(size, 3);
        std::deque<float> model(3, 0.0f);
        // Small capacities of 8, 12 and 67 slots make the positions wrap often and let the queue
        // run both full and empty within the 20000 steps.
        const size_t cap = static_cast<size_t>(size) + 3 + 4;
        std::mt19937 gen(static_cast<uint32_t>(size));
        std::uniform_int_distribution<int> op(0, 2);
        for (int step = 0; step < 20000; ++step) {
            if (op(gen) != 0) {  // writes slightly more often: reaches full
                const auto v = static_cast<float>(step);
                const bool ok = q.Write(v);
                ASSERT_EQ(ok, model.size() < cap) << step;
                if (ok) model.push_back(v);
            } else {
                // No queued sample can be -7, since the prefill is zero and the written step
                // numbers are not negative, so a failed read that touches x shows up.
                float x = -7.0f;
                const bool ok = q.Read(x);
                ASSERT_EQ(ok, !model.empty()) << step;
                if (ok) {
                    ASSERT_EQ(x, model.front()) << step;
                    model.pop_front();
                } else {
                    ASSERT_EQ(x, -7.0f);
                }
            }
            ASSERT_EQ(q.count, static_cast<int>(model.size()));
            ASSERT_EQ(q.empty, model.empty() ? 1 : 0);
            // Both positions must already be wrapped after every operation: they may equal start
            // but must not rest on end.
            ASSERT_TRUE(q.readPos >= q.start && q.readPos < q.end);
            ASSERT_TRUE(q.writePos >= q.start && q.writePos < q.end);
        }
    }
}

// The batch spans against the same model: runs of random length taken,
// partly consumed, written, partly committed, and newest samples dropped,
// mixed with single Reads and Writes.
TEST(CBuffer, BatchSpansMatchADequeAcrossTheWrap) {
    for (int size : {1, 5, 60}) {
        SCOPED_TRACE(size);
        CBuffer q(size, 3);
        std::deque<float> model(3, 0.0f);
        const int cap = size + 3 + 4;
        std::mt19937 gen(static_cast<uint32_t>(size) + 100);
        // Lengths run from 0 to two past the capacity, so requests for nothing and requests larger
        // than the queue can satisfy both occur and must be cut to what is there.
        std::uniform_int_distribution<int> op(0, 4), len(0, cap + 2);
        float next = 1.0f;
        for (int step = 0; step < 20000; ++step) {
            const int n = len(gen);
            switch (op(gen)) {
            case 0: {  // take n, consume a part
                const CBuffer::Span r = q.Readable(n);
                ASSERT_EQ(r.Count(), std::min<int>(n, static_cast<int>(model.size())));
                // Index 0 is the oldest sample, and the index runs on in queue order even where
                // the run crosses the end of the storage.
                for (int i = 0; i < r.Count(); ++i) ASSERT_EQ(r[i], model[static_cast<size_t>(i)]) << step;
                // Odd steps consume the whole run, even steps only the first half rounded down: of
                // 5 samples, 5 or 2. What is not consumed must turn up again in later reads.
                const int k = r.Count() / 2 + (step & 1) * (r.Count() - r.Count() / 2);
                q.Consume(k);
                model.erase(model.begin(), model.begin() + k);
                break;
            }
            case 1:
            case 2: {  // write n, commit a part
                const CBuffer::Span w = q.Writable(n);
                ASSERT_EQ(w.Count(), std::min<int>(n, cap - static_cast<int>(model.size())));
                for (int i = 0; i < w.Count(); ++i) w[i] = next + static_cast<float>(i);
                // Even steps commit everything, odd steps leave out the last third: of 7 written
                // samples 5 are committed, and the other 2 must not become readable.
                const int k = w.Count() - (step & 1) * (w.Count() / 3);
                q.Commit(k);
                for (int i = 0; i < k; ++i) model.push_back(next + static_cast<float>(i));
                // Moves past the uncommitted values too, so a stale one that leaked into the queue
                // would differ from what the model expects. At most 20000 runs of 67 values keep
                // next far below 2^24, where a float still holds every integer exactly.
                next += static_cast<float>(w.Count());
                break;
            }
            case 3: {
                // Drops from the writing end, prefill zeros included. An n above the count just
                // empties the queue, as the clipped k does for the model.
                q.DropNewest(n);
                const size_t k = std::min(static_cast<size_t>(n), model.size());
                model.resize(model.size() - k);
                break;
            }
            default: {
                float x = 0.0f;
                // Reading first frees a slot, so the write below succeeds even if the queue was
                // full before this step.
                ASSERT_EQ(q.Read(x), !model.empty());
                if (!model.empty()) {
                    ASSERT_EQ(x, model.front());
                    model.pop_front();
                }
                ASSERT_EQ(q.Write(next), static_cast<int>(model.size()) < cap);
                if (static_cast<int>(model.size()) < cap) model.push_back(next);
                next += 1.0f;
            }
            }
            ASSERT_EQ(q.count, static_cast<int>(model.size())) << step;
            ASSERT_EQ(q.empty, model.empty() ? 1 : 0) << step;
            ASSERT_TRUE(q.readPos >= q.start && q.readPos < q.end);
            ASSERT_TRUE(q.writePos >= q.start && q.writePos < q.end);
        }
    }
}

TEST(CCirRevBuf, WritesStepBackwardAndReadersWalkForward) {
    CCirRevBuf d(16);
    EXPECT_EQ(d.cursor, d.start + 15);
    EXPECT_EQ(d.last, d.start + 15);
    for (int i = 0; i < 19; ++i) EXPECT_EQ(d.start[i], 0.0f) << i;  // size + 3 zeroed slots

    d.Write(1.0f);
    EXPECT_EQ(d.start[15], 1.0f);
    EXPECT_EQ(d.cursor, d.start + 14);
    // Value i lands in slot 16 - i: 2 goes to slot 14, and 16 to slot 0.
    for (int i = 2; i <= 16; ++i) d.Write(static_cast<float>(i));  // slot 0 gets 16
    EXPECT_EQ(d.start[0], 16.0f);
    EXPECT_EQ(d.cursor, d.start + 15);  // wrapped below start to last

    // Newest first from cursor + 1, wrapping past last to start.
    float* p = d.cursor;
    // The cursor stands on the last slot, so the first Next already wraps to slot 0 with the
    // newest value, 16. The walk then climbs to slot 15, which holds the oldest, 1.
    for (int want = 16; want >= 1; --want) {
        p = d.Next(p);
        EXPECT_EQ(*p, static_cast<float>(want));
    }
    EXPECT_EQ(d.start[16], 0.0f);  // spare slots never addressed
    // Moves the cursor away from its initial slot, as the sixteen writes had brought it back there
    // and a reset would not be visible.
    d.cursor = d.start + 3;
    d.EmptyBuffer();
    EXPECT_EQ(d.cursor, d.start + 15);
    EXPECT_EQ(d.start[0], 16.0f);  // values kept
}

TEST(CCirBuf, EmptyBufferKeepsValues) {
    CCirBuf c(8);
    EXPECT_EQ(c.cursor, c.start);
    EXPECT_EQ(c.end, c.start + 8);
    for (int i = 0; i < 8; ++i) c.start[i] = static_cast<float>(i + 1);
    // Off the start, so that the rewind by EmptyBuffer can be seen.
    c.cursor = c.start + 5;
    c.EmptyBuffer();
    EXPECT_EQ(c.cursor, c.start);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c.start[i], static_cast<float>(i + 1));
    c.Init(4);  // fresh zeroed storage
    EXPECT_EQ(c.size, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.start[i], 0.0f);
    CCirBuf zero(0);
    EXPECT_EQ(zero.start, zero.end);
}

TEST(CCoefficient, InitCopiesOrLeavesZeros) {
    std::vector<float> table(25);
    for (int i = 0; i < 25; ++i) table[static_cast<size_t>(i)] = 0.5f * static_cast<float>(i) - 3.0f;
    CCoefficient c;
    c.Init(25, table.data());
    EXPECT_EQ(c.size, 25);
    // Copying the table leaves the cursor at the end, whereas Init without a table leaves it at
    // the start.
    EXPECT_EQ(c.cursor, c.end);
    EXPECT_EQ(c.end, c.start + 25);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(c.start[i], table[static_cast<size_t>(i)]);

    // The same object is initialised again, so the zeros also prove that the 25 earlier
    // coefficients are gone.
    c.Init(25, nullptr);
    EXPECT_EQ(c.cursor, c.start);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(c.start[i], 0.0f);
}

TEST(StorageOnlyBuffers, CreateZeroedStorageAtStart) {
    CCirBufShort s;
    s.CreateBuffer(10);
    EXPECT_EQ(s.size, 10);
    EXPECT_EQ(s.index, 0);
    EXPECT_EQ(s.cursor, s.start);
    // The size counts elements, not bytes: end lies ten elements past start.
    EXPECT_EQ(s.end, s.start + 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(s.start[i], 0);

    CBufferShort b;
    b.Init(12);
    CBufferLong l;
    l.CreateBuffer(6);
    EXPECT_EQ(b.size, 12);
    EXPECT_EQ(b.end, b.start + 12);
    // Equal positions together with a count of 0 mean an empty buffer.
    EXPECT_EQ(b.readPos, b.start);
    EXPECT_EQ(b.writePos, b.start);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(l.end, l.start + 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(l.start[i], 0);
}
