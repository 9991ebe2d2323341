// Pointer collections: PList<T> (ordered), PSortedList<T> (kept in Compare
// order), PQueue<T> and PStack<T>. T derives from PObject.
//
// Ownership: a collection deletes the objects it holds when they are removed
// or when it is destroyed, unless AllowDeleteObjects(false) was called (the
// switch can be flipped at any time and applies to later removals).
// Copying an owning collection copies the objects; copying a non-owning one
// copies the references (the copy is non-owning too). Not thread-safe.
#pragma once

#include <ptlib/object.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace ptlib_detail {

// Object copy used when an owning collection is copied.
template <class T>
T* CopyObject(const T& obj)
{
  // The choice is made at compile time from T alone, not from the run-time class of the object. A
  // T that can be copy-constructed is copied directly, and any other T goes through the virtual
  // Clone.
  if constexpr (std::is_copy_constructible_v<T> && !std::is_abstract_v<T>) {
    return new T(obj);
  } else {
    // Clone returns a plain PObject pointer, so the result must be checked before it can be stored
    // as a T.
    PObject* copy = obj.Clone();
    T* typed = dynamic_cast<T*>(copy);
    // The cast gives null both when Clone returned null and when it returned something that is not
    // a T. Deleting copy fits either case: deleting null does nothing, and an object of another
    // class would otherwise leak.
    if (typed == nullptr)
      delete copy;
    // May be null, so callers have to test it. PointerStore::CopyItems and PDictionary::CopyFrom
    // both leave such an entry out of the copy.
    return typed;
  }
}

// Iterator over a vector of pointers that yields references.
template <class T, class It>
class DerefIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = T*;
  using reference = T&;

  DerefIterator() = default;
  // Wraps a position in the pointer vector and owns nothing. As with the vector iterator inside,
  // adding or removing entries can invalidate it, so a loop must not change the list it walks.
  explicit DerefIterator(It it) : m_it(it) {}
  // The first dereference gives the stored pointer, the second the object. There is no null test
  // because the list classes never store a null pointer.
  T& operator*() const { return **m_it; }
  // Returns the stored pointer itself, so it->Method() reaches the object with one arrow although
  // the vector holds pointers.
  T* operator->() const { return *m_it; }
  DerefIterator& operator++()
  {
    ++m_it;
    return *this;
  }
  DerefIterator operator++(int)
  {
    // The postfix form has to return the position from before the step, so it is saved first.
    DerefIterator t(*this);
    ++m_it;
    return t;
  }
  DerefIterator& operator--()
  {
    --m_it;
    return *this;
  }
  DerefIterator operator--(int)
  {
    DerefIterator t(*this);
    --m_it;
    return t;
  }
  // Compares positions in the vector, not the objects: two iterators on different entries differ
  // even when the objects there compare equal.
  bool operator==(const DerefIterator& o) const { return m_it == o.m_it; }
  bool operator!=(const DerefIterator& o) const { return m_it != o.m_it; }

 private:
  // The braces value-initialise the position even when It is a raw pointer, so a
  // default-constructed iterator holds no random value. It still has to be assigned before use.
  It m_it{};
};

// Storage shared by the list classes: a vector of pointers plus the owning flag.
template <class T>
class PointerStore {
 public:
  // Starts empty and owning, because m_deleteObjects defaults to true.
  PointerStore() = default;
  // The flag is set in the initialiser list, before CopyItems runs, because CopyItems reads it to
  // decide between copying objects and sharing pointers.
  PointerStore(const PointerStore& other) : m_deleteObjects(other.m_deleteObjects) { CopyItems(other); }
  PointerStore(PointerStore&& other) noexcept
      : m_items(std::move(other.m_items)), m_deleteObjects(other.m_deleteObjects)
  {
    // Two owning stores holding the same pointers would each delete them, so the source must end
    // up empty. It keeps its own flag and can be filled again.
    other.m_items.clear();
  }
  PointerStore& operator=(const PointerStore& other)
  {
    // Without this test, assigning a list to itself would clear the very items it is about to
    // copy.
    if (this != &other) {
      // Clear must run while the old flag still stands, since that flag says whether the present
      // items are owned. For example, when an owning list is assigned from a non-owning one, its
      // old objects are deleted first and only then does it become non-owning. Setting the flag
      // first would leak them.
      Clear();
      // Has to come before CopyItems, which looks at this store's flag and not at the other's.
      m_deleteObjects = other.m_deleteObjects;
      CopyItems(other);
    }
    return *this;
  }
  PointerStore& operator=(PointerStore&& other) noexcept
  {
    if (this != &other) {
      // Same order as in the copy assignment: the old items go under the old flag, and the new
      // flag arrives with the new items.
      Clear();
      m_items = std::move(other.m_items);
      // Assignment need not leave the source vector empty by itself, and a pointer left there
      // would have two owners.
      other.m_items.clear();
      m_deleteObjects = other.m_deleteObjects;
    }
    return *this;
  }
  // What happens to the objects depends on the flag at this moment: an owning store deletes them,
  // a non-owning one drops only its pointers.
  ~PointerStore() { Clear(); }

