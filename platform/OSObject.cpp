/*
 * Implements intrusive reference counting, name-based class checks and the value and container
 * classes built on them. A new object starts with a count of one, which its factory hands to an
 * OSPtr without adding another. Containers take their own reference when an object goes in and
 * drop it on replacement, removal or destruction, while lookups return borrowed pointers. The two
 * booleans are static and skip counting.
 */
#include "platform/OSObject.h"

#include <cstring>

bool OSMetaClass::conformsTo(const char* name) const {
    if (name == nullptr) return false;
    // Starts at the class itself: an OSNumber asked for "OSObject" fails on its own name and
    // matches one step up.
    for (const OSMetaClass* m = this; m != nullptr; m = m->superClass)
        if (std::strcmp(m->className, name) == 0) return true;
    return false;
}

const OSMetaClass OSObject::gMetaClass{"OSObject", nullptr};
const OSMetaClass* OSObject::getMetaClass() const { return &gMetaClass; }

OSObject::~OSObject() = default;

void OSObject::retain() const {
    if (!immortal_) count_.fetch_add(1, std::memory_order_relaxed);
}

void OSObject::release() const {
    if (immortal_) return;
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes other threads' earlier writes to the object visible before
    // it is destroyed.
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

int OSObject::getRetainCount() const { return count_.load(std::memory_order_relaxed); }

// ---- OSBoolean

OSDefineMetaClassAndStructors(OSBoolean, OSObject)

// Constant-initialised: valid before any dynamic initialisation runs.
struct OSBooleanStorage {
    static OSBoolean trueValue;
    static OSBoolean falseValue;
};
constinit OSBoolean OSBooleanStorage::trueValue{true};
constinit OSBoolean OSBooleanStorage::falseValue{false};

OSBoolean* const kOSBooleanTrue = &OSBooleanStorage::trueValue;
OSBoolean* const kOSBooleanFalse = &OSBooleanStorage::falseValue;

OSBoolean* OSBoolean::withBoolean(bool value) {
    return value ? &OSBooleanStorage::trueValue : &OSBooleanStorage::falseValue;
}

// ---- OSNumber

OSDefineMetaClassAndStructors(OSNumber, OSObject)

OSPtr<OSNumber> OSNumber::withNumber(unsigned long long value, unsigned int numberOfBits) {
    if (numberOfBits == 0 || numberOfBits > 64) return nullptr;
    // Shifting a 64-bit value by 64 is undefined, so the full width has its own case. With 8 bits
    // the mask is 0xFF, and 0x1FF is stored as 0xFF.
    const uint64_t mask = numberOfBits == 64 ? ~uint64_t{0} : ((uint64_t{1} << numberOfBits) - 1);
    return OSPtr<OSNumber>::adopt(new OSNumber(value & mask, numberOfBits));
}

bool OSNumber::isEqualTo(const OSNumber* other) const {
    // Bit counts are ignored: 5 in 8 bits equals 5 in 32 bits.
    return other != nullptr && other->value_ == value_;
}

// ---- OSString

OSDefineMetaClassAndStructors(OSString, OSObject)

OSPtr<OSString> OSString::withCString(const char* text) {
    if (text == nullptr) return nullptr;
    return OSPtr<OSString>::adopt(new OSString(text));
}

OSPtr<OSString> OSString::withString(std::string text) {
    return OSPtr<OSString>::adopt(new OSString(std::move(text)));
}

// ---- OSArray

OSDefineMetaClassAndStructors(OSArray, OSObject)

OSPtr<OSArray> OSArray::withCapacity(unsigned int capacity) {
    auto a = OSPtr<OSArray>::adopt(new OSArray());
    a->items_.reserve(capacity);
    return a;
}

OSArray::~OSArray() {
    for (OSObject* o : items_) o->release();
}

OSObject* OSArray::getObject(unsigned int index) const {
    return index < items_.size() ? items_[index] : nullptr;
}

bool OSArray::setObject(OSObject* object) {
    if (object == nullptr) return false;
    object->retain();
    items_.push_back(object);
    return true;
}

// ---- OSDictionary

OSDefineMetaClassAndStructors(OSDictionary, OSObject)

OSPtr<OSDictionary> OSDictionary::withCapacity(unsigned int) {
    return OSPtr<OSDictionary>::adopt(new OSDictionary());
}

OSDictionary::~OSDictionary() {
    for (auto& kv : items_) kv.second->release();
}

OSObject* OSDictionary::getObject(const char* key) const {
    if (key == nullptr) return nullptr;
    auto it = items_.find(std::string_view(key));
    return it == items_.end() ? nullptr : it->second;
}

bool OSDictionary::setObject(const char* key, OSObject* object) {
    if (key == nullptr || object == nullptr) return false;
    // Retain comes first: if the same object is already stored under this key with a count of one,
    // releasing it first would free it.
    object->retain();
    auto it = items_.find(std::string_view(key));
    if (it != items_.end()) {
        it->second->release();
        it->second = object;
    } else {
        items_.emplace(key, object);
    }
    return true;
}

void OSDictionary::removeObject(const char* key) {
    if (key == nullptr) return;
    auto it = items_.find(std::string_view(key));
    if (it == items_.end()) return;
    it->second->release();
    items_.erase(it);
}

// The copy is shallow: setObject adds a reference for the new dictionary, so either dictionary can
// be freed while the other keeps its objects.
OSPtr<OSDictionary> OSDictionary::copy() const {
    auto d = withCapacity(getCount());
    for (const auto& kv : items_) d->setObject(kv.first.c_str(), kv.second);
    return d;
}
