// IVP frames and their pools.
//
// Every IVP datagram the trunk host builds, sends, receives, decrypts or hands
// to the media path lives in an ivp_frame: a control record and a 3096-byte
// buffer. Frames are never freed during a call: they circulate between one
// process-wide pool and one private pool per thread, so the hot paths take no
// lock in the common case (the global lock is taken once per 15 frames).
// Frames are reference counted; every allocation and release names a location
// code (below 512 for allocations, 501 upward for releases), which feeds a
// 16-entry history per frame and per-location counters, for diagnostics only.
//
// The same record is the element of every frame queue of the engine, through
// ivp_frame_list: a doubly linked list with a cursor and no lock of its own.
#pragma once

#include <message/frameWire.h>

#include <atomic>
#include <cstdint>

constexpr int32_t IVP_FRAME_CAPACITY = 3096;
constexpr int32_t IVP_FULL_HEADER_SIZE = 14;
constexpr int32_t IVP_MINI_HEADER_SIZE = 17;
/// Largest datagram accepted.
constexpr int32_t IVP_MAX_DATAGRAM = int32_t(framewire::kMaxDatagram);
constexpr int IVP_FRAME_HISTORY = 16;
constexpr int IVP_FRAME_LOCATIONS = 512;
/// Frames the global pool starts with.
constexpr int32_t IVP_FRAME_POOL_START = 1000;
/// A private pool draws this many frames from the global pool at once, and
/// hands as many back when it holds more than IVP_FRAME_POOL_HIGH.
constexpr int32_t IVP_FRAME_POOL_BLOCK = 15;
constexpr int32_t IVP_FRAME_POOL_HIGH = 35;
/// Cursor index of a list whose cursor is unset.
constexpr int32_t IVP_FRAME_LIST_NO_CURSOR = 2147483647;

struct ivp_frame_list;

struct ivp_frame {
  uint8_t* data;  ///< IVP_FRAME_CAPACITY bytes, zeroed at creation
  uint32_t callno;  ///< local call number of the call the frame belongs to
  int32_t capacity;
  int32_t length;  ///< bytes in use, header included, as sent or received
  int32_t media_length;  ///< end of the data as the media path counts it
  int32_t data_offset;  ///< header length: 14 (full frame) or 17 (mini frame)
  int32_t read_offset;  ///< payload the media path has consumed
  std::atomic<int32_t> access_count;  ///< references; 0 while in a pool
  int32_t tries;  ///< retransmissions still allowed; 0 = send once
  int32_t retransmit_interval;  ///< milliseconds until the next retransmission
  uint32_t due_time;  ///< low 32 bits of the millisecond clock when due again
  uint8_t encrypted;  ///< 1 when the buffer holds encrypted bytes
  int32_t alloc_location;
  uint8_t frame_type;  ///< header byte 12 of a full frame
  uint8_t subclass;  ///< header byte 13
  uint64_t remote_key;  ///< received frames: the sender's key
  /// Clear header bytes 6-11 of a full frame as built: the transmitter keeps
  /// frames as they went on the wire (encrypted), and matching needs these.
  uint32_t timestamp;
  uint8_t out_seqno;
  uint8_t in_seqno;
  std::atomic<int32_t> history[IVP_FRAME_HISTORY];  ///< last location codes, releases negated
  std::atomic<int32_t> history_index;  ///< counts on; its low four bits are the next slot
  ivp_frame* prev;
  ivp_frame* next;
  ivp_frame_list* list;  ///< the list the frame is linked into, or none
};

struct ivp_frame_list {
  uint32_t count;
  ivp_frame* head;
  ivp_frame* tail;
  ivp_frame* cursor;
  int32_t cursor_index;  ///< IVP_FRAME_LIST_NO_CURSOR when unset
  int32_t tideMark;  ///< frames handed out by the global pool (used there only)
};

// ---- frame lists (no locking of their own) --------------------------------

ivp_frame_list* ivp_frame_list_create();
/// Frees the list and every frame still in it (record and buffer): for pools.
void ivp_frame_list_destroy(ivp_frame_list* list);
/// Releases every frame in the list (destroy_ivp_frame) and frees the list:
/// for the engine's queues, whose frames may be referenced elsewhere.
void ivp_frame_list_release(ivp_frame_list* list, int location);
/// Appends at the tail; the cursor moves onto the frame. Returns its index,
/// or -1 when the frame is missing or already in a list.
int32_t ivp_frame_list_append(ivp_frame_list* list, ivp_frame* frame);
/// The frame at an index (walking from the nearest of head, tail and
/// cursor); the cursor moves there. None when out of range.
ivp_frame* ivp_frame_list_get(ivp_frame_list* list, int32_t index);
/// Unlinks a frame of this list; the cursor moves to the frame before it
/// (unset when there is none). False for a frame not in this list.
bool ivp_frame_list_remove(ivp_frame_list* list, ivp_frame* frame);
/// Get by index, then remove (index 0 takes the oldest frame).
ivp_frame* ivp_frame_list_take(ivp_frame_list* list, int32_t index);
/// Cursor to the head; returns it or none.
ivp_frame* ivp_frame_list_first(ivp_frame_list* list);
/// Cursor one step on (from an unset cursor: the head); past the tail gives
/// none and unsets the cursor.
ivp_frame* ivp_frame_list_next(ivp_frame_list* list);

// ---- the frame manager ------------------------------------------------------

/// Creates the global pool with IVP_FRAME_POOL_START frames. Only the first
/// call does anything; new_ivp_frame calls it when nobody has.
void ivp_frame_manager_create();
/// A frame with access count 1, or none when no memory is left.
ivp_frame* new_ivp_frame(int location);
void ivp_frame_increase_access_count(ivp_frame* frame, int location);
/// Drops a reference and returns the references left; at 0 the frame goes
/// back to the calling thread's pool.
int destroy_ivp_frame(ivp_frame* frame, int location);
/// Logs the history ring, newest first (level 1).
void print_ivp_frame_tracking_history(const ivp_frame* frame);
/// Recursive take and release of the frame-manager lock by the calling
/// thread, around several frame operations in a row (jitter buffers of the
/// media path). An unlock by a thread that does not own it is ignored.
void ivp_frame_manager_lock();
void ivp_frame_manager_unlock();

/// Diagnostics of the pools.
struct ivp_frame_manager_stats {
  int32_t global_count;  ///< frames in the global pool
  int32_t global_tide_mark;  ///< frames handed out by the global pool
  int32_t thread_count;  ///< frames in the calling thread's pool
  int32_t thread_pools;  ///< private pools registered
  int32_t frames_made;  ///< frames created since start
  int32_t exhaustion_reports;  ///< reports of an empty global pool written
};
ivp_frame_manager_stats ivp_frame_manager_get_stats();
/// Frames currently allocated from a location (0 for codes out of range).
int32_t ivp_frame_location_count(int location);
