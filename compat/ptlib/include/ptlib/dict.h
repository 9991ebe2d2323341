// Hashed collections: PDictionary<K,D> (key -> object), PSet<T>, POrdinalKey
// and the string dictionaries (PStringDictionary<K>, PStringToString,
// PStringToOrdinal, POrdinalToString, PStringSet).
//
// Keys are copied into the collection and located through their
// HashFunction() and Compare(). The data objects are owned (deleted on
// removal, replacement and destruction) unless AllowDeleteObjects(false)
// was called. GetKeyAt/GetDataAt walk the entries in insertion order.
// Not thread-safe.
#pragma once

#include <ptlib/lists.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

// An integer key.
class POrdinalKey : public PObject {
  PCLASSINFO(POrdinalKey, PObject)

 public:
  POrdinalKey(PINDEX newKey = 0) : m_key(newKey) {}
  POrdinalKey& operator=(PINDEX newKey)
  {
    m_key = newKey;
    return *this;
  }
  operator PINDEX() const { return m_key; }
  PINDEX operator++() { return ++m_key; }
  PINDEX operator++(int) { return m_key++; }
  PINDEX operator--() { return --m_key; }
  PINDEX operator--(int) { return m_key--; }
  POrdinalKey& operator+=(PINDEX add)
  {
    m_key += add;
    return *this;
  }
  POrdinalKey& operator-=(PINDEX minus)
  {
    m_key -= minus;
    return *this;
  }

  PObject::Comparison Compare(const PObject& obj) const override
  {
    const POrdinalKey* other = dynamic_cast<const POrdinalKey*>(&obj);
    if (other == nullptr)
      return PObject::Compare(obj);
    return m_key < other->m_key ? LessThan : m_key > other->m_key ? GreaterThan : EqualTo;
  }
  PINDEX HashFunction() const override { return static_cast<PINDEX>(static_cast<unsigned>(m_key) % 127u); }
  PObject* Clone() const override { return new POrdinalKey(m_key); }
  void PrintOn(std::ostream& strm) const override { strm << m_key; }

 private:
  PINDEX m_key;
};

namespace ptlib_detail {

// Insertion-ordered entries with a hash index. K is copied; V is a pointer
// whose ownership the caller decides.
template <class K, class V>
class HashedEntries {
 public:
  struct Entry {
    K key;
    V* data;
  };

  HashedEntries() = default;
  HashedEntries(const HashedEntries&) = delete;
  HashedEntries& operator=(const HashedEntries&) = delete;

  size_t Size() const { return m_order.size(); }
  Entry* Find(const K& key) const
  {
    auto range = m_index.equal_range(key.HashFunction());
    for (auto it = range.first; it != range.second; ++it)
      if (it->second->key.Compare(key) == PObject::EqualTo)
        return it->second;
    return nullptr;
  }
  Entry* Add(const K& key, V* data)
  {
    m_order.push_back(std::make_unique<Entry>(Entry{key, data}));
    Entry* e = m_order.back().get();
    m_index.emplace(e->key.HashFunction(), e);
    return e;
  }
  // Unlinks the entry and returns its data pointer.
  V* Erase(Entry* e)
  {
    auto range = m_index.equal_range(e->key.HashFunction());
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == e) {
        m_index.erase(it);
        break;
      }
    V* data = e->data;
    for (auto it = m_order.begin(); it != m_order.end(); ++it)
      if (it->get() == e) {
        m_order.erase(it);
        break;
      }
    return data;
  }
  Entry* At(size_t i) const { return i < m_order.size() ? m_order[i].get() : nullptr; }
  // Detaches every entry; returns the data pointers.
  std::vector<V*> Clear()
  {
    std::vector<V*> data;
    data.reserve(m_order.size());
    for (auto& e : m_order)
      data.push_back(e->data);
    m_index.clear();
    m_order.clear();
    return data;
  }

 private:
  std::vector<std::unique_ptr<Entry>> m_order;
  std::unordered_multimap<PINDEX, Entry*> m_index;
};

}  // namespace ptlib_detail

template <class K, class D>
class PDictionary : public PObject {
  PCLASSINFO(PDictionary, PObject)

 public:
  PDictionary() = default;
  // Copying an owning dictionary copies the objects; a non-owning one shares them.
  PDictionary(const PDictionary& other) : PObject(other) { CopyFrom(other); }
  PDictionary& operator=(const PDictionary& other)
  {
    if (this != &other) {
      RemoveAll();
      CopyFrom(other);
    }
    return *this;
  }
  ~PDictionary() override { RemoveAll(); }

