/*
 * Lets many threads share objects that a collection owns, and deletes an object only when it has
 * been removed and its reference count is zero. A collection maps rising positions to objects and
 * holds one reference to each; if it deletes its objects, removal marks the object, moves it to a
 * waiting list and gives that reference back. Pointers take their own reference under the
 * collection lock, then wait for the object's read or write lock with the collection lock
 * released. A sweeper thread works through the waiting lists. Locks nest in one order: collection,
 * sweeper, object state.
 */
#include <ptlib/safecoll.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <pthread.h>
#include <set>
#include <thread>

namespace {

// Takes out of `waiting` the objects that are removed and no longer
// referenced; the caller deletes them (with no collection lock held).
std::vector<PSafeObject*> TakeDeletable(std::list<PSafeObject*>& waiting)
{
  std::vector<PSafeObject*> doomed;
  for (auto it = waiting.begin(); it != waiting.end();) {
    // This state is final: SafeReference refuses a removed object, and ForceReference needs an
    // existing holder, of which none is left. Erasing under the caller's lock means that one
    // thread alone gets each object.
    if ((*it)->SafelyCanBeDeleted()) {
      doomed.push_back(*it);
      it = waiting.erase(it);
    } else {
      ++it;
    }
  }
  return doomed;
}

// The first object from it on that can be referenced (and its position).
template <class It>
PSafeObject* FirstReferenced(It it, It end, PSafeCollection::Position& position)
{
  for (; it != end; ++it) {
    if (it->second->SafeReference()) {
      position = it->first;
      return it->second;
    }
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// The process-wide sweeper: a thread that, about once a second, deletes the
// removed objects of every owning collection that has some waiting, and the
// objects left behind by collections destroyed while they were still
// referenced.

class PSafeSweeper {
 public:
  static PSafeSweeper& Instance()
  {
    static PSafeSweeper instance;
    return instance;
  }

  ~PSafeSweeper()
  {
    {
      TsaLockGuard lock(m_mutex);
      m_stop = true;
      m_wake.notify_all();
    }
    if (m_thread.joinable()) {
      // The destructor may run on the sweeper itself, if deleting an object ends the process; a
      // thread cannot join itself.
      if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
      else
        m_thread.join();
    }
  }

  void Register(PSafeCollection* collection)
  {
    TsaLockGuard lock(m_mutex);
    m_collections.insert(collection);
    StartLocked();
  }

  // Once this returns, the sweeper no longer uses the collection.
  void Unregister(PSafeCollection* collection)
  {
    // Erasing keeps later rounds away from the collection, and the wait covers a sweep already
    // under way. The sweeper's own thread must not wait, as it alone clears m_sweeping and would
    // block for good.
    TsaUniqueLock<TsaMutex> lock(m_mutex);
    m_collections.erase(collection);
    if (std::this_thread::get_id() != m_threadId)
      m_sweepDone.wait(lock, [&]() TSA_REQUIRES(m_mutex) { return m_sweeping != collection; });
  }

  // Returns once the sweeper is not deleting objects of the collection (at
  // once on the sweeper's own thread).
  void WaitUntilNotSweeping(PSafeCollection* collection)
  {
    TsaUniqueLock<TsaMutex> lock(m_mutex);
    if (std::this_thread::get_id() != m_threadId)
      m_sweepDone.wait(lock, [&]() TSA_REQUIRES(m_mutex) { return m_sweeping != collection; });
  }

  void AddOrphan(PSafeObject* obj)
  {
    TsaLockGuard lock(m_mutex);
    m_orphans.push_back(obj);
    StartLocked();
  }

  void SetInterval(PInt64 ms)
  {
    // Kept at 1 or more, as a wait of zero would make the sweeper spin. The value is stored before
    // notifying, so the woken thread sees the change.
    m_intervalMs = ms > 0 ? ms : 1;
    TsaLockGuard lock(m_mutex);
    m_wake.notify_all();
  }
  PInt64 GetInterval() const { return m_intervalMs; }

 private:
  PSafeSweeper() = default;

  void StartLocked() TSA_REQUIRES(m_mutex)
  {
    if (!m_thread.joinable() && !m_stop)
      m_thread = std::thread([this] { Run(); });
  }

  void Run()
  {
    pthread_setname_np(pthread_self(), "PSafeSweeper");
    TsaUniqueLock<TsaMutex> lock(m_mutex);
    m_threadId = std::this_thread::get_id();
    while (!m_stop) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_intervalMs.load());
      PInt64 interval = m_intervalMs;
      // Wake early when the interval changes.
      m_wake.wait_until(lock, deadline, [&]() TSA_REQUIRES(m_mutex) { return m_stop || m_intervalMs != interval; });
      if (m_stop)
        break;
      // Not yet due means that the interval changed, so a new wait starts from now: going from
      // 1000 to 100 ms after 300 ms leads to a sweep at about 400 ms.
      if (std::chrono::steady_clock::now() < deadline)
        continue;

      std::vector<PSafeCollection*> collections(m_collections.begin(), m_collections.end());
      for (PSafeCollection* collection : collections) {
        if (m_stop)
          break;
        // Destroyed (unregistered) while we swept an earlier one?
        if (m_collections.find(collection) == m_collections.end())
          continue;
        // Set before the unlock, so that Unregister and WaitUntilNotSweeping can see that the
        // collection is in use. The unlock itself is needed because DeleteRemovedObjects takes the
        // collection lock, under which another thread may be calling Register.
        m_sweeping = collection;
        lock.unlock();
        collection->DeleteRemovedObjects();
        lock.lock();
        m_sweeping = nullptr;
        m_sweepDone.notify_all();
      }

      std::vector<PSafeObject*> doomed = TakeDeletable(m_orphans);
      if (!doomed.empty()) {
        lock.unlock();
        for (PSafeObject* obj : doomed)
          delete obj;
        lock.lock();
      }
    }
  }

  TsaMutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_sweepDone;
  std::set<PSafeCollection*> m_collections TSA_GUARDED_BY(m_mutex);
  std::list<PSafeObject*> m_orphans TSA_GUARDED_BY(m_mutex);
  PSafeCollection* m_sweeping TSA_GUARDED_BY(m_mutex) = nullptr;
  bool m_stop TSA_GUARDED_BY(m_mutex) = false;
  std::atomic<PInt64> m_intervalMs{1000};
  std::thread::id m_threadId TSA_GUARDED_BY(m_mutex);
  std::thread m_thread;
};

// ---------------------------------------------------------------------------
// PSafeObject

PSafeObject::~PSafeObject()
{
  TsaLockGuard lock(m_stateMutex);
  PAssert(m_references == 0, "PSafeObject deleted while still referenced");
}

bool PSafeObject::SafeReference()
{
  TsaLockGuard lock(m_stateMutex);
  if (m_removed)
    return false;
  ++m_references;
  return true;
}

// Ignores the removed mark, so the caller must know that someone already holds a reference;
// copying a pointer relies on this.
void PSafeObject::ForceReference()
{
  TsaLockGuard lock(m_stateMutex);
  ++m_references;
}

// Deletes nothing; it reports whether this was the last reference to a removed object. With a
// collection and one pointer holding it, removal leaves 1 and returns false, and the pointer's
// release leaves 0 and returns true.
bool PSafeObject::SafeDereference()
{
  TsaLockGuard lock(m_stateMutex);
  if (!PAssert(m_references > 0, "PSafeObject dereferenced more often than referenced"))
    return false;
  --m_references;
  return m_removed && m_references == 0;
}

unsigned PSafeObject::GetSafeReferenceCount() const
{
  TsaLockGuard lock(m_stateMutex);
  return m_references;
}

bool PSafeObject::LockUnlessRemoved(bool write) const TSA_NO_ANALYSIS
{
  // The first test avoids a useless wait. The second is needed because the object may be removed
  // while this thread waits for the lock, and m_stateMutex is not held during that wait.
  if (IsSafelyBeingRemoved())
    return false;
  if (write)
    m_lock.StartWrite();
  else
    m_lock.StartRead();
  if (IsSafelyBeingRemoved()) {
    if (write)
      m_lock.EndWrite();
    else
      m_lock.EndRead();
    return false;
  }
  return true;
}

bool PSafeObject::LockReadOnly() const
{
  return LockUnlessRemoved(false);
}

void PSafeObject::UnlockReadOnly() const TSA_NO_ANALYSIS
{
  m_lock.EndRead();
}

bool PSafeObject::LockReadWrite()
{
  return LockUnlessRemoved(true);
}

void PSafeObject::UnlockReadWrite() TSA_NO_ANALYSIS
{
  m_lock.EndWrite();
}

// Takes no read or write lock, so the mark can appear while another thread holds one; that holder
// keeps its lock and reference until it lets go.
void PSafeObject::SafeRemove()
{
  TsaLockGuard lock(m_stateMutex);
  m_removed = true;
}

bool PSafeObject::IsSafelyBeingRemoved() const
{
  TsaLockGuard lock(m_stateMutex);
  return m_removed;
}

bool PSafeObject::SafelyCanBeDeleted() const
{
  TsaLockGuard lock(m_stateMutex);
  return m_removed && m_references == 0;
}

// ---------------------------------------------------------------------------
// Scoped locks

PSafeLockBase::PSafeLockBase(const PSafeObject& object, bool write)
    : m_object(const_cast<PSafeObject&>(object)), m_write(write), m_locked(m_object.LockUnlessRemoved(write))
{}

PSafeLockBase::~PSafeLockBase()
{
  Unlock();
}

bool PSafeLockBase::Lock() TSA_NO_ANALYSIS
{
  // A second Lock does not take the lock again, so one Unlock is enough. The object is not
  // referenced here and must be kept alive by the caller.
  if (!m_locked)
    m_locked = m_object.LockUnlessRemoved(m_write);
  return m_locked;
}

void PSafeLockBase::Unlock() TSA_NO_ANALYSIS
{
  if (m_locked) {
    if (m_write)
      m_object.UnlockReadWrite();
    else
      m_object.UnlockReadOnly();
    m_locked = false;
  }
}

// ---------------------------------------------------------------------------
// PSafeCollection

PSafeCollection::PSafeCollection()
{
  // Make sure the sweeper exists before (and so outlives) any collection.
  PSafeSweeper::Instance();
}

PSafeCollection::~PSafeCollection()
{
  ShutDownCollection();
}

void PSafeCollection::ShutDownCollection()
{
  bool registered;
  {
    TsaLockGuard lock(m_collectionMutex);
    if (m_shutDown)
      return;
    // With the flag set, a second call returns at once and RemoveObjectLocked no longer registers
    // with the sweeper.
    m_shutDown = true;
    registered = m_registered;
    m_registered = false;
  }
  // Called with the collection lock released: the sweeper may be inside DeleteRemovedObjects and
  // need that lock before it can finish, so waiting with it held would deadlock.
  if (registered)
    PSafeSweeper::Instance().Unregister(this);

  // Non-virtual: the subclass parts may already be gone.
  std::vector<PSafeObject*> doomed;
  {
    TsaLockGuard lock(m_collectionMutex);
    while (!m_entries.empty())
      RemoveObjectLocked(m_entries.begin()->first);
    doomed = TakeDeletable(m_toBeRemoved);
  }
  for (PSafeObject* obj : doomed)
    DeleteObject(obj);
  std::list<PSafeObject*> leftover;
  {
    TsaLockGuard lock(m_collectionMutex);
    leftover.swap(m_toBeRemoved);
  }
  // Still referenced by pointers somewhere: deleted by the sweeper later.
  for (PSafeObject* obj : leftover)
    PSafeSweeper::Instance().AddOrphan(obj);
}

void PSafeCollection::RemoveAll(bool synchronous)
{
  {
    TsaLockGuard lock(m_collectionMutex);
    while (!m_entries.empty())
      RemoveObjectLocked(m_entries.begin()->first);
  }
  // The caller must hold no pointer to a removed object here, or the list never empties and this
  // loop does not end.
  if (synchronous) {
    // Wait until every removed object has been released and deleted.
    while (!DeleteObjectsToBeRemoved())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PSafeCollection::AllowDeleteObjects(bool yes)
{
  TsaLockGuard lock(m_collectionMutex);
  m_deleteObjects = yes;
}

bool PSafeCollection::IsDeletingObjects() const
{
  TsaLockGuard lock(m_collectionMutex);
  return m_deleteObjects;
}

bool PSafeCollection::DeleteObjectsToBeRemoved()
{
  return DeleteRemovedObjects();
}

bool PSafeCollection::DeleteObjectsToBeRemovedAndWait()
{
  // Whatever the sweeper takes out, it takes before the list is found
  // empty here, and it is done with it once it has left the collection.
  const bool none = DeleteRemovedObjects();
  PSafeSweeper::Instance().WaitUntilNotSweeping(this);
  return none;
}

// Returns true when no removed object is left waiting. Objects that another thread took off the
// list may still be in deletion at that point, which is why DeleteObjectsToBeRemovedAndWait also
// waits for the sweeper.
bool PSafeCollection::DeleteRemovedObjects()
{
  std::vector<PSafeObject*> doomed;
  {
    TsaLockGuard lock(m_collectionMutex);
    doomed = TakeDeletable(m_toBeRemoved);
  }
  // Outside the collection lock: DeleteObject may do anything.
  for (PSafeObject* obj : doomed)
    DeleteObject(obj);
  TsaLockGuard lock(m_collectionMutex);
  return m_toBeRemoved.empty();
}

void PSafeCollection::DeleteObject(PObject* object) const
{
  delete object;
}

PINDEX PSafeCollection::GetSize() const
{
  TsaLockGuard lock(m_collectionMutex);
  return (PINDEX)m_entries.size();
}

PINDEX PSafeCollection::GetToBeRemovedCount() const
{
  TsaLockGuard lock(m_collectionMutex);
  return (PINDEX)m_toBeRemoved.size();
}

void PSafeCollection::SetSweepInterval(const PTimeInterval& interval)
{
  PSafeSweeper::Instance().SetInterval(interval.GetMilliSeconds());
}

PTimeInterval PSafeCollection::GetSweepInterval()
{
  return PTimeInterval(PSafeSweeper::Instance().GetInterval());
}

bool PSafeCollection::InsertObjectLocked(PSafeObject* obj, Position& position)
{
  if (obj == nullptr)
    return false;
  if (!PAssert(obj->SafeReference(), "PSafeCollection: object being removed cannot be added"))
    return false;
  // Positions only rise, so the map's order is the order of insertion and a pointer can search on
  // from a position whose entry is gone.
  position = m_nextPosition++;
  m_entries.emplace(position, obj);
  return true;
}

void PSafeCollection::RemoveObjectLocked(Position position)
{
  auto it = m_entries.find(position);
  if (it == m_entries.end())
    return;
  PSafeObject* obj = it->second;
  m_entries.erase(it);
  // Without m_deleteObjects the object is just let go: it is not marked as removed, and its
  // deletion is up to others.
  if (m_deleteObjects) {
    obj->SafeRemove();
    m_toBeRemoved.push_back(obj);
    if (!m_registered && !m_shutDown) {
      // The sweeper never takes a collection lock while holding its own, so
      // registering under ours cannot deadlock.
      m_registered = true;
      PSafeSweeper::Instance().Register(this);
    }
  }
  obj->SafeDereference();  // the collection's own reference
}

PSafeObject* PSafeCollection::ObjectAtLocked(Position position) const
{
  auto it = m_entries.find(position);
  return it != m_entries.end() ? it->second : nullptr;
}

PSafeObject* PSafeCollection::ReferenceAtLocked(Position position) const
{
  PSafeObject* obj = ObjectAtLocked(position);
  return obj != nullptr && obj->SafeReference() ? obj : nullptr;
}

// The index is a rank among the present entries, found by walking the map: with positions 3, 5 and
// 9, index 1 gives position 5.
bool PSafeCollection::PositionOfIndexLocked(PINDEX index, Position& position) const
{
  if (index < 0 || (size_t)index >= m_entries.size())
    return false;
  auto it = m_entries.begin();
  std::advance(it, index);
  position = it->first;
  return true;
}

bool PSafeCollection::PositionOfObjectLocked(const PSafeObject* obj, Position& position) const
{
  return FindPositionLocked([obj](PSafeObject* entry) { return entry == obj; }, position);
}

PSafeObject* PSafeCollection::ReferenceIndex(PINDEX index, Position& position) const
{
  TsaLockGuard lock(m_collectionMutex);
  Position start;
  if (!PositionOfIndexLocked(index, start))
    return nullptr;
  return FirstReferenced(m_entries.find(start), m_entries.end(), position);
}

// upper_bound does not need the entry to exist: with 3, 5 and 9, going on from 5 finds 9 even
// after 5 has been erased.
PSafeObject* PSafeCollection::ReferenceAfter(Position after, Position& position) const
{
  TsaLockGuard lock(m_collectionMutex);
  return FirstReferenced(m_entries.upper_bound(after), m_entries.end(), position);
}

// A reverse iterator points at the element before its base: for 5, lower_bound gives 5 and the
// walk starts at 3.
PSafeObject* PSafeCollection::ReferenceBefore(Position before, Position& position) const
{
  TsaLockGuard lock(m_collectionMutex);
  // Walks backwards from the last position before `before`.
  return FirstReferenced(std::make_reverse_iterator(m_entries.lower_bound(before)), m_entries.rend(), position);
}

// obj is only compared by address, and its position is looked up and referenced under one lock, so
// it cannot leave the collection in between.
PSafeObject* PSafeCollection::ReferenceObject(const PSafeObject* obj, Position& position) const
{
  TsaLockGuard lock(m_collectionMutex);
  Position found;
  if (!PositionOfObjectLocked(obj, found))
    return nullptr;
  PSafeObject* referenced = ReferenceAtLocked(found);
  if (referenced != nullptr)
    position = found;
  return referenced;
}

// ---------------------------------------------------------------------------
// PSafePtrBase

PSafePtrBase::PSafePtrBase(PSafeObject* obj, PSafetyMode mode) : m_mode(mode)
{
  if (obj != nullptr && obj->SafeReference()) {
    m_current = obj;
    EnterSafetyMode(false);
  }
}

PSafePtrBase::PSafePtrBase(const PSafeCollection& collection, PSafetyMode mode, PINDEX index)
    : m_collection(&collection), m_mode(mode)
{
  AssignIndex(index);
}

PSafePtrBase::PSafePtrBase(const PSafeCollection& collection, PSafetyMode mode, PSafeObject* obj)
    : m_collection(&collection), m_mode(mode)
{
  AssignObject(obj);
}

PSafePtrBase::PSafePtrBase(const Adopt& adopt, PSafetyMode mode) : m_collection(&adopt.collection), m_mode(mode)
{
  // The reference was taken by the caller and passes to this pointer, so none is added;
  // EnterSafetyMode gives it back if the lock fails.
  if (adopt.referenced != nullptr) {
    m_current = adopt.referenced;
    m_position = adopt.position;
    EnterSafetyMode(false);
  }
}

PSafePtrBase::PSafePtrBase(const PSafePtrBase& other)
    : PObject(), m_collection(other.m_collection), m_mode(other.m_mode), m_position(other.m_position)
{
  if (other.m_current != nullptr) {
    // other keeps the object alive, so the copy succeeds even when it has been removed; the copy
    // gets a reference and lock of its own.
    other.m_current->ForceReference();
    m_current = other.m_current;
    EnterSafetyMode(true);
  }
}

PSafePtrBase::PSafePtrBase(PSafePtrBase&& other) noexcept
    : PObject(),
      m_current(other.m_current),
      m_collection(other.m_collection),
      m_mode(other.m_mode),
      m_position(other.m_position),
      m_locked(other.m_locked)
{
  // The reference and any lock have changed hands without touching the counts, so the source must
  // forget them or its destructor would release them again.
  other.m_current = nullptr;
  other.m_locked = false;
}

PSafePtrBase::~PSafePtrBase()
{
  ExitSafetyMode();
}

PObject::Comparison PSafePtrBase::Compare(const PObject& obj) const
{
  const PSafePtrBase* other = dynamic_cast<const PSafePtrBase*>(&obj);
  if (other == nullptr)
    return PObject::Compare(obj);
  if (m_current == other->m_current)
    return EqualTo;
  return std::less<const PSafeObject*>()(m_current, other->m_current) ? LessThan : GreaterThan;
}

// m_current must already be referenced. If the lock is refused, the reference is dropped and the
// pointer becomes null; force skips the test for removal and cannot be refused.
bool PSafePtrBase::EnterSafetyMode(bool force) TSA_NO_ANALYSIS
{
  if (m_current == nullptr)
    return false;
  bool ok = true;
  switch (m_mode) {
    case PSafeReference:
      break;
    case PSafeReadOnly:
      if (force)
        m_current->m_lock.StartRead();
      else
        ok = m_current->LockReadOnly();
      break;
    case PSafeReadWrite:
      if (force)
        m_current->m_lock.StartWrite();
      else
        ok = m_current->LockReadWrite();
      break;
  }
  if (!ok) {
    m_current->SafeDereference();
    m_current = nullptr;
    m_locked = false;
    return false;
  }
  m_locked = m_mode != PSafeReference;
  return true;
}

void PSafePtrBase::UnlockCurrent()
{
  if (!m_locked)
    return;
  if (m_mode == PSafeReadOnly)
    m_current->UnlockReadOnly();
  else if (m_mode == PSafeReadWrite)
    m_current->UnlockReadWrite();
  m_locked = false;
}

void PSafePtrBase::ExitSafetyMode()
{
  if (m_current == nullptr)
    return;
  // Unlocking comes first, because once the reference is gone another thread may delete the object
  // and its lock with it.
  UnlockCurrent();
  // Deletion is left to the owning collection (and its sweeper).
  m_current->SafeDereference();
  m_current = nullptr;
}

bool PSafePtrBase::SetSafetyMode(PSafetyMode mode) TSA_NO_ANALYSIS
{
  if (mode == m_mode)
    return m_current != nullptr;
  if (m_current == nullptr) {
    m_mode = mode;
    return false;
  }
  if (m_locked && m_mode == PSafeReadWrite && mode == PSafeReadOnly) {
    // Downgrade without letting a waiting writer in between.
    m_current->m_lock.StartRead();
    m_current->m_lock.EndWrite();
    m_mode = mode;
    return true;
  }
  // Unlocking needs the old mode, so it comes before the change. Going from read to write leaves a
  // gap in which another writer can change the object, or it can be removed, which makes this
  // pointer null.
  UnlockCurrent();
  m_mode = mode;
  return EnterSafetyMode(false);
}

void PSafePtrBase::AssignPtr(const PSafePtrBase& other)
{
  if (this == &other)
    return;
  // Reference the new object before letting the old one go (they may be the same).
  PSafeObject* obj = other.m_current;
  if (obj != nullptr)
    obj->ForceReference();
  ExitSafetyMode();
  m_collection = other.m_collection;
  m_mode = other.m_mode;
  m_position = other.m_position;
  m_current = obj;
  EnterSafetyMode(true);
}

void PSafePtrBase::MovePtr(PSafePtrBase&& other) noexcept
{
  if (this == &other)
    return;
  ExitSafetyMode();
  m_current = other.m_current;
  m_collection = other.m_collection;
  m_mode = other.m_mode;
  m_position = other.m_position;
  m_locked = other.m_locked;
  other.m_current = nullptr;
  other.m_locked = false;
}

void PSafePtrBase::CopyFrom(const PSafePtrBase& other, PSafeObject* obj)
{
  // obj must be kept alive by someone else, since this pointer lets go of its own object before
  // referencing obj.
  ExitSafetyMode();
  m_collection = other.m_collection;
  m_mode = other.m_mode;
  m_position = other.m_position;
  if (obj != nullptr) {
    obj->ForceReference();
    m_current = obj;
    EnterSafetyMode(true);
  }
}

void PSafePtrBase::AssignObject(PSafeObject* obj)
{
  ExitSafetyMode();
  if (obj == nullptr)
    return;
  // With a collection, obj must be one of its entries or the pointer stays null; without one, obj
  // is referenced directly.
  if (m_collection == nullptr) {
    if (obj->SafeReference()) {
      m_current = obj;
      EnterSafetyMode(false);
    }
    return;
  }
  PSafeCollection::Position position = 0;
  PSafeObject* referenced = m_collection->ReferenceObject(obj, position);
  if (referenced != nullptr) {
    m_current = referenced;
    m_position = position;
    EnterSafetyMode(false);
  }
}

void PSafePtrBase::StartAt(PSafeObject* referenced, PSafeCollection::Position position)
{
  m_current = referenced;
  m_position = position;
  // A failed lock clears m_current but leaves m_position, from which the search goes on.
  if (m_current == nullptr || EnterSafetyMode(false))
    return;
  // Removed while we waited for its lock: take the next one.
  while (m_collection != nullptr) {
    PSafeCollection::Position next = 0;
    PSafeObject* obj = m_collection->ReferenceAfter(m_position, next);
    if (obj == nullptr)
      return;
    m_current = obj;
    m_position = next;
    if (EnterSafetyMode(false))
      return;
  }
}

void PSafePtrBase::AssignIndex(PINDEX index)
{
  ExitSafetyMode();
  if (m_collection == nullptr)
    return;
  PSafeCollection::Position position = 0;
  PSafeObject* referenced = m_collection->ReferenceIndex(index, position);
  StartAt(referenced, position);
}

void PSafePtrBase::Step(bool forward)
{
  if (m_current == nullptr)
    return;  // past the end stays there
  if (m_collection == nullptr) {
    ExitSafetyMode();
    return;
  }
  PSafeCollection::Position position = m_position;
  // Each round goes on from the last position tried, not from the start: from 5, if 9 is removed
  // during the wait for its lock, the search continues after 9. Running out of entries leaves the
  // pointer null.
  for (;;) {
    PSafeCollection::Position found = 0;
    // The collection is locked only inside these calls.
    PSafeObject* obj =
        forward ? m_collection->ReferenceAfter(position, found) : m_collection->ReferenceBefore(position, found);
    // Release the current object before locking the next, so that two
    // walkers never hold one object while waiting for another.
    ExitSafetyMode();
    if (obj == nullptr)
      return;
    m_current = obj;
    m_position = found;
    if (EnterSafetyMode(false))
      return;
    position = found;  // removed while we waited: keep going
  }
}
