/*
 * Keeps the live calls in a fixed array of slots indexed by local call number, with a tree that
 * finds a call by its peer's key. An arriving full frame is matched by destination number, then by
 * key, and otherwise opens a new call; it joins the call's received list and the call's action is
 * resumed to process it. Slots are written under the table mutex and read without it through
 * acquire loads, while the tree and its search key belong to the IVP thread. Deleting an action
 * destroys its processor, which leaves tree and slot before its memory is freed.
 */
#include <trunkhost/ivpCallTable.h>
#include <trunkhost/ivpEncryption.h>
#include <trunkhost/ivpTransceiver.h>
#include <trunkhost/ivpWire.h>

#include "ivpInternal.h"
#include "ivpLocations.h"

#include <basekit/fcCMutex.h>
#include <basekit/fcLogger.h>
#include <basekit/tavl.h>

#include <openssl/crypto.h>

#include <atomic>
#include <mutex>
#include <new>

// Slot 0 is never handed out, so a table of size n holds at most n - 1 calls. A cursor of 0 means
// that no further free number was found; the next draw then starts at 1.
struct ivp_processor_table {
  int size = 0;
  std::atomic<ivp_processor*>* slots = nullptr;  // written under the mutex
  int cursor = 0;  // guarded by the mutex
  tavl_table* tree = nullptr;  // IVP thread
  ivp_processor* scratch = nullptr;  // search key for the tree, IVP thread
};