  PINDEX GetSize() const { return ptlib_detail::ToIndex(m_entries.Size()); }
  bool IsEmpty() const { return m_entries.Size() == 0; }
  void AllowDeleteObjects(bool yes = true) { m_deleteObjects = yes; }
  void DisallowDeleteObjects() { m_deleteObjects = false; }
  bool IsDeletingObjects() const { return m_deleteObjects; }

  // Stores obj under key, replacing (and, when owning, deleting) an earlier
  // object. A null obj removes the key.
  bool SetAt(const K& key, D* obj)
  {
    if (obj == nullptr) {
      RemoveAt(key);
      return true;
    }
    if (auto* e = m_entries.Find(key)) {
      D* old = e->data;
      e->data = obj;
      if (m_deleteObjects && old != obj)
        delete old;
    } else {
      m_entries.Add(key, obj);
    }
    return true;
  }
  D* GetAt(const K& key) const
  {
    auto* e = m_entries.Find(key);
    return e != nullptr ? e->data : nullptr;
  }
  bool Contains(const K& key) const { return m_entries.Find(key) != nullptr; }
  // Object stored under key; a missing key logs an assertion and throws std::out_of_range.
  D& operator[](const K& key) const
  {
    D* obj = GetAt(key);
    if (obj == nullptr) {
      PAssertAlways(PInvalidArrayElement);
      throw std::out_of_range("dictionary key not found");
    }
    return *obj;
  }
  // Removes key. Returns the object when not owning; nullptr when it was
  // deleted or the key was absent.
  D* RemoveAt(const K& key)
  {
    auto* e = m_entries.Find(key);
    if (e == nullptr)
      return nullptr;
    D* obj = m_entries.Erase(e);
    if (m_deleteObjects) {
      delete obj;
      return nullptr;
    }
    return obj;
  }
  void RemoveAll()
  {
    std::vector<D*> data = m_entries.Clear();
    if (m_deleteObjects)
      for (D* d : data)
        delete d;
  }

  // Entry walking in insertion order; out of range logs an assertion and throws.
  const K& GetKeyAt(PINDEX index) const { return CheckedEntry(index)->key; }
  D& GetDataAt(PINDEX index) const { return *CheckedEntry(index)->data; }
  bool SetDataAt(PINDEX index, D* obj)
  {
    auto* e = index >= 0 ? m_entries.At(static_cast<size_t>(index)) : nullptr;
    if (e == nullptr || obj == nullptr)
      return false;
    D* old = e->data;
    e->data = obj;
    if (m_deleteObjects && old != obj)
      delete old;
    return true;
  }
  // Every key, in insertion order.
  std::vector<K> GetKeys() const
  {
    std::vector<K> keys;
    for (size_t i = 0; i < m_entries.Size(); ++i)
      keys.push_back(m_entries.At(i)->key);
    return keys;
  }

  void PrintOn(std::ostream& strm) const override
  {
    for (size_t i = 0; i < m_entries.Size(); ++i) {
      auto* e = m_entries.At(i);
      strm << e->key << '=' << *e->data << '\n';
    }
  }

 private:
  typename ptlib_detail::HashedEntries<K, D>::Entry* CheckedEntry(PINDEX index) const
  {
    auto* e = index >= 0 ? m_entries.At(static_cast<size_t>(index)) : nullptr;
    if (e == nullptr) {
      PAssertAlways(PInvalidArrayIndex);
      throw std::out_of_range("dictionary index out of range");
    }
    return e;
  }
  void CopyFrom(const PDictionary& other)
  {
    m_deleteObjects = other.m_deleteObjects;
    for (size_t i = 0; i < other.m_entries.Size(); ++i) {
      auto* e = other.m_entries.At(i);
      D* data = m_deleteObjects ? ptlib_detail::CopyObject<D>(*e->data) : e->data;
      if (data != nullptr)
        m_entries.Add(e->key, data);
    }
  }

  ptlib_detail::HashedEntries<K, D> m_entries;
  bool m_deleteObjects = true;
};

// Key -> string.
template <class K>
class PStringDictionary : public PDictionary<K, PString> {
  PCLASSINFO(PStringDictionary, PDictionary<K, PString>)