  void Clear()
  {
    // The pointers move to a local vector before anything is deleted. If the destructor of an
    // object looks at this list again, it finds it empty and not full of half-deleted entries.
    std::vector<T*> items;
    items.swap(m_items);
    // The flag is read once for the whole batch, so a change made by a destructor during the loop
    // has no effect on the remaining objects.
    if (m_deleteObjects)
      for (T* p : items)
        delete p;
  }

  // Removes entry i; deletes the object when owning (then returns nullptr).
  T* Take(size_t i)
  {
    // The caller must make sure that i is below m_items.size(), as nothing is checked here.
    // RemoveAt and both Remove methods test it first.
    T* p = m_items[i];
    // Unlinks before deleting, so the destructor of the object can no longer find itself in the
    // list. Later entries move down by one: removing index 1 of four entries turns old indexes 2
    // and 3 into 1 and 2.
    m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(i));
    if (m_deleteObjects) {
      delete p;
      // Null keeps the caller from receiving a pointer to a deleted object. A result that is not
      // null therefore means that the caller now holds the object.
      return nullptr;
    }
    return p;
  }

  // Compares addresses only and never touches what obj points to. A linear scan that stops at the
  // first match.
  size_t FindPointer(const T* obj) const
  {
    for (size_t i = 0; i < m_items.size(); ++i)
      if (m_items[i] == obj)
        return i;
    // The size serves as the "not found" answer, since it can never be a valid index. Callers test
    // for i below size().
    return m_items.size();
  }

  // Public because the list classes work on it directly. They keep two rules that this class does
  // not enforce: no null pointers, and in PSortedList ascending order. In an owning store the same
  // pointer must not stand twice, or Clear would delete it twice.
  std::vector<T*> m_items;
  // Looked at when an entry is removed or replaced, not when it is added, so flipping it also
  // changes the fate of objects already held.
  bool m_deleteObjects = true;

 private:
  void CopyItems(const PointerStore& other)
  {
    // Reserves for the full count up front. Fewer may be used, because entries that cannot be
    // copied are skipped.
    m_items.reserve(other.m_items.size());
    for (T* p : other.m_items) {
      // Uses this store's flag, which both callers have already set from the other store. A
      // non-owning copy shares the same objects, so these must outlive both lists.
      T* item = m_deleteObjects ? CopyObject<T>(*p) : p;
      // A null from CopyObject is dropped to keep the vector free of nulls. The copy may then be
      // shorter than the source, with later entries at lower indexes.
      if (item != nullptr)
        m_items.push_back(item);
    }
  }
};

inline PINDEX ToIndex(size_t i)
{
  // Sizes beyond the PINDEX range are capped instead of wrapping to a negative number. The cast is
  // reached only for values that fit.
  return i > static_cast<size_t>(P_MAX_INDEX) ? P_MAX_INDEX : static_cast<PINDEX>(i);
}

}  // namespace ptlib_detail

