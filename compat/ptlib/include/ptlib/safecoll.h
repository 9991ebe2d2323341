// Reference-counted, lockable objects and the collections that lend them out,
// in the PTLib shape.
//
// A PSafeObject carries a reference count and a read-write lock. Collections
// (PSafeList, PSafeDictionary) hand their objects out only through PSafePtr,
// which holds a reference and, depending on its mode, a read or write lock.
// Removing an object from an owning collection only marks it: the object is
// deleted once nobody references it any more, by the collection's
// DeleteObjectsToBeRemoved, which a process-wide sweeper thread runs for every
// collection about once a second. A pointer whose object was removed stays
// valid until it is released.
//
// A collection holds a reference to each object it contains, so one object
// may sit in an owning collection and in non-owning ones (DisallowDeleteObjects)
// at once: it lives until every collection has let it go and every pointer
// has been released.
//
// Walking: PSafePtr<T> p(list, PSafeReadOnly); for (; p != nullptr; ++p) ...
// Each step holds the collection's lock only while it moves; the object's own
// lock is taken after that. Objects removed meanwhile are skipped; removing
// the current object does not lose the walker's place.
//
// Lock order: a thread may hold object locks when it calls into a collection;
// the collections never wait for an object lock while holding their own.
//
// Destruction: the sweeper may be working on a collection on its own thread.
// The destructor of the most derived class calls ShutDownCollection() first
// (PSafeList and PSafeDictionary do), which waits for the sweeper and keeps
// it away; only then may any part of the collection go. A subclass with its
// own destructor, and above all one that overrides DeleteObject, does the same.
//
// A list that hands its objects over to a caller who deletes them must be
// non-owning (DisallowDeleteObjects); an owning collection deletes what it
// removes, so the caller must not.
#pragma once

#include <ptlib/mutex.h>
#include <ptlib/object.h>
#include <ptlib/ptime.h>
#include <ptlib/tsamutex.h>

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

enum PSafetyMode {
  PSafeReference,  // referenced, not locked
  PSafeReadOnly,  // referenced and read-locked
  PSafeReadWrite  // referenced and write-locked
};

class PSafeObject : public PObject {
  PCLASSINFO(PSafeObject, PObject);

 public:
  PSafeObject() = default;
  // A copy is a new object: no references, not removed, unlocked.
  PSafeObject(const PSafeObject&) : PObject() {}
  PSafeObject& operator=(const PSafeObject&) { return *this; }
  ~PSafeObject() override;

  // Adds a reference; false (and nothing added) once the object is being removed.
  bool SafeReference();
  // Drops a reference; true when that was the last one of a removed object,
  // which may now be deleted.
  bool SafeDereference();
  unsigned GetSafeReferenceCount() const;

  // Read and write locks; both fail (and hold nothing) once the object is
  // being removed. A thread holding the write lock may also read-lock.
  bool LockReadOnly() const;
  void UnlockReadOnly() const;
  bool LockReadWrite();
  void UnlockReadWrite();

  // Marks the object as being removed: no new references or locks.
  void SafeRemove();
  bool IsSafelyBeingRemoved() const;
  // Removed and no longer referenced.
  bool SafelyCanBeDeleted() const;

 private:
  friend class PSafePtrBase;
  friend class PSafeCollection;
  friend class PSafeLockBase;
  void ForceReference();  // for callers that already hold a reference
  // The read (or write) lock, unless the object is being removed.
  bool LockUnlessRemoved(bool write) const;

  mutable TsaMutex m_stateMutex;
  unsigned m_references TSA_GUARDED_BY(m_stateMutex) = 0;
  bool m_removed TSA_GUARDED_BY(m_stateMutex) = false;
  mutable PReadWriteMutex m_lock;
};

// Holds a read or write lock on an object for the life of the lock object.
class PSafeLockBase {
 public:
  ~PSafeLockBase();
  PSafeLockBase(const PSafeLockBase&) = delete;
  PSafeLockBase& operator=(const PSafeLockBase&) = delete;
  bool Lock();
  void Unlock();
  bool IsLocked() const { return m_locked; }
  bool operator!() const { return !m_locked; }

 protected:
  PSafeLockBase(const PSafeObject& object, bool write);

