// All IVP calls of the process: an array of processors indexed by local call
// number (1-9999; 0 is never used) and an AVL tree finding a call by its
// peer's remote key, with the routing of received frames to their call and
// the scheduler action that runs each processor on the IVP thread.
//
// Threads: the table's lock guards the array while a number is taken or a
// processor enters or leaves; the slots are atomic, so another thread may
// look a processor up (the media path's sending). Everything else (tree,
// queues, actions) belongs to the IVP thread.
#pragma once

#include <trunkhost/ivpProcessor.h>

#include <basekit/fcScheduler.h>
#include <basekit/fcTimer.h>

#include <netinet/in.h>

#include <cstdint>

constexpr int IVP_CALL_TABLE_SIZE = 10000;

struct ivp_processor_table;

/// (Re)creates the process's table; the cursor starts at the millisecond
/// clock modulo the size (1 when that is 0).
ivp_processor_table* ivp_processor_table_create(int size);
/// Destroys every processor (through its action when it has one, which is
/// taken out of the scheduler and deleted) and the table.
void ivp_processor_table_destroy(ivp_processor_table* table);
/// The process's table, or none.
ivp_processor_table* ivp_processor_table_get();
/// The table's lock, for callers that pick a call number themselves.
void ivp_processor_table_lock();
void ivp_processor_table_unlock();
/// The number the next draw looks at first (0 after a draw found none).
uint16_t ivp_processor_table_cursor();
/// Draws a call number under the table's lock without taking it into use
/// (the cursor moves on); 0 when none is free or there is no table.
uint16_t ivp_processor_table_draw();

/// A new processor under a given call number (1 or more; none when it is
/// taken) or a drawn one (0 or less; none when every number is in use).
ivp_processor* new_ivp_processor(int callno);
/// Removes the processor from the table and the tree, releases its queued
/// frames and forgets the transmitter's frames of the call, frees its
/// encryption context and wipes its key.
void destroy_ivp_processor(ivp_processor* processor);
ivp_processor* ivp_processor_get(int callno);
/// Linear search of the table for a remote key.
ivp_processor* ivp_processor_find_by_remote(uint64_t key);

/// Receiver entry points. A full frame goes to the call its destination
/// number names, provided it comes from that call's peer (address, port
/// and, once known, call number), else to the call its sender's key names,
/// else to a new call; it is queued there and the call's action resumed.
void ivp_processor_dispatch_full_frame(uint64_t key, ivp_frame* frame, const sockaddr_in& sender);
/// A mini frame goes to the call of the sender's key, decrypted when the
/// call is encrypted, to its media callback; otherwise it is released.
void ivp_processor_deliver_mini_frame(uint64_t key, ivp_frame* frame);

/// Runs one processor on the IVP thread and destroys it when its call is
/// over and it is releasable (rechecked every 250 ms while it is not).
class IVPProcessorAction : public FCAction {
  PCLASSINFO(IVPProcessorAction, FCAction);

 public:
  /// Adopts a processor, or creates one under callno (0: a drawn number);
  /// registers with the scheduler at the end of construction.
  IVPProcessorAction(ivp_processor* processor, int callno);
  ~IVPProcessorAction() override;

  int Run() override;
  virtual int NoOp() { return 1; }
  virtual void SetOwnerContext(void* owner) { m_owner = owner; }
  virtual ivp_processor* GetProcessor() { return m_processor; }
  void* GetOwnerContext() const { return m_owner; }

  PDECLARE_NOTIFIER(FCTimer, IVPProcessorAction, OnIdleTimeout);

 private:
  void* m_owner = nullptr;
  ivp_processor* m_processor = nullptr;
  FCTimer m_idleTimer;
};