namespace {

std::atomic<ivp_processor_table*> g_table{nullptr};
fc_c_mutex_t* g_mutex = nullptr;
std::once_flag g_mutexOnce;

fc_c_mutex_t* TableMutex()
{
  std::call_once(g_mutexOnce, [] { g_mutex = fc_c_mutex_create(); });
  return g_mutex;
}

struct TableLock {
  TableLock() { fc_c_mutex_lock(TableMutex()); }
  ~TableLock() { fc_c_mutex_unlock(TableMutex()); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

int CompareKeys(const void* a, const void* b, void*)
{
  // Compared rather than subtracted: the difference of two 64-bit keys does not fit the int
  // result, and a truncated one would misorder the tree.
  const uint64_t ka = static_cast<const ivp_processor*>(a)->remote_key;
  const uint64_t kb = static_cast<const ivp_processor*>(b)->remote_key;
  return ka < kb ? -1 : ka > kb ? 1 : 0;
}

int Following(const ivp_processor_table& t, int number)
{
  // Wraps to 1, not to 0: with size 5, 3 gives 4 and 4 gives 1.
  return number + 1 >= t.size ? 1 : number + 1;
}

bool IsFree(const ivp_processor_table& t, int number)
{
  return number >= 1 && number < t.size && t.slots[number].load(std::memory_order_relaxed) == nullptr;
}

// Draws a call number (table lock held): the one under the cursor or, when
// that one is taken, the next free one; the cursor then rests on the next
// free number after it (0 when there is none). 0 when every number is taken.
int Draw(ivp_processor_table& t)
{
  // With size 5, the cursor on 3 and only slot 3 taken, the loop steps to 4 and draws it; the
  // search for the next free number then starts at 1 and leaves the cursor there.
  int number = t.cursor >= 1 && t.cursor < t.size ? t.cursor : 1;
  int looked = 0;
  while (!IsFree(t, number) && looked < t.size - 1) {
    number = Following(t, number);
    ++looked;
  }
  if (!IsFree(t, number)) {
    t.cursor = 0;
    return 0;
  }
  int next = Following(t, number);
  // The drawn number still looks free, since its slot is filled only later. After size - 2 steps
  // the search is back on it, and the comparison with number then gives 0 instead of offering it
  // twice.
  for (looked = 0; !IsFree(t, next) && looked < t.size - 2; ++looked)
    next = Following(t, next);
  t.cursor = IsFree(t, next) && next != number ? next : 0;
  return number;
}

ivp_processor* FindByKey(ivp_processor_table& t, uint64_t key)
{
  // Key 0 stands for a peer not yet known and matches nothing. The lookup writes to the shared
  // scratch record, so only the IVP thread may do it.
  if (key == 0)
    return nullptr;
  t.scratch->remote_key = key;
  return static_cast<ivp_processor*>(tavl_find(t.tree, t.scratch));
}

void EnterTree(ivp_processor_table& t, ivp_processor* p)
{
  // The tree is ordered by remote_key, so the key must be set before this and stay unchanged until
  // LeaveTree. If another call already holds the key, that one keeps the entry.
  void* present = tavl_insert(t.tree, p);
  if (present != nullptr && present != p)
    FCLOG(4, "ivp_processor_dispatch_full_frame() another call has the same remote key, callno = " << p->callno);
}

void LeaveTree(ivp_processor_table& t, ivp_processor* p)
{
  // When two calls share a key, only the one that is in the tree may remove the entry; otherwise
  // the end of one would hide the other.
  if (p->remote_key != 0 && tavl_find(t.tree, p) == p)
    tavl_delete(t.tree, p);
}

bool FromPeer(const ivp_processor* p, uint64_t key, const sockaddr_in& sender)
{
  if (p->remote_address.sin_family != AF_INET || p->remote_address.sin_port != sender.sin_port ||
      p->remote_address.sin_addr.s_addr != sender.sin_addr.s_addr)
    return false;
  // A processor whose key is still 0 takes any key from the right address and port; this lets the
  // first frame teach it the key that later ones must match.
  return p->remote_key == 0 || p->remote_key == key;
}

}  // namespace

ivp_processor_table* ivp_processor_table_create(int size)
{
  // With number 0 unused, a smaller table would have no call number to give.
  if (size < 2)
    return nullptr;
  TableMutex();
  ivp_processor_table* t = new (std::nothrow) ivp_processor_table();
  if (t == nullptr)
    return nullptr;
  t->size = size;
  t->slots = new (std::nothrow) std::atomic<ivp_processor*>[static_cast<size_t>(size)];
  t->tree = tavl_create(CompareKeys, nullptr, nullptr);
  t->scratch = new (std::nothrow) ivp_processor{};
  if (t->slots == nullptr || t->tree == nullptr || t->scratch == nullptr) {
    delete[] t->slots;
    if (t->tree != nullptr)
      tavl_destroy(t->tree, nullptr);
    delete t->scratch;
    delete t;
    return nullptr;
  }
  for (int i = 0; i < size; ++i)
    t->slots[i].store(nullptr, std::memory_order_relaxed);
  // The clock picks the first number, so runs do not all begin at 1. With size 1000, a time of
  // 5000 ms leaves remainder 0, which is moved to 1.
  t->cursor = static_cast<int>(ivp_now_ms() % static_cast<uint64_t>(size));
  if (t->cursor == 0)
    t->cursor = 1;
  TableLock lock;
  // Pairs with the acquire loads of readers that take no lock: they see no table or a fully built
  // one.
  g_table.store(t, std::memory_order_release);
  return t;
}

void ivp_processor_table_destroy(ivp_processor_table* t)
{
  if (t == nullptr)
    return;
  // The table stays published during this loop, because destroy_ivp_processor finds the tree and
  // the slots through g_table. The memory goes last, and by then no other thread may still be
  // reading the table.
  for (int number = t->size - 1; number >= 1; --number) {
    ivp_processor* p = t->slots[number].load(std::memory_order_acquire);
    if (p == nullptr)
      continue;
    if (p->action != nullptr) {
      IVPProcessorAction* action = p->action;
      // Taken off the scheduler before the delete, so that the scheduler does not keep a pointer
      // to a freed action.
      FCScheduler::Instance().RemoveAction(action);
      delete action;  // destroys the processor
    } else {
      destroy_ivp_processor(p);
    }
  }
  {
    TableLock lock;
    // If another table has been published since, that one stays in place.
    if (g_table.load(std::memory_order_relaxed) == t)
      g_table.store(nullptr, std::memory_order_release);
  }
  tavl_destroy(t->tree, nullptr);
  delete t->scratch;
  delete[] t->slots;
  delete t;
}

ivp_processor_table* ivp_processor_table_get()
{
  return g_table.load(std::memory_order_acquire);
}

// Taken and released across calls: the analysis cannot pair the two.
void ivp_processor_table_lock() TSA_NO_ANALYSIS
{
  fc_c_mutex_lock(TableMutex());
}

void ivp_processor_table_unlock() TSA_NO_ANALYSIS
{
  fc_c_mutex_unlock(TableMutex());
}

uint16_t ivp_processor_table_cursor()
{
  TableLock lock;
  ivp_processor_table* t = g_table.load(std::memory_order_relaxed);
  return t != nullptr ? static_cast<uint16_t>(t->cursor) : 0;
}

// Moves the cursor but reserves nothing: a number counts as taken only once new_ivp_processor has
// filled its slot.
uint16_t ivp_processor_table_draw()
{
  TableLock lock;
  ivp_processor_table* t = g_table.load(std::memory_order_relaxed);
  return t != nullptr ? static_cast<uint16_t>(Draw(*t)) : 0;
}

// A callno of 1 or more asks for exactly that number and fails if it is taken or out of range; a
// lower one draws a number. Choosing the number and filling the slot happen under one lock, so two
// threads cannot get the same one. Null is also returned without a table or without memory.
ivp_processor* new_ivp_processor(int callno)
{
  ivp_processor* p = nullptr;
  {
    TableLock lock;
    ivp_processor_table* t = g_table.load(std::memory_order_relaxed);
    if (t == nullptr)
      return nullptr;
    int number = 0;
    if (callno >= 1)
      number = IsFree(*t, callno) ? callno : 0;
    else
      number = Draw(*t);
    if (number == 0)
      return nullptr;
    p = new (std::nothrow) ivp_processor{};
    if (p == nullptr)
      return nullptr;
    p->received = ivp_frame_list_create();
    if (p->received == nullptr) {
      delete p;
      return nullptr;
    }
    p->state = IVP_STATE_IDLE;
    p->releasable.store(1, std::memory_order_relaxed);
    p->callno = static_cast<uint16_t>(number);
    p->capability = ivp_processor_get_capability();
    p->out_seqno = 1;
    p->in_seqno = 1;
    p->timestamp_base = static_cast<uint32_t>(ivp_now_ms());
    // Stored last, so that readers without the lock find the processor only with its fields set.
    t->slots[number].store(p, std::memory_order_release);
  }
  FCLOG(8, "new_ivp_processor: callno = " << p->callno);
  return p;
}

void destroy_ivp_processor(ivp_processor* p)
{
  if (p == nullptr)
    return;
  FCLOG(8, "destroy_ivp_processor: callno = " << p->callno);
  ivp_processor_table* t = g_table.load(std::memory_order_acquire);
  if (t != nullptr) {
    // Done outside the mutex, since the tree is guarded by being used on the IVP thread only; a
    // processor with a remote key must therefore be destroyed there.
    LeaveTree(*t, p);
    TableLock lock;
    // The slot is cleared only if it still holds p, so another call under the same number is left
    // alone.
    if (p->callno < t->size && t->slots[p->callno].load(std::memory_order_relaxed) == p)
      t->slots[p->callno].store(nullptr, std::memory_order_release);
  }
  ivp_transmitter_forget_call(p->callno);
  ivp_frame_list_release(p->received, IVP_RELEASE_PROCESSOR_QUEUE);
  ivp_encryption_free(p->encryption);
  OPENSSL_cleanse(p->key, sizeof(p->key));
  delete p;
}

ivp_processor* ivp_processor_get(int callno)
{
  ivp_processor_table* t = g_table.load(std::memory_order_acquire);
  if (t == nullptr || callno < 1 || callno >= t->size)
    return nullptr;
  return t->slots[callno].load(std::memory_order_acquire);
}

// Walks the slots instead of the tree, so it does not touch the scratch key that belongs to the
// IVP thread. If calls share a key, the lowest call number wins.
ivp_processor* ivp_processor_find_by_remote(uint64_t key)
{
  ivp_processor_table* t = g_table.load(std::memory_order_acquire);
  if (t == nullptr || key == 0)
    return nullptr;
  for (int number = 1; number < t->size; ++number) {
    ivp_processor* p = t->slots[number].load(std::memory_order_acquire);
    if (p != nullptr && p->remote_key == key)
      return p;
  }
  return nullptr;
}

// Takes over the frame: it is either destroyed here or appended to a call's received list. The key
// is tried only when no call has the destination number, so a repeated opening frame that names no
// valid number still reaches the call its first copy created.
void ivp_processor_dispatch_full_frame(uint64_t key, ivp_frame* frame, const sockaddr_in& sender)
{
  if (frame == nullptr)
    return;
  ivp_processor_table* t = g_table.load(std::memory_order_acquire);
  if (t == nullptr) {
    destroy_ivp_frame(frame, IVP_RELEASE_NO_CALL);
    return;
  }
  frame->encrypted = ivp_full_frame_source_repeated(frame) ? 0 : 1;
  const uint16_t destination = ivp_full_frame_destination(frame);
  ivp_processor* p = ivp_processor_get(destination);
  if (p != nullptr && !FromPeer(p, key, sender)) {
    // A call takes frames from its own peer only (address, port and its
    // call number): anything else could end or disturb it.
    FCLOG(8, "ivp_processor_dispatch_full_frame() frame for callno = " << destination << " not from its peer, dropped");
    destroy_ivp_frame(frame, IVP_RELEASE_NOT_ROUTED);
    return;
  }
  if (p == nullptr)
    p = FindByKey(*t, key);
  if (p == nullptr) {
    p = new_ivp_processor(0);
    if (p == nullptr) {
      FCLOG(4, "ivp_processor_dispatch_full_frame() no free call number, frame dropped");
      destroy_ivp_frame(frame, IVP_RELEASE_NO_CALL);
      return;
    }
    p->remote_address = sender;
    p->remote_key = key;
    // The pointer is not kept here: the constructor sets p->action and registers with the
    // scheduler. Address and key are filled in before that, as the action may run from then on.
    new IVPProcessorAction(p, 0);
    EnterTree(*t, p);
  } else if (p->remote_key == 0) {
    // A call found by its number learns its peer's key here and can be found by key from then on.
    p->remote_key = key;
    EnterTree(*t, p);
  }
  frame->callno = p->callno;
  ivp_frame_list_append(p->received, frame);
  if (p->action != nullptr)
    p->action->Resume();
}

void ivp_processor_deliver_mini_frame(uint64_t key, ivp_frame* frame)
{
  if (frame == nullptr)
    return;
  ivp_processor_table* t = g_table.load(std::memory_order_acquire);
  // Without a table or a matching call the frame is still handed on, with a null processor; it is
  // not destroyed here.
  ivp_processor_deliver_media(t != nullptr ? FindByKey(*t, key) : nullptr, frame);
}

// ---------------------------------------------------------- processor action

IVPProcessorAction::IVPProcessorAction(ivp_processor* processor, int callno)
    : FCAction("IVPProcessor", 0, LowPriority, -1, 1)
{
  // A given processor is adopted and callno is ignored. Otherwise a new one is made, which may
  // fail; m_processor is then null and Run returns 0 at once.
  m_processor = processor != nullptr ? processor : new_ivp_processor(callno);
  if (m_processor != nullptr)
    m_processor->action = this;
  m_idleTimer.SetNotifier(PCREATE_NOTIFIER(OnIdleTimeout));
  m_idleTimer.SetInterval(IVP_IDLE_TIMEOUT_MS);
  // registered once fully built: the scheduler may be running
  Register();
}

IVPProcessorAction::~IVPProcessorAction()
{
  m_idleTimer.Stop();
  if (m_processor != nullptr) {
    m_processor->action = nullptr;
    destroy_ivp_processor(m_processor);
    m_processor = nullptr;
  }
}

// Returns 1 while the call has to stay and 0 once it can go. A positive result from the processor
// keeps the action active, 0 suspends it until a frame or the idle timer resumes it. A negative
// one ends the call, but only after the media path and the transmitter have let go of it.
int IVPProcessorAction::Run()
{
  if (m_processor == nullptr)
    return 0;
  const int result = ivp_processor_run(m_processor);
  if (result >= 0) {
    if (result == 0)
      Suspend();
    m_idleTimer.SetInterval(IVP_IDLE_TIMEOUT_MS);
    return 1;
  }
  if (!ivp_processor_is_releasable(m_processor)) {
    // the media path still uses the processor: look again in 250 ms
    m_idleTimer.SetInterval(IVP_RELEASE_CHECK_MS);
    Suspend();
    return 1;
  }
  if (ivp_transmitter_has_queued(m_processor->callno)) {
    // The call's last frames (an ACK, a HANGUP) go out first: the
    // transmitter sends them in the next pass, and it needs the call to.
    m_idleTimer.SetInterval(1);
    Suspend();
    return 1;
  }
  return 0;
}

void IVPProcessorAction::OnIdleTimeout(FCTimer&, INT)
{
  // Gives a suspended action another pass without a new frame; Run then decides again whether the
  // call stays.
  Resume();
}
