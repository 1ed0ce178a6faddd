// Kernel-side object library: reference-counted objects and the containers the
// registry and the plug-in exchange (OSDictionary, OSArray, OSNumber, OSBoolean,
// OSString). Objects are created by their with... factories (which allocate and
// return an owning OSPtr) and freed when the last reference is released.
// Reference counts are atomic; containers are not locked: an object shared
// between threads must not be mutated while another thread reads it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Run-time class information: a class name and the superclass chain.
struct OSMetaClass {
    const char* className;
    const OSMetaClass* superClass;
    // True when this class is `name` or derives from it.
    bool conformsTo(const char* name) const;
};

// Declares the class information of a class; pair with OSDefineMetaClassAndStructors.
#define OSDeclareDefaultStructors(className)                 \
public:                                                      \
    static const OSMetaClass gMetaClass;                     \
    const OSMetaClass* getMetaClass() const override;        \
                                                             \
private:

#define OSDefineMetaClassAndStructors(className, superclassName)                     \
    const OSMetaClass className::gMetaClass{#className, &superclassName::gMetaClass}; \
    const OSMetaClass* className::getMetaClass() const { return &className::gMetaClass; }

class OSObject {
public:
    static const OSMetaClass gMetaClass;
    virtual const OSMetaClass* getMetaClass() const;

    OSObject(const OSObject&) = delete;
    OSObject& operator=(const OSObject&) = delete;

    void retain() const;
    void release() const;   // frees the object at the last reference
    int getRetainCount() const;

protected:
    constexpr OSObject() = default;
    // Objects that live for the whole program (the shared booleans): counting does nothing.
    struct Immortal {};
    constexpr explicit OSObject(Immortal) : immortal_(true) {}
    virtual ~OSObject();

private:
    mutable std::atomic<int> count_{1};
    bool immortal_ = false;
};

// Checked cast: the object as T, or null when it is null or of another class.
template <class T>
T* safeMetaCast(OSObject* object) {
    return dynamic_cast<T*>(object);
}
template <class T>
const T* safeMetaCast(const OSObject* object) {
    return dynamic_cast<const T*>(object);
}

// Owning pointer: holds one reference.
template <class T>
class OSPtr {
public:
    OSPtr() = default;
    OSPtr(std::nullptr_t) {}
    OSPtr(const OSPtr& o) : p_(o.p_) { if (p_) p_->retain(); }
    OSPtr(OSPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
    OSPtr(OSPtr<U>&& o) noexcept : p_(o.detach()) {}
    ~OSPtr() { if (p_) p_->release(); }
    OSPtr& operator=(OSPtr o) noexcept { std::swap(p_, o.p_); return *this; }

    // Takes over a reference the caller owns.
    static OSPtr adopt(T* p) { OSPtr r; r.p_ = p; return r; }
    // Adds a reference of its own.
    static OSPtr retain(T* p) { if (p) p->retain(); return adopt(p); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* detach() { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

class OSBoolean final : public OSObject {
    OSDeclareDefaultStructors(OSBoolean)
public:
    // The shared true or false value (never freed).
    static OSBoolean* withBoolean(bool value);
    bool isTrue() const { return value_; }
    bool isFalse() const { return !value_; }
    bool getValue() const { return value_; }

private:
    friend struct OSBooleanStorage;
    constexpr explicit OSBoolean(bool v) : OSObject(Immortal{}), value_(v) {}
    bool value_;
};

extern OSBoolean* const kOSBooleanTrue;
extern OSBoolean* const kOSBooleanFalse;

// An unsigned integer of 1 to 64 bits; the value is kept masked to its bit count.
class OSNumber final : public OSObject {
    OSDeclareDefaultStructors(OSNumber)
public:
    // Null for a bit count outside 1 to 64.
    static OSPtr<OSNumber> withNumber(unsigned long long value, unsigned int numberOfBits);
    unsigned int numberOfBits() const { return bits_; }
    uint32_t unsigned32BitValue() const { return static_cast<uint32_t>(value_); }
    uint64_t unsigned64BitValue() const { return value_; }
    bool isEqualTo(const OSNumber* other) const;

private:
    OSNumber(uint64_t v, unsigned b) : value_(v), bits_(b) {}
    uint64_t value_;
    unsigned bits_;
};

class OSString final : public OSObject {
    OSDeclareDefaultStructors(OSString)
public:
    static OSPtr<OSString> withCString(const char* text);
    static OSPtr<OSString> withString(std::string text);
    const char* getCStringNoCopy() const { return text_.c_str(); }
    std::size_t getLength() const { return text_.size(); }

private:
    explicit OSString(std::string t) : text_(std::move(t)) {}
    std::string text_;
};

// An ordered collection of retained objects.
class OSArray final : public OSObject {
    OSDeclareDefaultStructors(OSArray)
public:
    static OSPtr<OSArray> withCapacity(unsigned int capacity);
    unsigned int getCount() const { return static_cast<unsigned int>(items_.size()); }
    OSObject* getObject(unsigned int index) const;   // borrowed; null when out of range
    bool setObject(OSObject* object);                // appends and retains; false for null

protected:
    ~OSArray() override;

private:
    OSArray() = default;
    std::vector<OSObject*> items_;
};

// Objects by string key, each retained.
class OSDictionary final : public OSObject {
    OSDeclareDefaultStructors(OSDictionary)
public:
    static OSPtr<OSDictionary> withCapacity(unsigned int capacity);
    unsigned int getCount() const { return static_cast<unsigned int>(items_.size()); }
    OSObject* getObject(const char* key) const;          // borrowed; null when absent
    bool setObject(const char* key, OSObject* object);   // replaces; false for a null key or object
    void removeObject(const char* key);
    // A new dictionary holding the same objects.
    OSPtr<OSDictionary> copy() const;
    // Visits the entries in key order; the objects are borrowed.
    template <class F>
    void forEach(F&& visit) const {
        for (const auto& [k, v] : items_) visit(k.c_str(), v);
    }

protected:
    ~OSDictionary() override;

private:
    OSDictionary() = default;
    std::map<std::string, OSObject*, std::less<>> items_;
};