// Shared read-only interface of the list classes.
#define PTLIB_LIST_COMMON(T)                                                                                        \
 public:                                                                                                            \
  using iterator = ptlib_detail::DerefIterator<T, typename std::vector<T*>::const_iterator>;                        \
  using const_iterator = ptlib_detail::DerefIterator<const T, typename std::vector<T*>::const_iterator>;            \
  PINDEX GetSize() const                                                                                            \
  {                                                                                                                 \
    return ptlib_detail::ToIndex(m_store.m_items.size());                                                           \
  }                                                                                                                 \
  bool IsEmpty() const                                                                                              \
  {                                                                                                                 \
    return m_store.m_items.empty();                                                                                 \
  }                                                                                                                 \
  void AllowDeleteObjects(bool yes = true)                                                                          \
  {                                                                                                                 \
    m_store.m_deleteObjects = yes;                                                                                  \
  }                                                                                                                 \
  void DisallowDeleteObjects()                                                                                      \
  {                                                                                                                 \
    m_store.m_deleteObjects = false;                                                                                \
  }                                                                                                                 \
  bool IsDeletingObjects() const                                                                                    \
  {                                                                                                                 \
    return m_store.m_deleteObjects;                                                                                 \
  }                                                                                                                 \
  T* GetAt(PINDEX index) const                                                                                      \
  {                                                                                                                 \
    return index >= 0 && static_cast<size_t>(index) < m_store.m_items.size() ? m_store.m_items[index] : nullptr;    \
  }                                                                                                                 \
  /* Out of range: logs an assertion and throws std::out_of_range. */                                               \
  T& operator[](PINDEX index) const                                                                                 \
  {                                                                                                                 \
    T* p = GetAt(index);                                                                                            \
    if (p == nullptr) {                                                                                             \
      PAssertAlways(PInvalidArrayIndex);                                                                            \
      throw std::out_of_range("list index out of range");                                                           \
    }                                                                                                               \
    return *p;                                                                                                      \
  }                                                                                                                 \
  /* Index of this very object (pointer identity), P_MAX_INDEX if absent. */                                        \
  PINDEX GetObjectsIndex(const T* obj) const                                                                        \
  {                                                                                                                 \
    size_t i = m_store.FindPointer(obj);                                                                            \
    return i < m_store.m_items.size() ? ptlib_detail::ToIndex(i) : P_MAX_INDEX;                                     \
  }                                                                                                                 \
  /* Removes the entry; returns the object, or nullptr when it was deleted or absent. */                            \
  T* RemoveAt(PINDEX index)                                                                                         \
  {                                                                                                                 \
    if (index < 0 || static_cast<size_t>(index) >= m_store.m_items.size())                                          \
      return nullptr;                                                                                               \
    return m_store.Take(static_cast<size_t>(index));                                                                \
  }                                                                                                                 \
  void RemoveAll()                                                                                                  \
  {                                                                                                                 \
    m_store.Clear();                                                                                                \
  }                                                                                                                 \
  iterator begin() const                                                                                            \
  {                                                                                                                 \
    return iterator(m_store.m_items.begin());                                                                       \
  }                                                                                                                 \
  iterator end() const                                                                                              \
  {                                                                                                                 \
    return iterator(m_store.m_items.end());                                                                         \
  }                                                                                                                 \
  void PrintOn(std::ostream& strm) const override                                                                   \
  {                                                                                                                 \
    bool first = true;                                                                                              \
    for (const T* p : m_store.m_items) {                                                                            \
      if (!first)                                                                                                   \
        strm << '\n';                                                                                               \
      first = false;                                                                                                \
      strm << *p;                                                                                                   \
    }                                                                                                               \
  }                                                                                                                 \
  PObject::Comparison Compare(const PObject& obj) const override                                                    \
  {                                                                                                                 \
    const P_thisClass* other = dynamic_cast<const P_thisClass*>(&obj);                                              \
    if (other == nullptr)                                                                                           \
      return PObject::Compare(obj);                                                                                 \
    const auto& a = m_store.m_items;                                                                                \
    const auto& b = other->m_store.m_items;                                                                         \
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {                                                         \
      PObject::Comparison c = a[i]->Compare(*b[i]);                                                                 \
      if (c != PObject::EqualTo)                                                                                    \
        return c;                                                                                                   \
    }                                                                                                               \
    return a.size() < b.size() ? PObject::LessThan : a.size() > b.size() ? PObject::GreaterThan : PObject::EqualTo; \
  }                                                                                                                 \
                                                                                                                    \
 protected:                                                                                                         \
  ptlib_detail::PointerStore<T> m_store;                                                                            \
                                                                                                                    \
 public:

template <class T>
class PList : public PObject {
  PCLASSINFO(PList, PObject)
  PTLIB_LIST_COMMON(T)

 public:
  PList() = default;
  // The default copy and move operations are enough here, because PointerStore carries the
  // ownership rules: copying follows the flag, and moving empties the source.
  PList(const PList&) = default;
  PList(PList&&) noexcept = default;
  PList& operator=(const PList&) = default;
  PList& operator=(PList&&) noexcept = default;
  ~PList() override = default;