 private:
  PSafeObject& m_object;
  const bool m_write;
  bool m_locked;
};

// Read-locks an object for the life of the lock object.
class PSafeLockReadOnly : public PSafeLockBase {
 public:
  explicit PSafeLockReadOnly(const PSafeObject& object) : PSafeLockBase(object, false) {}
};

// Write-locks an object for the life of the lock object.
class PSafeLockReadWrite : public PSafeLockBase {
 public:
  explicit PSafeLockReadWrite(const PSafeObject& object) : PSafeLockBase(object, true) {}
};

// Base of the safe collections: the objects in order of insertion, the
// objects removed but not yet deleted, and the sweeper registration.
class PSafeCollection : public PObject {
  PCLASSINFO(PSafeCollection, PObject);

 public:
  PSafeCollection();
  ~PSafeCollection() override;
  PSafeCollection(const PSafeCollection&) = delete;
  PSafeCollection& operator=(const PSafeCollection&) = delete;

  // Removes every object (deleted later, as for single removals).
  virtual void RemoveAll(bool synchronous = false);
  // Owning (the default) or not: a non-owning collection never deletes.
  void AllowDeleteObjects(bool yes = true);
  void DisallowDeleteObjects() { AllowDeleteObjects(false); }
  bool IsDeletingObjects() const;

  // Deletes the removed objects nobody references any more; true when none
  // is left waiting.
  virtual bool DeleteObjectsToBeRemoved();
  // The same, and then waits while the process-wide sweeper is deleting
  // objects of this collection that it took out: when true comes back,
  // every object removed so far is gone and no destructor of one runs any
  // more. Never call it holding a lock that such a destructor takes.
  bool DeleteObjectsToBeRemovedAndWait();
  // Deletes one removed object; subclasses may override (the default deletes it).
  virtual void DeleteObject(PObject* object) const;

  PINDEX GetSize() const;
  bool IsEmpty() const { return GetSize() == 0; }
  // Objects removed but not yet deleted.
  PINDEX GetToBeRemovedCount() const;

  // Period of the process-wide sweeper (default one second).
  static void SetSweepInterval(const PTimeInterval& interval);
  static PTimeInterval GetSweepInterval();

  typedef uint64_t Position;

 protected:
  // Adds obj (taking the collection's reference) at the end; false for null
  // or removed objects. The caller holds m_collectionMutex.
  bool InsertObjectLocked(PSafeObject* obj, Position& position) TSA_REQUIRES(m_collectionMutex);
  // Takes the object at position out; an owning collection marks it removed
  // and keeps it until it can be deleted.
  void RemoveObjectLocked(Position position) TSA_REQUIRES(m_collectionMutex);
  // The object at position (nullptr when there is none).
  PSafeObject* ObjectAtLocked(Position position) const TSA_REQUIRES(m_collectionMutex);
  // The object at position with a reference added for a PSafePtr (nullptr
  // when there is none or it is being removed).
  PSafeObject* ReferenceAtLocked(Position position) const TSA_REQUIRES(m_collectionMutex);
  // Position of the index-th object in insertion order.
  bool PositionOfIndexLocked(PINDEX index, Position& position) const TSA_REQUIRES(m_collectionMutex);
  // Position of obj; false when it is not in the collection.
  bool PositionOfObjectLocked(const PSafeObject* obj, Position& position) const TSA_REQUIRES(m_collectionMutex);
  // Position of the first object (in order) for which match(obj) is true.
  template <class F>
  bool FindPositionLocked(F match, Position& position) const TSA_REQUIRES(m_collectionMutex)
  {
    for (const auto& entry : m_entries) {
      if (match(entry.second)) {
        position = entry.first;
        return true;
      }
    }
    return false;
  }
  // Called by subclass destructors (and by this one): leave the sweeper,
  // remove everything, delete what nobody references and hand the rest to
  // the process-wide sweeper.
  void ShutDownCollection();

  mutable TsaRecursiveMutex m_collectionMutex;

 private:
  friend class PSafePtrBase;
  friend class PSafeSweeper;

  // Deletes what can be deleted (the sweeper calls this directly).
  bool DeleteRemovedObjects();