 public:
  using PDictionary<K, PString>::SetAt;
  bool SetAt(const K& key, const PString& str) { return PDictionary<K, PString>::SetAt(key, new PString(str)); }
  // The string for key, or dflt when absent.
  PString operator()(const K& key, const char* dflt = nullptr) const
  {
    const PString* s = this->GetAt(key);
    return s != nullptr ? *s : PString(dflt);
  }
  // Key of the first entry holding str, or nullptr.
  const K* GetKeyOf(const PString& str) const
  {
    for (PINDEX i = 0; i < this->GetSize(); ++i)
      if (this->GetDataAt(i) == str)
        return &this->GetKeyAt(i);
    return nullptr;
  }
};

// Key -> integer.
template <class K>
class POrdinalDictionary : public PDictionary<K, POrdinalKey> {
  PCLASSINFO(POrdinalDictionary, PDictionary<K, POrdinalKey>)

 public:
  using PDictionary<K, POrdinalKey>::SetAt;
  bool SetAt(const K& key, PINDEX ordinal) { return PDictionary<K, POrdinalKey>::SetAt(key, new POrdinalKey(ordinal)); }
  // The number for key, or dflt when absent.
  PINDEX operator()(const K& key, PINDEX dflt = 0) const
  {
    const POrdinalKey* v = this->GetAt(key);
    return v != nullptr ? static_cast<PINDEX>(*v) : dflt;
  }
};

class PStringToString : public PStringDictionary<PString> {
  PCLASSINFO(PStringToString, PStringDictionary<PString>)
};

class PStringToOrdinal : public POrdinalDictionary<PString> {
  PCLASSINFO(PStringToOrdinal, POrdinalDictionary<PString>)
};

class POrdinalToString : public PStringDictionary<POrdinalKey> {
  PCLASSINFO(POrdinalToString, PStringDictionary<POrdinalKey>)
};

// Set of objects located through HashFunction()/Compare(); insertion-ordered.
template <class T>
class PSet : public PObject {
  PCLASSINFO(PSet, PObject)

 public:
  PSet() = default;
  PSet(const PSet& other) : PObject(other)
  {
    for (size_t i = 0; i < other.m_entries.Size(); ++i)
      Include(other.m_entries.At(i)->key);
  }
  PSet& operator=(const PSet& other)
  {
    if (this != &other) {
      RemoveAll();
      for (size_t i = 0; i < other.m_entries.Size(); ++i)
        Include(other.m_entries.At(i)->key);
    }
    return *this;
  }
  ~PSet() override = default;

  PINDEX GetSize() const { return ptlib_detail::ToIndex(m_entries.Size()); }
  bool IsEmpty() const { return m_entries.Size() == 0; }
  // Adds a copy; false when an equal object is already present.
  bool Include(const T& obj)
  {
    if (m_entries.Find(obj) != nullptr)
      return false;
    m_entries.Add(obj, nullptr);
    return true;
  }
  PSet& operator+=(const T& obj)
  {
    Include(obj);
    return *this;
  }
  bool Exclude(const T& obj)
  {
    auto* e = m_entries.Find(obj);
    if (e == nullptr)
      return false;
    m_entries.Erase(e);
    return true;
  }
  PSet& operator-=(const T& obj)
  {
    Exclude(obj);
    return *this;
  }
  bool Contains(const T& obj) const { return m_entries.Find(obj) != nullptr; }
  void RemoveAll() { m_entries.Clear(); }
  // Entry walking in insertion order; out of range logs an assertion and throws.
  const T& GetKeyAt(PINDEX index) const
  {
    auto* e = index >= 0 ? m_entries.At(static_cast<size_t>(index)) : nullptr;
    if (e == nullptr) {
      PAssertAlways(PInvalidArrayIndex);
      throw std::out_of_range("set index out of range");
    }
    return e->key;
  }

 private:
  ptlib_detail::HashedEntries<T, void> m_entries;
};

class PStringSet : public PSet<PString> {
  PCLASSINFO(PStringSet, PSet<PString>)

 public:
  PStringSet() = default;
  PStringSet(PINDEX count, const char* const* strarr)
  {
    for (PINDEX i = 0; strarr != nullptr && i < count; ++i)
      Include(PString(strarr[i]));
  }
  PStringSet(const PStringArray& strings)
  {
    for (const PString& s : strings)
      Include(s);
  }
  using PSet<PString>::Include;
  bool Include(const char* cstr) { return Include(PString(cstr)); }
};
