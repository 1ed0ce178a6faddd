// Kernel object library: numbers keep their bit count and read back in 32 bits,
// checked casts refuse other classes, containers hold exactly one reference per
// stored object.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/OSObject.h"

namespace {

// Checks the kernel object classes through their public calls: numbers against a table of values
// and widths, casts against one object per class, and containers through the reference count of
// one number stored in several places. The table rows feed a single loop that puts the row's name
// into the trace, so a failure says which case it was. In the container test a smart pointer holds
// the number throughout, so an expected count is one for that pointer plus one per place that
// stores the number.
struct NumberCase {
    const char* name;
    unsigned long long value;
    unsigned bits;
    uint64_t want64;
    uint32_t want32;
};

TEST(OSNumber, KeepsItsBitCountAndReadsBackIn32Bits) {
    const NumberCase cases[] = {
        {"zero_32", 0, 32, 0, 0},
        {"max_32", 0xFFFFFFFFull, 32, 0xFFFFFFFFull, 0xFFFFFFFFu},
        {"minus_25_as_32", static_cast<uint32_t>(-25), 32, 0xFFFFFFE7ull, 0xFFFFFFE7u},
        {"minus_25_as_64", static_cast<unsigned long long>(-25LL), 64, 0xFFFFFFFFFFFFFFE7ull, 0xFFFFFFE7u},
        {"int64_min", 0x8000000000000000ull, 64, 0x8000000000000000ull, 0},
        {"int64_max", 0x7FFFFFFFFFFFFFFFull, 64, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFu},
        {"above_32_bits", 0x1000000C8ull, 64, 0x1000000C8ull, 200},
        {"masked_to_8_bits", 0x1FF, 8, 0xFF, 0xFF},
        {"masked_to_32_bits", 0x1000000C8ull, 32, 200, 200},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The value is cut to the given width on creation, so 0x1FF with 8 bits is kept as 0xFF.
        // The 32-bit read gives the low half: 0x1000000C8 reads back as 0xC8, which is 200.
        OSPtr<OSNumber> n = OSNumber::withNumber(c.value, c.bits);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->numberOfBits(), c.bits);
        EXPECT_EQ(n->unsigned64BitValue(), c.want64);
        EXPECT_EQ(n->unsigned32BitValue(), c.want32);
    }
    // A width of 0 or 65 yields an empty pointer instead of a number.
    EXPECT_FALSE(OSNumber::withNumber(1, 0));
    EXPECT_FALSE(OSNumber::withNumber(1, 65));
}

TEST(SafeMetaCast, ReturnsTheObjectOnlyForItsOwnClass) {
    OSPtr<OSNumber> number = OSNumber::withNumber(7, 32);
    OSPtr<OSArray> array = OSArray::withCapacity(0);
    OSPtr<OSDictionary> dict = OSDictionary::withCapacity(0);
    OSPtr<OSString> text = OSString::withCString("7");
    OSObject* objects[] = {number.get(), array.get(), dict.get(), text.get(), kOSBooleanTrue, nullptr};
    for (OSObject* o : objects) {
        SCOPED_TRACE(o ? o->getMetaClass()->className : "null");
        // Comparing two conditions checks both directions at once: the cast must succeed for the
        // class's own object and give null for the others, the null entry included.
        EXPECT_EQ(safeMetaCast<OSNumber>(o) != nullptr, o == number.get());
        EXPECT_EQ(safeMetaCast<OSArray>(o) != nullptr, o == array.get());
        EXPECT_EQ(safeMetaCast<OSDictionary>(o) != nullptr, o == dict.get());
        EXPECT_EQ(safeMetaCast<OSString>(o) != nullptr, o == text.get());
        EXPECT_EQ(safeMetaCast<OSBoolean>(o) != nullptr, o == kOSBooleanTrue);
    }
    EXPECT_TRUE(OSNumber::gMetaClass.conformsTo("OSObject"));
    EXPECT_FALSE(OSNumber::gMetaClass.conformsTo("OSArray"));
}

TEST(OSBoolean, TrueAndFalseAreSharedAndNeverFreed) {
    EXPECT_EQ(OSBoolean::withBoolean(true), kOSBooleanTrue);
    EXPECT_EQ(OSBoolean::withBoolean(false), kOSBooleanFalse);
    EXPECT_TRUE(kOSBooleanTrue->isTrue());
    EXPECT_TRUE(kOSBooleanFalse->isFalse());
    for (int i = 0; i < 3; ++i) kOSBooleanTrue->release();   // must not free the shared value
    EXPECT_TRUE(kOSBooleanTrue->isTrue());
}

TEST(Containers, HoldOneReferencePerStoredObject) {
    OSPtr<OSNumber> n = OSNumber::withNumber(5, 32);
    ASSERT_EQ(n->getRetainCount(), 1);
    {
        OSPtr<OSDictionary> d = OSDictionary::withCapacity(1);
        OSPtr<OSArray> a = OSArray::withCapacity(1);
        d->setObject("k", n.get());
        a->setObject(n.get());
        // One reference each for n, the dictionary and the array.
        EXPECT_EQ(n->getRetainCount(), 3);
        d->setObject("k", n.get());   // replacing with itself keeps one reference
        EXPECT_EQ(n->getRetainCount(), 3);
        OSPtr<OSDictionary> copy = d->copy();
        // The copy is shallow: it shares the number and takes its own reference, so the count goes
        // from 3 to 4.
        EXPECT_EQ(n->getRetainCount(), 4);
        EXPECT_EQ(copy->getObject("k"), n.get());
        d->removeObject("k");
        EXPECT_EQ(n->getRetainCount(), 3);
        EXPECT_EQ(d->getObject("k"), nullptr);
        // The array has one element, so index 1 is just past its end and gives null.
        EXPECT_EQ(a->getObject(1), nullptr);
        EXPECT_FALSE(a->setObject(nullptr));
        EXPECT_FALSE(d->setObject(nullptr, n.get()));
    }
    // Leaving the block destroys the array and the copied dictionary, which drop the last two
    // stored references.
    EXPECT_EQ(n->getRetainCount(), 1);
}

}  // namespace