  // For PSafePtr walking: referenced objects at, after or before a position.
  PSafeObject* ReferenceIndex(PINDEX index, Position& position) const;
  PSafeObject* ReferenceAfter(Position after, Position& position) const;
  PSafeObject* ReferenceBefore(Position before, Position& position) const;
  PSafeObject* ReferenceObject(const PSafeObject* obj, Position& position) const;

  std::map<Position, PSafeObject*> m_entries TSA_GUARDED_BY(m_collectionMutex);
  std::list<PSafeObject*> m_toBeRemoved TSA_GUARDED_BY(m_collectionMutex);
  Position m_nextPosition TSA_GUARDED_BY(m_collectionMutex) = 1;
  bool m_deleteObjects TSA_GUARDED_BY(m_collectionMutex) = true;
  bool m_registered TSA_GUARDED_BY(m_collectionMutex) = false;
  bool m_shutDown TSA_GUARDED_BY(m_collectionMutex) = false;
};

// Type-independent part of PSafePtr.
class PSafePtrBase : public PObject {
  PCLASSINFO(PSafePtrBase, PObject);

 public:
  PSafetyMode GetSafetyMode() const { return m_mode; }
  // Changes the lock held; false (and the pointer becomes null) when the
  // object is being removed and cannot be locked in the new mode.
  bool SetSafetyMode(PSafetyMode mode);
  const PSafeCollection* GetCollection() const { return m_collection; }
  // Drops the object (keeps the collection).
  void SetNULL() { ExitSafetyMode(); }

  // Same object (or both null) compare equal.
  Comparison Compare(const PObject& obj) const override;

  // Internal: a pointer that takes over a reference the collection added.
  struct Adopt {
    const PSafeCollection& collection;
    PSafeObject* referenced;
    PSafeCollection::Position position;
  };

 protected:
  PSafePtrBase(PSafeObject* obj, PSafetyMode mode);
  PSafePtrBase(const PSafeCollection& collection, PSafetyMode mode, PINDEX index);
  PSafePtrBase(const PSafeCollection& collection, PSafetyMode mode, PSafeObject* obj);
  PSafePtrBase(const Adopt& adopt, PSafetyMode mode);
  PSafePtrBase(const PSafePtrBase& other);
  PSafePtrBase(PSafePtrBase&& other) noexcept;
  ~PSafePtrBase() override;

  void AssignPtr(const PSafePtrBase& other);
  void MovePtr(PSafePtrBase&& other) noexcept;
  void AssignObject(PSafeObject* obj);
  void AssignIndex(PINDEX index);
  void Next() { Step(true); }
  void Previous() { Step(false); }
  // Becomes a copy of other, pointing at obj (other's object seen as another class).
  void CopyFrom(const PSafePtrBase& other, PSafeObject* obj);

  PSafeObject* m_current = nullptr;
  const PSafeCollection* m_collection = nullptr;
  PSafetyMode m_mode;

 private:
  // Locks the already referenced m_current per mode; when that fails (the
  // object is being removed) drops it and returns false. force locks even a
  // removed object (for copies of a pointer that holds it already).
  bool EnterSafetyMode(bool force);
  // Unlocks and dereferences m_current; m_current becomes null.
  void ExitSafetyMode();
  // Releases the lock held on m_current, if any (the reference stays).
  void UnlockCurrent();
  // Moves to the next (or previous) object that can be referenced and locked.
  void Step(bool forward);
  // Starts at a referenced object; when it cannot be locked, walks on.
  void StartAt(PSafeObject* referenced, PSafeCollection::Position position);

  PSafeCollection::Position m_position = 0;
  bool m_locked = false;
};

template <class T>
class PSafePtr : public PSafePtrBase {
  PCLASSINFO(PSafePtr, PSafePtrBase);

 public:
  // A pointer to an object outside any collection (or null).
  PSafePtr(T* obj = nullptr, PSafetyMode mode = PSafeReference) : PSafePtrBase(obj, mode) {}
  // The index-th object of a collection (walk on with ++).
  PSafePtr(const PSafeCollection& collection, PSafetyMode mode = PSafeReadWrite, PINDEX index = 0)
      : PSafePtrBase(collection, mode, index)
  {}
  // obj, if it is in the collection (else null).
  PSafePtr(const PSafeCollection& collection, PSafetyMode mode, PSafeObject* obj) : PSafePtrBase(collection, mode, obj)
  {}
  PSafePtr(const Adopt& adopt, PSafetyMode mode) : PSafePtrBase(adopt, mode) {}
  PSafePtr(const PSafePtr& other) : PSafePtrBase(other) {}
  PSafePtr(PSafePtr&& other) noexcept : PSafePtrBase(std::move(other)) {}
  ~PSafePtr() override = default;