  // Adds at the end; returns the new index (P_MAX_INDEX for a null object).
  PINDEX Append(T* obj)
  {
    // A null is refused before it gets into the vector, since iteration, printing and comparing
    // dereference every entry without a test.
    if (!PAssert(obj != nullptr, PInvalidParameter))
      return P_MAX_INDEX;
    // From here an owning list is responsible for obj, so the caller must not delete it or add it
    // to a second owning list.
    m_store.m_items.push_back(obj);
    return GetSize() - 1;
  }
  // Inserts before the object "before" (pointer identity); at the end if absent.
  PINDEX Insert(const T& before, T* obj)
  {
    PINDEX i = GetObjectsIndex(&before);
    // The "absent" marker becomes the size, which InsertAt takes as the end of the list.
    return InsertAt(i == P_MAX_INDEX ? GetSize() : i, obj);
  }
  PINDEX InsertAt(PINDEX index, T* obj)
  {
    if (!PAssert(obj != nullptr, PInvalidParameter))
      return P_MAX_INDEX;
    // Clamps the index instead of failing. With three entries, -2 gives 0, 1 stays 1 and 99 gives
    // 3, the end. Negatives are handled before the cast, which would turn them into huge numbers
    // and put the object last instead of first.
    size_t i = index < 0 ? 0 : std::min(static_cast<size_t>(index), m_store.m_items.size());
    m_store.m_items.insert(m_store.m_items.begin() + static_cast<std::ptrdiff_t>(i), obj);
    // Reports the index really used, which differs from the one asked for when that was clamped.
    return ptlib_detail::ToIndex(i);
  }
  // Replaces entry index (deleting the old object when owning).
  bool SetAt(PINDEX index, T* obj)
  {
    // Null counts as a failure here, unlike in PDictionary::SetAt, where it removes the key. After
    // false the list is unchanged and obj still belongs to the caller.
    if (obj == nullptr || index < 0 || static_cast<size_t>(index) >= m_store.m_items.size())
      return false;
    T* old = m_store.m_items[index];
    m_store.m_items[index] = obj;
    // Storing the object that is already there must not destroy it, hence the comparison.
    if (m_store.m_deleteObjects && old != obj)
      delete old;
    return true;
  }
  // Removes this very object (pointer identity); false if it is not in the list.
  bool Remove(const T* obj)
  {
    size_t i = m_store.FindPointer(obj);
    if (i >= m_store.m_items.size())
      return false;
    // The result is not needed: either the object was deleted, and obj must not be used after this
    // call, or the list did not own it and the caller already has the pointer.
    m_store.Take(i);
    return true;
  }
  // Index of the first entry that compares equal, P_MAX_INDEX if none.
  PINDEX GetValuesIndex(const T& obj) const
  {
    // A plain scan, because a PList has no order to search by. Equality is what Compare of the
    // stored object says, whereas GetObjectsIndex looks for the same address.
    for (size_t i = 0; i < m_store.m_items.size(); ++i)
      if (m_store.m_items[i]->Compare(obj) == PObject::EqualTo)
        return ptlib_detail::ToIndex(i);
    return P_MAX_INDEX;
  }
  T& front() const { return (*this)[0]; }
  // On an empty list this asks for index -1, which GetAt answers with null, so operator[] logs an
  // assertion and throws std::out_of_range. front() ends the same way with index 0.
  T& back() const { return (*this)[GetSize() - 1]; }
};

// FIFO; Dequeue hands the object to the caller (it is never deleted by Dequeue).
template <class T>
class PQueue : public PList<T> {
  PCLASSINFO(PQueue, PList<T>)

 public:
  // Append refuses null, so a null from Dequeue can only mean that the queue is empty. While
  // queued, the object follows the ownership flag like any list entry.
  void Enqueue(T* obj) { this->Append(obj); }
  // Oldest entry, or nullptr when empty.
  T* Dequeue()
  {
    if (this->m_store.m_items.empty())
      return nullptr;
    T* p = this->m_store.m_items.front();
    // Erases straight from the vector instead of calling Take, which would delete the object in an
    // owning queue. Every remaining pointer moves forward one place, so the cost grows with the
    // queue's length.
    this->m_store.m_items.erase(this->m_store.m_items.begin());
    return p;
  }
};

