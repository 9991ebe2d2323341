// Root of the compact PTLib-shaped class tree: PObject with run-time class
// information, the assertion macros and the basic portable types.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <ostream>
#include <istream>

// ---------------------------------------------------------------------------
// Basic types
typedef int PINDEX;  // index and size type of every container
#define P_MAX_INDEX INT_MAX  // "not found" / "to the end"

typedef bool PBoolean;
#define PTrue true
#define PFalse false

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int64_t PInt64;
typedef uint64_t PUInt64;

#define PARRAYSIZE(array) ((PINDEX)(sizeof(array) / sizeof(array[0])))
#define PMIN(a, b) ((a) < (b) ? (a) : (b))
#define PMAX(a, b) ((a) > (b) ? (a) : (b))
#define PABS(a) ((a) < 0 ? -(a) : (a))

// ---------------------------------------------------------------------------
// Assertions. A failed assertion is logged (trace file, else stderr) and the
// program carries on: every macro evaluates to a value the caller can test.
enum PStandardAssertMessage {
  PLogicError,
  POutOfMemory,
  PNullPointerReference,
  PInvalidCast,
  PInvalidArrayIndex,
  PInvalidArrayElement,
  PStackEmpty,
  PUnimplementedFunction,
  PInvalidParameter,
  POperatingSystemError,
  PChannelNotOpen,
  PUnsupportedFeature,
  PInvalidWindow,
  PMaxStandardAssertMessage
};

// Logs the failure; always returns false.
bool PAssertFunc(const char* file, int line, const char* className, const char* msg);
bool PAssertFunc(const char* file, int line, const char* className, PStandardAssertMessage msg);

// How many assertions failed so far in this process (useful in tests).
unsigned PAssertFailureCount();

#define PAssert(b, msg) ((b) ? true : PAssertFunc(__FILE__, __LINE__, nullptr, (msg)))
#define PAssertAlways(msg) PAssertFunc(__FILE__, __LINE__, nullptr, (msg))
#define PAssert2(b, cls, msg) ((b) ? true : PAssertFunc(__FILE__, __LINE__, (cls), (msg)))
#define PAssertNULL(ptr) \
  (((ptr) != nullptr) ? (ptr) : (PAssertFunc(__FILE__, __LINE__, nullptr, PNullPointerReference), (ptr)))

// ---------------------------------------------------------------------------
// Class information. Every class derived from PObject declares
//   PCLASSINFO(MyClass, MyParent)
// which gives GetClass(n) (0 = own name, 1 = parent, ... "PObject" at and
// past the root), IsClass/IsDescendant by name and a byte-wise
// CompareObjectMemoryDirect over the whole object. Access is public after it.
// The parent may be a template with several arguments.
#define PCLASSINFO(cls, ...)                                                                              \
 public:                                                                                                  \
  typedef cls P_thisClass;                                                                                \
  typedef __VA_ARGS__ P_baseClass;                                                                        \
  static constexpr const char* Class()                                                                    \
  {                                                                                                       \
    return #cls;                                                                                          \
  }                                                                                                       \
  const char* GetClass(unsigned ancestor = 0) const override                                              \
  {                                                                                                       \
    return ancestor > 0 ? P_baseClass::GetClass(ancestor - 1) : cls::Class();                             \
  }                                                                                                       \
  bool InternalIsDescendant(const char* clsName) const override                                           \
  {                                                                                                       \
    return std::strcmp(clsName, cls::Class()) == 0 || P_baseClass::InternalIsDescendant(clsName);         \
  }                                                                                                       \
  PObject::Comparison CompareObjectMemoryDirect(const PObject& obj) const override                        \
  {                                                                                                       \
    return PObject::InternalCompareObjectMemoryDirect(this, dynamic_cast<const cls*>(&obj), sizeof(cls)); \
  }                                                                                                       \
                                                                                                          \
 public:

#define PDECLARE_CLASS(cls, par) \
  class cls : public par {       \
    PCLASSINFO(cls, par)

// True when the object pointed to is a cls (or derived from it).
#define PIsDescendant(ptr, cls) (dynamic_cast<const cls*>(ptr) != nullptr)
// Checked down cast: logs an assertion and yields nullptr on a mismatch.
#define PDownCast(cls, ptr) (PAssert(PIsDescendant((ptr), cls), PInvalidCast) ? dynamic_cast<cls*>(ptr) : nullptr)

class PObject {
 public:
  enum Comparison { LessThan = -1, EqualTo = 0, GreaterThan = 1 };

 protected:
  PObject() = default;
  PObject(const PObject&) = default;
  PObject& operator=(const PObject&) = default;

 public:
  virtual ~PObject() = default;

  static constexpr const char* Class() { return "PObject"; }
  // Name of this class (ancestor 0) or of an ancestor; "PObject" at and past the root.
  virtual const char* GetClass(unsigned ancestor = 0) const
  {
    (void)ancestor;
    return Class();
  }
  bool IsClass(const char* clsName) const { return clsName != nullptr && std::strcmp(clsName, GetClass()) == 0; }
  bool IsDescendant(const char* clsName) const { return clsName != nullptr && InternalIsDescendant(clsName); }
  virtual bool InternalIsDescendant(const char* clsName) const { return std::strcmp(clsName, Class()) == 0; }

  // Ordering; the default compares the raw object memory.
  virtual Comparison Compare(const PObject& obj) const;
  // Byte comparison of the whole object (as far as both are the same class).
  // Every byte counts, padding included, and padding holds whatever was in
  // memory before: a class with padding between or after its members, or
  // with members that own memory elsewhere, overrides Compare instead of
  // relying on this.
  virtual Comparison CompareObjectMemoryDirect(const PObject& obj) const;
  virtual void PrintOn(std::ostream& strm) const;
  virtual void ReadFrom(std::istream& strm);
  // Copy of the object; classes that can be copied override it. The default
  // logs an assertion and returns nullptr.
  virtual PObject* Clone() const;
  // Bucket number for hashed collections (0..126); the default puts all in one.
  virtual PINDEX HashFunction() const { return 0; }

  friend bool operator==(const PObject& a, const PObject& b) { return a.Compare(b) == EqualTo; }
  friend bool operator!=(const PObject& a, const PObject& b) { return a.Compare(b) != EqualTo; }
  friend bool operator<(const PObject& a, const PObject& b) { return a.Compare(b) == LessThan; }
  friend bool operator>(const PObject& a, const PObject& b) { return a.Compare(b) == GreaterThan; }
  friend bool operator<=(const PObject& a, const PObject& b) { return a.Compare(b) != GreaterThan; }
  friend bool operator>=(const PObject& a, const PObject& b) { return a.Compare(b) != LessThan; }

  // memcmp of size bytes; an object of another class (obj == nullptr) orders after.
  static Comparison InternalCompareObjectMemoryDirect(const PObject* obj1, const PObject* obj2, size_t size);
};

inline std::ostream& operator<<(std::ostream& strm, const PObject& obj)
{
  obj.PrintOn(strm);
  return strm;
}
inline std::istream& operator>>(std::istream& strm, PObject& obj)
{
  obj.ReadFrom(strm);
  return strm;
}