  PSafePtr& operator=(const PSafePtr& other)
  {
    AssignPtr(other);
    return *this;
  }
  PSafePtr& operator=(PSafePtr&& other) noexcept
  {
    MovePtr(std::move(other));
    return *this;
  }
  // Another object, looked up in the pointer's collection if it has one.
  PSafePtr& operator=(T* obj)
  {
    AssignObject(obj);
    return *this;
  }
  // The index-th object of the pointer's collection.
  PSafePtr& operator=(PINDEX index)
  {
    AssignIndex(index);
    return *this;
  }

  T* GetObject() const { return static_cast<T*>(m_current); }
  operator T*() const { return GetObject(); }
  T* operator->() const { return GetObject(); }
  T& operator*() const { return *GetObject(); }
  bool operator!() const { return m_current == nullptr; }

  PSafePtr& operator++()
  {
    Next();
    return *this;
  }
  PSafePtr operator++(int)
  {
    PSafePtr previous(*this);
    Next();
    return previous;
  }
  PSafePtr& operator--()
  {
    Previous();
    return *this;
  }
  PSafePtr operator--(int)
  {
    PSafePtr previous(*this);
    Previous();
    return previous;
  }

  // Internal (PSafePtrCast): a copy of other pointing at obj.
  struct CastTag {};
  PSafePtr(CastTag, const PSafePtrBase& other, T* obj) : PSafePtrBase(nullptr, other.GetSafetyMode())
  {
    CopyFrom(other, obj);
  }
};

// Down-cast of a safe pointer: a null pointer when the object is no To.
template <class To, class From>
PSafePtr<To> PSafePtrCast(const PSafePtr<From>& from)
{
  To* obj = dynamic_cast<To*>(from.GetObject());
  if (obj == nullptr)
    return PSafePtr<To>();
  return PSafePtr<To>(typename PSafePtr<To>::CastTag{}, from, obj);
}

// A list of safe objects, in insertion order.
template <class T>
class PSafeList : public PSafeCollection {
  PCLASSINFO(PSafeList, PSafeCollection);

 public:
  PSafeList() = default;
  ~PSafeList() override { ShutDownCollection(); }

  // Appends obj (owned when the list deletes objects); a pointer to it in mode.
  PSafePtr<T> Append(T* obj, PSafetyMode mode = PSafeReference)
  {
    PSafeObject* referenced = nullptr;
    Position position = 0;
    {
      TsaLockGuard lock(m_collectionMutex);
      if (!InsertObjectLocked(obj, position))
        return PSafePtr<T>();
      referenced = ReferenceAtLocked(position);
    }
    return PSafePtr<T>(PSafePtrBase::Adopt{*this, referenced, position}, mode);
  }
  // Removes obj; false when it is not in the list.
  bool Remove(T* obj)
  {
    TsaLockGuard lock(m_collectionMutex);
    Position position;
    if (!PositionOfObjectLocked(obj, position))
      return false;
    RemoveObjectLocked(position);
    return true;
  }
  // Removes the index-th object; false when there is none.
  bool RemoveAt(PINDEX index)
  {
    TsaLockGuard lock(m_collectionMutex);
    Position position;
    if (!PositionOfIndexLocked(index, position))
      return false;
    RemoveObjectLocked(position);
    return true;
  }
  // The index-th object (or the first one after it that can be locked).
  PSafePtr<T> GetAt(PINDEX index, PSafetyMode mode = PSafeReadWrite) const { return PSafePtr<T>(*this, mode, index); }
  // The first object that compares equal to value.
  PSafePtr<T> FindWithLock(const T& value, PSafetyMode mode = PSafeReadWrite) const
  {
    PSafeObject* referenced = nullptr;
    Position position = 0;
    {
      TsaLockGuard lock(m_collectionMutex);
      if (FindPositionLocked([&value](PSafeObject* obj) { return obj->Compare(value) == EqualTo; }, position))
        referenced = ReferenceAtLocked(position);
    }
    if (referenced == nullptr)
      return PSafePtr<T>();
    return PSafePtr<T>(PSafePtrBase::Adopt{*this, referenced, position}, mode);
  }
};

