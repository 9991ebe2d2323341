/*
 * Supplies reference-counted frames from pools, and the linked lists that hold them. A thread
 * takes frames from its own pool and releases them into its own pool without a lock; only when
 * that pool runs empty or grows too full are blocks moved from or to the global pool under the
 * manager mutex. A frame sits in at most one list at a time, and its buffer is kept when it is
 * pooled. The last release clears the control fields and pools the frame; an ending thread gives
 * its frames back to the global pool.
 */
#include <trunkhost/ivpFrame.h>

#include <basekit/fcCMutex.h>
#include <basekit/fcLogger.h>

#include <cstdlib>
#include <mutex>
#include <new>

namespace {

// A reference-count error is an internal fault: fatal in debug (test)
// builds; a release build logs it and stops the operation.
void ReferenceCountFault()
{
#ifndef NDEBUG
  // Without this the function simply returns, so callers have to leave the operation themselves.
  std::abort();
#endif
}

ivp_frame* NewFrameRecord()
{
  // The trailing parentheses zero the buffer. This happens only here, not when a frame is reused
  // from a pool.
  uint8_t* buffer = new (std::nothrow) uint8_t[IVP_FRAME_CAPACITY]();
  if (buffer == nullptr)
    return nullptr;
  ivp_frame* frame = new (std::nothrow) ivp_frame{};
  if (frame == nullptr) {
    delete[] buffer;
    return nullptr;
  }
  frame->data = buffer;
  frame->capacity = IVP_FRAME_CAPACITY;
  return frame;
}

void FreeFrameRecord(ivp_frame* frame)
{
  delete[] frame->data;
  delete frame;
}

// Leaves the data bytes alone: a reused frame still holds its former content, so only length says
// what is valid.
void ClearControlFields(ivp_frame* frame)
{
  frame->length = 0;
  frame->media_length = 0;
  frame->data_offset = 0;
  frame->read_offset = 0;
  frame->access_count.store(0, std::memory_order_relaxed);
}

// The ring index counts on; its low four bits pick the slot. Diagnostics
// only: two threads touching one frame at once may lose an entry, never more.
void Record(ivp_frame* frame, int32_t code)
{
  const int32_t slot = frame->history_index.load(std::memory_order_relaxed);
  frame->history_index.store(slot + 1, std::memory_order_relaxed);
  // With 16 entries, index 17 lands in slot 1. The mask works as a remainder only while
  // IVP_FRAME_HISTORY is a power of two.
  frame->history[slot & (IVP_FRAME_HISTORY - 1)].store(code, std::memory_order_relaxed);
}

// Per-location counters are diagnostics too: a plain load and store, which
// concurrent callers may race on without harm.
void Count(std::atomic<int32_t>& counter, int32_t delta)
{
  counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// A small number that identifies the calling thread for the manager lock.
uint64_t ThisThread()
{
  // Numbers start at 1, which leaves 0 free to mean "no owner" in lockOwner.
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t id = next.fetch_add(1);
  return id;
}

struct ThreadPool {
  uint64_t thread;
  ivp_frame_list* list;
  ThreadPool* next;
};

struct FrameManager {
  fc_c_mutex_t* mutex = nullptr;  // guards the global pool and the registry
  ivp_frame_list* global = nullptr;
  ThreadPool* registry = nullptr;
  std::atomic<int32_t> registered{0};
  std::atomic<uint64_t> lockOwner{0};
  int32_t lockCount = 0;  // touched by the owner only
  std::atomic<int32_t> counters[IVP_FRAME_LOCATIONS] = {};
  std::atomic<int32_t> countdown{0};
  std::atomic<int32_t> reports{0};
  std::atomic<int32_t> made{0};
};

std::atomic<FrameManager*> g_manager{nullptr};
std::once_flag g_managerOnce;

// Creates the manager on first use, so callers need no setup call. The second load cannot be null,
// because the creation returns only after the pointer is stored.
FrameManager& Manager()
{
  FrameManager* m = g_manager.load(std::memory_order_acquire);
  if (m != nullptr)
    return *m;
  ivp_frame_manager_create();
  return *g_manager.load(std::memory_order_acquire);
}

// Taken and released in separate calls: the analysis cannot pair the two.
void GlobalLock(FrameManager& m) TSA_NO_ANALYSIS
{
  fc_c_mutex_lock(m.mutex);
}
void GlobalUnlock(FrameManager& m) TSA_NO_ANALYSIS
{
  fc_c_mutex_unlock(m.mutex);
}

// Takes the head of the global pool (global lock held), making a frame when
// the pool is empty; reports an empty pool at the first time and then at
// every 201st. Returns the frame; *report is set when a report is due.
ivp_frame* TakeFromGlobal(FrameManager& m, bool* report)
{
  // tideMark counts the frames that are out of the global pool: up for each one taken, down for
  // each one returned. A failed allocation takes the step back.
  ++m.global->tideMark;
  if (m.global->count == 0) {
    // The countdown starts at 0, so the first empty pool reports and sets it to 200. The next 200
    // cases see 200 down to 1 and stay quiet; the one after sees 0 and reports again.
    if (m.countdown.fetch_sub(1, std::memory_order_relaxed) < 1) {
      m.countdown.store(200, std::memory_order_relaxed);
      *report = true;
    }
    ivp_frame* fresh = NewFrameRecord();
    if (fresh == nullptr) {
      --m.global->tideMark;
      return nullptr;
    }
    m.made.fetch_add(1, std::memory_order_relaxed);
    ivp_frame_list_append(m.global, fresh);
  }
  return ivp_frame_list_take(m.global, 0);
}

void ReportExhaustion(FrameManager& m)
{
  m.reports.fetch_add(1, std::memory_order_relaxed);
  if (!FCLogger::Instance(0).CanLevelLog(2))
    return;
  FCLOG(2,
        "Exceeded allocated pool (0x" << static_cast<const void*>(m.global) << "), tideMark = " << m.global->tideMark);
  FCLOG(2, "\tWhere allocations come from :");
  for (int n = 100; n < 130; ++n)
    FCLOG(2, "\t\tLocation " << n << " = " << m.counters[n].load(std::memory_order_relaxed));
}

// The calling thread's pool: a plain pointer for the hot paths, and a handle
// through which an ending thread hands its frames back to the global pool
// and leaves the registry.
thread_local ThreadPool* t_list __attribute__((tls_model("initial-exec"))) = nullptr;

struct ThreadPoolHandle {
  ThreadPool* pool = nullptr;

  ~ThreadPoolHandle()
  {
    // Cleared first, so that no later code on this thread reaches the pool about to be deleted.
    t_list = nullptr;
    if (pool == nullptr || g_manager.load() == nullptr)
      return;
    FrameManager& m = *g_manager.load();
    GlobalLock(m);
    while (pool->list->count > 0) {
      ivp_frame* frame = ivp_frame_list_take(pool->list, 0);
      --m.global->tideMark;
      ivp_frame_list_append(m.global, frame);
    }
    // Walking the links rather than the nodes lets the first entry be unhooked in the same way as
    // a later one.
    for (ThreadPool** link = &m.registry; *link != nullptr; link = &(*link)->next) {
      if (*link == pool) {
        *link = pool->next;
        break;
      }
    }
    GlobalUnlock(m);
    m.registered.fetch_sub(1, std::memory_order_relaxed);
    // The list is empty by now, so this frees only the list itself and none of the frames handed
    // over.
    ivp_frame_list_destroy(pool->list);
    delete pool;
    pool = nullptr;
  }
};

thread_local ThreadPoolHandle t_pool;

// Returns the calling thread's pool, created and registered on the first call, or null when memory
// is short. Only the registry link needs the global lock; the list itself is used by its own
// thread.
ivp_frame_list* ThreadList(FrameManager& m)
{
  if (t_list != nullptr)
    return t_list->list;
  ThreadPool* pool = new (std::nothrow) ThreadPool{ThisThread(), ivp_frame_list_create(), nullptr};
  if (pool == nullptr || pool->list == nullptr) {
    delete pool;
    return nullptr;
  }
  GlobalLock(m);
  pool->next = m.registry;
  m.registry = pool;
  GlobalUnlock(m);
  m.registered.fetch_add(1, std::memory_order_relaxed);
  // This assignment is what arms the cleanup at thread end: with a null pool the handle's
  // destructor does nothing.
  t_pool.pool = pool;
  t_list = pool;
  FCLOG(4, "creating a new frame pool for thread " << pool->thread);
  return pool->list;
}

}  // namespace

// ------------------------------------------------------------------ lists

ivp_frame_list* ivp_frame_list_create()
{
  ivp_frame_list* list = new (std::nothrow) ivp_frame_list{};
  if (list != nullptr)
    list->cursor_index = IVP_FRAME_LIST_NO_CURSOR;
  return list;
}

// Frees the frames' memory outright, past reference counts and pools, so nobody else may hold a
// reference to them. Use ivp_frame_list_release to give up just the list's own reference.
void ivp_frame_list_destroy(ivp_frame_list* list)
{
  if (list == nullptr)
    return;
  for (ivp_frame* frame = list->head; frame != nullptr;) {
    ivp_frame* next = frame->next;
    FreeFrameRecord(frame);
    frame = next;
  }
  delete list;
}

void ivp_frame_list_release(ivp_frame_list* list, int location)
{
  if (list == nullptr)
    return;
  // Each frame is taken out before it is destroyed, since destroy_ivp_frame treats a frame still
  // in a list as a fault. Frames that others hold live on.
  while (list->count > 0)
    destroy_ivp_frame(ivp_frame_list_take(list, 0), location);
  delete list;
}

int32_t ivp_frame_list_append(ivp_frame_list* list, ivp_frame* frame)
{
  // A frame that is already in a list is refused: it has only one pair of links, and relinking it
  // would corrupt the other list.
  if (list == nullptr || frame == nullptr || frame->list != nullptr)
    return -1;
  frame->prev = list->tail;
  frame->next = nullptr;
  frame->list = list;
  if (list->tail != nullptr)
    list->tail->next = frame;
  else
    list->head = frame;
  list->tail = frame;
  ++list->count;
  list->cursor = frame;
  list->cursor_index = static_cast<int32_t>(list->count - 1);
  return list->cursor_index;
}

// Walks from the head, the tail or the cursor, whichever is nearest, and leaves the cursor on the
// result. With 10 frames, the cursor on 6 and index 7, the distances are 7, 2 and 1, so one step
// from the cursor is enough. Reading in order therefore costs one step per frame.
ivp_frame* ivp_frame_list_get(ivp_frame_list* list, int32_t index)
{
  if (list == nullptr || index < 0 || static_cast<uint32_t>(index) >= list->count)
    return nullptr;
  const int32_t last = static_cast<int32_t>(list->count - 1);
  ivp_frame* frame;
  int32_t at;
  const bool haveCursor = list->cursor != nullptr && list->cursor_index != IVP_FRAME_LIST_NO_CURSOR;
  // Without a cursor the constant serves as the distance. It must not be smaller than the way from
  // the nearer end, or the walk would start from a null cursor.
  const int32_t fromCursor = haveCursor
      ? (index > list->cursor_index ? index - list->cursor_index : list->cursor_index - index)
      : IVP_FRAME_LIST_NO_CURSOR;
  if (index <= last - index && index <= fromCursor) {
    frame = list->head;
    at = 0;
  } else if (last - index <= fromCursor) {
    frame = list->tail;
    at = last;
  } else {
    frame = list->cursor;
    at = list->cursor_index;
  }
  while (at < index) {
    frame = frame->next;
    ++at;
  }
  while (at > index) {
    frame = frame->prev;
    --at;
  }
  list->cursor = frame;
  list->cursor_index = index;
  return frame;
}

// Unlinks the frame without releasing it; the caller has it from then on. Removing while walking
// works: in A, B, C with the cursor on B, removing B puts the cursor on A, and ivp_frame_list_next
// then gives C.
bool ivp_frame_list_remove(ivp_frame_list* list, ivp_frame* frame)
{
  if (list == nullptr || frame == nullptr || frame->list != list)
    return false;
  // the cursor moves to the frame before the removed one
  ivp_frame* before = frame->prev;
  int32_t beforeIndex = IVP_FRAME_LIST_NO_CURSOR;
  if (before != nullptr) {
    // The quick case: ivp_frame_list_take has just put the cursor on the frame, so the index is
    // known. Otherwise it is counted from the head, which takes time in a long list.
    if (list->cursor == frame && list->cursor_index != IVP_FRAME_LIST_NO_CURSOR) {
      beforeIndex = list->cursor_index - 1;
    } else {
      int32_t i = 0;
      for (ivp_frame* f = list->head; f != before; f = f->next)
        ++i;
      beforeIndex = i;
    }
  }
  if (frame->prev != nullptr)
    frame->prev->next = frame->next;
  else
    list->head = frame->next;
  if (frame->next != nullptr)
    frame->next->prev = frame->prev;
  else
    list->tail = frame->prev;
  frame->prev = frame->next = nullptr;
  frame->list = nullptr;
  --list->count;
  list->cursor = before;
  list->cursor_index = before != nullptr ? beforeIndex : IVP_FRAME_LIST_NO_CURSOR;
  return true;
}

ivp_frame* ivp_frame_list_take(ivp_frame_list* list, int32_t index)
{
  ivp_frame* frame = ivp_frame_list_get(list, index);
  if (frame != nullptr)
    ivp_frame_list_remove(list, frame);
  return frame;
}

ivp_frame* ivp_frame_list_first(ivp_frame_list* list)
{
  if (list == nullptr)
    return nullptr;
  list->cursor = list->head;
  list->cursor_index = list->head != nullptr ? 0 : IVP_FRAME_LIST_NO_CURSOR;
  return list->head;
}

ivp_frame* ivp_frame_list_next(ivp_frame_list* list)
{
  if (list == nullptr)
    return nullptr;
  // Without a cursor the walk starts at the head. That is also so after the end was reached: null
  // is returned once, and the next call begins again.
  if (list->cursor == nullptr || list->cursor_index == IVP_FRAME_LIST_NO_CURSOR)
    return ivp_frame_list_first(list);
  list->cursor = list->cursor->next;
  if (list->cursor == nullptr) {
    list->cursor_index = IVP_FRAME_LIST_NO_CURSOR;
    return nullptr;
  }
  ++list->cursor_index;
  return list->cursor;
}

// ---------------------------------------------------------- frame manager

void ivp_frame_manager_create()
{
  std::call_once(g_managerOnce, [] {
    FCLOG(4, "ivp_frame_manager_create() THREAD SAFE buffer pool");
    FrameManager* m = new FrameManager();
    m->mutex = fc_c_mutex_create();
    m->global = ivp_frame_list_create();
    for (int32_t i = 0; i < IVP_FRAME_POOL_START; ++i) {
      ivp_frame* frame = NewFrameRecord();
      if (frame == nullptr)
        break;
      ivp_frame_list_append(m->global, frame);
      m->made.fetch_add(1, std::memory_order_relaxed);
    }
    // Published last, so a thread that sees the pointer also sees the mutex and the filled pool.
    // Running out of memory in the loop only makes the starting pool smaller.
    g_manager.store(m, std::memory_order_release);  // lives until the process exits
    FCLOG(4, "ivp_frame_manager_create() done");
  });
}

// Hands out a frame with one reference, to be given up through destroy_ivp_frame. Returns null
// when memory is short or the pooled frame's count is not 0.
ivp_frame* new_ivp_frame(int location)
{
  FrameManager& m = Manager();
  ivp_frame_list* pool = ThreadList(m);
  if (pool == nullptr)
    return nullptr;
  bool report = false;
  if (pool->count == 0) {
    GlobalLock(m);
    // Taking a whole block per lock means that most calls need no lock. A block cut short by lack
    // of memory is still usable.
    for (int32_t i = 0; i < IVP_FRAME_POOL_BLOCK; ++i) {
      ivp_frame* frame = TakeFromGlobal(m, &report);
      if (frame == nullptr)
        break;
      ivp_frame_list_append(pool, frame);
    }
    GlobalUnlock(m);
    // Reported after the unlock, so other threads do not wait for the global pool while the
    // location table is logged.
    if (report)
      ReportExhaustion(m);
  }
  ivp_frame* frame = ivp_frame_list_take(pool, 0);
  if (frame == nullptr)
    return nullptr;
  Record(frame, location);
  const int32_t count = frame->access_count.load(std::memory_order_relaxed);
  if (count != 0) {
    FCLOG(2, "new_ivp_frame() New frame from pool has access count != 0 !!, access_count=" << count);
    print_ivp_frame_tracking_history(frame);
    ReferenceCountFault();
    return nullptr;  // the frame stays out of every pool
  }
  frame->alloc_location = location;
  frame->access_count.store(1, std::memory_order_relaxed);
  if (location >= 0 && location < IVP_FRAME_LOCATIONS)
    Count(m.counters[location], 1);
  return frame;
}

void ivp_frame_increase_access_count(ivp_frame* frame, int location)
{
  if (frame == nullptr)
    return;
  Record(frame, location);
  // A compare-and-swap loop instead of a plain add, because a count below 1 must not be raised:
  // that would revive a released frame. A failed exchange reloads count, so the test is made
  // again.
  int32_t count = frame->access_count.load(std::memory_order_relaxed);
  do {
    if (count < 1) {
      FCLOG(2, "ivp_frame_increase_access_count() frame has access count <= 0 !!, access_count=" << count);
      print_ivp_frame_tracking_history(frame);
      ReferenceCountFault();
      return;
    }
  } while (!frame->access_count.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
}

// Gives up one reference and returns how many are left; 0 also stands for a null frame and for the
// faults below. The frame goes to the pool of the releasing thread, which need not be the one that
// allocated it.
int destroy_ivp_frame(ivp_frame* frame, int location)
{
  if (frame == nullptr)
    return 0;
  // Acquire and release order make the other holders' writes visible to the thread that drops the
  // last reference, before it resets the frame.
  const int32_t left = frame->access_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // Stored negated, so that the history tells releases from allocations and added references.
  Record(frame, -location);
  if (left > 0)
    return left;
  if (left < 0) {
    FCLOG(2, "destroy_ivp_frame() Trying to destroy a frame that has already been destroyed");
    frame->access_count.store(0, std::memory_order_relaxed);
    print_ivp_frame_tracking_history(frame);
    ReferenceCountFault();
    return 0;
  }
  FrameManager& m = Manager();
  // The release is booked on the location that allocated the frame, not on the one releasing it,
  // so each counter shows what is still out from its location.
  const int alloc = frame->alloc_location;
  if (alloc >= 0 && alloc < IVP_FRAME_LOCATIONS)
    Count(m.counters[alloc], -1);
  if (frame->list != nullptr) {
    // released by someone who does not own it: a list still holds it
    FCLOG(2, "destroy_ivp_frame() Trying to destroy a frame that is still in a list");
    print_ivp_frame_tracking_history(frame);
    ReferenceCountFault();
    return 0;  // left where it is, never pooled twice
  }
  ClearControlFields(frame);
  ivp_frame_list* pool = ThreadList(m);
  if (pool == nullptr) {  // no memory for a private pool: straight to the global one
    GlobalLock(m);
    --m.global->tideMark;
    ivp_frame_list_append(m.global, frame);
    GlobalUnlock(m);
    return 0;
  }
  // Keeps a thread that mostly releases from hoarding frames. The block must not exceed
  // IVP_FRAME_POOL_HIGH + 1, or the loop would run out of frames while still lowering tideMark.
  if (pool->count > static_cast<uint32_t>(IVP_FRAME_POOL_HIGH)) {
    GlobalLock(m);
    for (int32_t i = 0; i < IVP_FRAME_POOL_BLOCK; ++i) {
      --m.global->tideMark;
      ivp_frame_list_append(m.global, ivp_frame_list_take(pool, 0));
    }
    GlobalUnlock(m);
  }
  ivp_frame_list_append(pool, frame);
  return 0;
}

void print_ivp_frame_tracking_history(const ivp_frame* frame)
{
  if (frame == nullptr || !FCLogger::Instance(0).CanLevelLog(1))
    return;
  FCLOG(1,
        "print_ivp_frame_tracking_history() ----------[ 0x" << static_cast<const void*>(frame)
                                                            << " ]---------- (#0 is latest)");
  int32_t slot = frame->history_index.load(std::memory_order_relaxed);
  for (int n = 0; n < IVP_FRAME_HISTORY; ++n) {
    // The index points at the next slot to write, so one less is the latest entry. With 16 slots,
    // index 17 reads slot 0 first, then 15, 14 and so on.
    slot = (slot - 1) & (IVP_FRAME_HISTORY - 1);
    FCLOG(1,
          "print_ivp_frame_tracking_history() #" << n << ": " << frame->history[slot].load(std::memory_order_relaxed));
  }
  FCLOG(1, "print_ivp_frame_tracking_history() ----------------------------------");
}

// May be nested by the same thread, with one unlock for each lock; only the outermost pair touches
// the mutex.
void ivp_frame_manager_lock()
{
  FrameManager& m = Manager();
  const uint64_t self = ThisThread();
  // Relaxed order is enough, since a thread can read its own number here only if it stored it
  // itself and still holds the lock.
  if (m.lockOwner.load(std::memory_order_relaxed) == self) {
    ++m.lockCount;
    return;
  }
  GlobalLock(m);
  m.lockOwner.store(self, std::memory_order_relaxed);
  m.lockCount = 1;
}

void ivp_frame_manager_unlock()
{
  FrameManager& m = Manager();
  // An unlock from a thread that does not hold the lock is ignored.
  if (m.lockOwner.load(std::memory_order_relaxed) != ThisThread())
    return;
  if (--m.lockCount > 0)
    return;
  if (m.lockCount < 0)
    FCLOG(2, "Lock/UnLock Frame Manager Mutex mismatch");
  // The owner is cleared while the mutex is still held; done afterwards, it could wipe out the
  // number of the next owner.
  m.lockOwner.store(0, std::memory_order_relaxed);
  m.lockCount = 0;
  GlobalUnlock(m);
}

// The global figures are read together under the lock, the others afterwards one by one, so the
// numbers need not match exactly while other threads are working.
ivp_frame_manager_stats ivp_frame_manager_get_stats()
{
  FrameManager& m = Manager();
  ivp_frame_manager_stats stats{};
  GlobalLock(m);
  stats.global_count = static_cast<int32_t>(m.global->count);
  stats.global_tide_mark = m.global->tideMark;
  GlobalUnlock(m);
  // Covers the calling thread's pool only, and reads t_list directly so that asking for statistics
  // does not create a pool.
  stats.thread_count = t_list != nullptr ? static_cast<int32_t>(t_list->list->count) : 0;
  stats.thread_pools = m.registered.load(std::memory_order_relaxed);
  stats.frames_made = m.made.load(std::memory_order_relaxed);
  stats.exhaustion_reports = m.reports.load(std::memory_order_relaxed);
  return stats;
}

// Frames allocated at this location and not yet fully released. The counter is updated without
// protection against races, so it is a guide and not an exact count.
int32_t ivp_frame_location_count(int location)
{
  if (location < 0 || location >= IVP_FRAME_LOCATIONS)
    return 0;
  return Manager().counters[location].load(std::memory_order_relaxed);
}
