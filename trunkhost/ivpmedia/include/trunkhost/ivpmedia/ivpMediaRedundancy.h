// XOR redundancy of a connection's media frames and the receive window that
// rebuilds lost frames from it.
//
// A mini frame's primary part is bytes 5 up to 5 + the 12-bit length of
// bytes 3-4 (header bytes 5-16 and the codec payload); byte 2 is the 8-bit
// counter, the high nibble of byte 3 the number of redundancy sections. With
// L layers, each outgoing frame carries after its primary part one section per
// layer k: 3 bytes holding the 12-bit primary lengths A (of the frame sent k
// packets earlier) and B (2k earlier), then max(A, B) bytes: the XOR of the
// two primary parts over the shorter length, then the rest of the longer one.
//
// The receive window holds the last W counter steps (slot 0 the newest) and
// rebuilds a missing frame as soon as it holds a carrier with the right
// section and the other frame of that pair. Frames leave the window in
// counter order through ivpmedia_recovery_get.
//
// Both run on one thread each (sender: the sending audio thread; window: the
// IVP thread); neither locks.
#pragma once

#include <trunkhost/ivpFrame.h>

#include <atomic>
#include <cstdint>

constexpr int32_t IVPMEDIA_MAX_LAYERS = 15;
/// Largest window: the 8-bit counter tells newer from older over 127 steps.
constexpr int32_t IVPMEDIA_MAX_WINDOW = 128;
/// Largest mini frame sent: a datagram, less room for encryption when on.
constexpr int32_t IVPMEDIA_MAX_MINI_FRAME = 1500;
constexpr int32_t IVPMEDIA_MAX_ENCRYPTED_MINI_FRAME = 1474;

struct ivpmedia_redundancy {
  int32_t layers;
  int32_t history_length;  ///< 2 * layers + 1
  ivp_frame* history[2 * IVPMEDIA_MAX_LAYERS + 1];  ///< newest at 0; each holds a reference
  uint8_t counter;
};

/// Null unless 1 <= layers <= 15.
ivpmedia_redundancy* ivpmedia_redundancy_create(int32_t layers);
void ivpmedia_redundancy_destroy(ivpmedia_redundancy* encoder);
/// Numbers the frame with the encoder's counter, keeps it (with a reference
/// of its own) for later sections and appends the sections its history
/// allows. Returns the number of sections, -100 for a null argument, -1 for
/// an invalid frame, -10 when the sections would pass the frame's capacity
/// (the frame is then left as it was, without sections). The frame is sent
/// in any case.
int32_t ivpmedia_redundancy_add(ivpmedia_redundancy* encoder, ivp_frame* frame);
/// Drops sections from the end (lowering the count in byte 3) until the
/// frame is at most `limit` bytes long. Returns the sections kept, or -1 for
/// an invalid frame or sections that do not parse.
int32_t ivpmedia_redundancy_fit(ivp_frame* frame, int32_t limit);

struct ivpmedia_recovery_slot {
  ivp_frame* frame;
  int8_t state;  ///< 0 not parsed, 1 parsed, -1 invalid
  bool ready;  ///< to be handed out by ivpmedia_recovery_get
  bool rebuilt;  ///< the frame was rebuilt here, not received
  int32_t layers;
  int32_t primary_length;
  int32_t section_start[IVPMEDIA_MAX_LAYERS];
  int32_t a[IVPMEDIA_MAX_LAYERS];
  int32_t b[IVPMEDIA_MAX_LAYERS];
};

struct ivpmedia_recovery_statistics {
  uint32_t late;
  uint32_t too_late;
  uint32_t lost;
  uint32_t rebuilt;
  uint32_t repeats;  ///< received again with a counter the window holds
};

struct ivpmedia_recovery {
  int32_t size;  ///< W
  ivpmedia_recovery_slot slots[IVPMEDIA_MAX_WINDOW];
  int32_t read_position;  ///< next slot ivpmedia_recovery_get looks at
  int32_t present;
  uint8_t newest;
  /// The counters: written on the IVP thread, read (and reset) by the
  /// statistics of another thread.
  struct {
    std::atomic<uint32_t> late{0}, too_late{0}, lost{0}, rebuilt{0}, repeats{0};
  } stats;
  bool in_repeat_run;  ///< the last frame put was a repeat
  bool in_too_late_run;  ///< the last frame put was too late
};

/// Null unless 3 <= size <= IVPMEDIA_MAX_WINDOW.
ivpmedia_recovery* ivpmedia_recovery_create(int32_t size);
void ivpmedia_recovery_destroy(ivpmedia_recovery* window);
/// Takes a received frame (the window takes the caller's reference): 1 + the
/// number of frames rebuilt; 0 when refused as too late, -1 when its bytes
/// 0-4 (counter, sections, primary length) cannot be read or the argument is
/// null. On 0 and -1 the caller still owns (and releases) the frame. A frame
/// whose counter the window holds replaces the one there without being
/// handed out again (a repeat, counted, unless it is the original of a
/// rebuilt frame). Repeats and frames too late are logged at the first of a
/// run.
int32_t ivpmedia_recovery_put(ivpmedia_recovery* window, ivp_frame* frame);
/// The next frame ready, oldest first, with a reference for the caller; null
/// when none is left.
ivp_frame* ivpmedia_recovery_get(ivpmedia_recovery* window);
/// The four counters; cleared afterwards when reset is set (any thread). -1
/// for a null argument, else 0.
int32_t ivpmedia_recovery_get_statistics(ivpmedia_recovery* window, ivpmedia_recovery_statistics* record, bool reset);