// LIFO; Pop hands the object to the caller.
template <class T>
class PStack : public PList<T> {
  PCLASSINFO(PStack, PList<T>)

 public:
  // The top of the stack is the end of the vector, so pushing and popping do not move the other
  // entries.
  void Push(T* obj) { this->Append(obj); }
  T* Pop()
  {
    if (this->m_store.m_items.empty())
      return nullptr;
    T* p = this->m_store.m_items.back();
    // Bypasses Take for the same reason as Dequeue: the object must survive and pass to the caller
    // even when the stack is owning.
    this->m_store.m_items.pop_back();
    return p;
  }
  // Most recent entry; throws std::out_of_range when empty.
  T& Top() const { return (*this)[this->GetSize() - 1]; }
};

// Kept in ascending Compare order; equal keys stay in insertion order.
template <class T>
class PSortedList : public PObject {
  PCLASSINFO(PSortedList, PObject)
  PTLIB_LIST_COMMON(T)

 public:
  PSortedList() = default;
  PSortedList(const PSortedList&) = default;
  PSortedList(PSortedList&&) noexcept = default;
  PSortedList& operator=(const PSortedList&) = default;
  PSortedList& operator=(PSortedList&&) noexcept = default;
  ~PSortedList() override = default;

  // Inserts after every entry that compares equal; returns the index.
  PINDEX Append(T* obj)
  {
    if (!PAssert(obj != nullptr, PInvalidParameter))
      return P_MAX_INDEX;
    auto& v = m_store.m_items;
    // upper_bound finds the first entry greater than obj, which puts obj behind its equals. With
    // keys 10, 20, 20, 30, a new 20 goes in at index 3, before the 30. The search relies on the
    // vector being sorted already, so the keys of stored objects should not change.
    auto pos = std::upper_bound(v.begin(), v.end(), obj,
                                [](const T* a, const T* b) { return a->Compare(*b) == PObject::LessThan; });
    pos = v.insert(pos, obj);
    return ptlib_detail::ToIndex(static_cast<size_t>(pos - v.begin()));
  }
  // Removes this very object, even when other entries compare equal to it.
  bool Remove(const T* obj)
  {
    // Unlike PList::Remove, this may call Compare on obj, so the pointer must refer to a live
    // object and not to one already deleted.
    size_t i = FindExact(obj);
    if (i >= m_store.m_items.size())
      return false;
    m_store.Take(i);
    return true;
  }
  // Index of the first entry that compares equal, P_MAX_INDEX if none.
  PINDEX GetValuesIndex(const T& obj) const
  {
    const auto& v = m_store.m_items;
    // lower_bound gives the first entry that is not less than obj, and so the first of several
    // equal ones: index 1 for key 20 in 10, 20, 20, 30.
    auto pos = std::lower_bound(v.begin(), v.end(), &obj,
                                [](const T* a, const T* b) { return a->Compare(*b) == PObject::LessThan; });
    // The position found may hold a greater key or be the end. Looking for 20 in 10, 30 stops at
    // the 30, which is not equal, so the answer is P_MAX_INDEX.
    if (pos != v.end() && (*pos)->Compare(obj) == PObject::EqualTo)
      return ptlib_detail::ToIndex(static_cast<size_t>(pos - v.begin()));
    return P_MAX_INDEX;
  }

 private:
  // Looks among the equal keys first; falls back to a full scan in case the
  // object's key changed while it was in the list.
  size_t FindExact(const T* obj) const
  {
    const auto& v = m_store.m_items;
    // Null has to be caught before the search, whose comparison dereferences obj. The size means
    // "not found", as in PointerStore::FindPointer.
    if (obj == nullptr)
      return v.size();
    // Narrows the search to the entries with an equal key, and the loop then picks the right one
    // by address. In 10, 20, 20, 30 only indexes 1 and 2 are looked at for a 20.
    auto range = std::equal_range(v.begin(), v.end(), obj,
                                  [](const T* a, const T* b) { return a->Compare(*b) == PObject::LessThan; });
    for (auto it = range.first; it != range.second; ++it)
      if (*it == obj)
        return static_cast<size_t>(it - v.begin());
    // If the key of the object went from 20 to 99 after insertion, the range above misses it, but
    // the scan by address still finds it. For an object not in the list this returns the size.
    return m_store.FindPointer(obj);
  }
};