// Key ordering for the safe dictionary: Compare for PTLib objects, < otherwise.
template <class K>
struct PSafeKeyLess {
  bool operator()(const K& a, const K& b) const
  {
    if constexpr (std::is_base_of_v<PObject, K>)
      return a.Compare(b) == PObject::LessThan;
    else
      return a < b;
  }
};

// A dictionary of safe objects. The first parameter, a dictionary type, only
// gives the class its usual shape: the safe dictionary keeps its own index.
template <class Coll, class K, class T>
class PSafeDictionaryBase : public PSafeCollection {
  PCLASSINFO(PSafeDictionaryBase, PSafeCollection);

 public:
  PSafeDictionaryBase() = default;
  ~PSafeDictionaryBase() override { ShutDownCollection(); }

  // Stores obj under key, replacing (and removing) any other object there.
  // A null obj removes the key. False when obj is being removed.
  virtual bool SetAt(const K& key, T* obj)
  {
    TsaLockGuard lock(m_collectionMutex);
    if (obj == nullptr)
      return RemoveAtLocked(key);
    auto it = m_keys.find(key);
    if (it != m_keys.end() && ObjectAtLocked(it->second) == obj)
      return true;
    Position position;
    if (!InsertObjectLocked(obj, position))
      return false;
    RemoveAtLocked(key);
    m_keys.emplace(key, position);
    return true;
  }
  // Removes the object under key; false when there is none.
  virtual bool RemoveAt(const K& key)
  {
    TsaLockGuard lock(m_collectionMutex);
    return RemoveAtLocked(key);
  }
  bool Contains(const K& key) const
  {
    TsaLockGuard lock(m_collectionMutex);
    return m_keys.find(key) != m_keys.end();
  }
  // The object under key, referenced and locked per mode; null when there is
  // none or it is being removed.
  PSafePtr<T> FindWithLock(const K& key, PSafetyMode mode = PSafeReadWrite) const
  {
    PSafeObject* referenced = nullptr;
    Position position = 0;
    {
      TsaLockGuard lock(m_collectionMutex);
      auto it = m_keys.find(key);
      if (it != m_keys.end()) {
        position = it->second;
        referenced = ReferenceAtLocked(position);
      }
    }
    if (referenced == nullptr)
      return PSafePtr<T>();
    return PSafePtr<T>(PSafePtrBase::Adopt{*this, referenced, position}, mode);
  }
  PSafePtr<T> GetAt(const K& key, PSafetyMode mode = PSafeReadWrite) const { return FindWithLock(key, mode); }
  // The keys, in key order.
  std::vector<K> GetKeys() const
  {
    TsaLockGuard lock(m_collectionMutex);
    std::vector<K> keys;
    keys.reserve(m_keys.size());
    for (const auto& entry : m_keys)
      keys.push_back(entry.first);
    return keys;
  }
  void RemoveAll(bool synchronous = false) override
  {
    {
      TsaLockGuard lock(m_collectionMutex);
      m_keys.clear();
    }
    PSafeCollection::RemoveAll(synchronous);
  }

 private:
  bool RemoveAtLocked(const K& key) TSA_REQUIRES(m_collectionMutex)
  {
    auto it = m_keys.find(key);
    if (it == m_keys.end())
      return false;
    Position position = it->second;
    m_keys.erase(it);
    RemoveObjectLocked(position);
    return true;
  }

  std::map<K, Position, PSafeKeyLess<K>> m_keys TSA_GUARDED_BY(m_collectionMutex);
};

template <class K, class T>
class PSafeDictionary : public PSafeDictionaryBase<void, K, T> {
  typedef PSafeDictionaryBase<void, K, T> BaseDictionary;
  PCLASSINFO(PSafeDictionary, BaseDictionary);

 public:
  PSafeDictionary() = default;
  // Leave the sweeper before any base destructor changes the virtual table
  // under a sweep that may be calling DeleteObject.
  ~PSafeDictionary() override { this->ShutDownCollection(); }
};
