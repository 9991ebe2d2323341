// The IVP transmitter and receiver: they move datagrams between the engine
// and one non-blocking UDP socket that both share. Each is a plain record run
// by its own high-priority scheduler action on the IVP thread; within a pass
// the receiver (sequence 5) runs before the transmitter (sequence 6).
//
// The transmitter sends queued frames and keeps reliable ones until they are
// acknowledged, resending them at growing intervals (1000 ms, or 200 ms for a
// NEW, times four per try, at most 2000 ms) and reporting a time-out to the
// call when they run out of tries. The receiver reads at most 50 datagrams a
// pass, routes full frames to their calls and queues mini frames (at most
// 100), of which it delivers at most 10 a pass.
//
// Threads: all runs on the IVP thread; "send now" (mini frames of the media
// path) may be called from any thread: it only reads the call table and the
// socket.
#pragma once

#include <trunkhost/ivpCallTable.h>
#include <trunkhost/ivpFrame.h>

#include <basekit/fcScheduler.h>

#include <cstdint>

class FCSock;

constexpr int IVP_RECEIVE_BATCH = 50;
constexpr int IVP_DELIVER_BATCH = 10;
constexpr uint32_t IVP_MEDIA_QUEUE_LIMIT = 100;

struct ivp_transmitter {
  int socket;
  ivp_frame_list* send_queue;
  ivp_frame_list* sent_list;
};

struct ivp_receiver {
  int socket;
  ivp_processor_table* table;
  ivp_frame_list* media_queue;
  uint32_t media_overflows;  ///< mini frames dropped from a full media queue
};

/// The process's transmitter (the last one created), or none.
ivp_transmitter* ivp_transmitter_create(int socket);
void ivp_transmitter_destroy(ivp_transmitter* transmitter);
ivp_transmitter* ivp_transmitter_get();
/// Queues a frame for the next run (takes it over; released when there is
/// no transmitter).
void ivp_transmitter_queue(ivp_frame* frame);
/// Sends at once and releases the frame.
bool ivp_transmitter_send_now(ivp_frame* frame);
/// Sends bytes offset..length-1 to the peer of the frame's call.
bool ivp_transmitter_send(ivp_transmitter* transmitter, ivp_frame* frame, int offset);
/// Removes the sent frames a received full frame acknowledges: the subclass
/// of the matched sent IAX frame, 0 for a matched other frame, -1 for no
/// match, -2 when the received frame is not of type 6.
int ivp_transmitter_match_ack(ivp_frame* received);
/// Resends what is due, times out what ran out of tries, sends the queue.
void ivp_transmitter_run(ivp_transmitter* transmitter);
/// True while frames of a call wait in the send queue.
bool ivp_transmitter_has_queued(uint16_t callno);
/// Releases the reliable frames of a call that is going away.
void ivp_transmitter_forget_call(uint16_t callno);
/// Frames in the sent list (diagnostics and tests).
uint32_t ivp_transmitter_pending_count();

/// Creates the frame manager, the call table (10000 entries) and the media
/// queue; makes the socket non-blocking.
ivp_receiver* ivp_receiver_create(int socket);
/// Reads at most 50 datagrams and delivers at most 10 queued mini frames;
/// the number of datagrams read.
int ivp_receiver_read_socket(ivp_receiver* receiver);
/// Frees the media queue with its frames and destroys the call table.
void ivp_receiver_destroy(ivp_receiver* receiver);
/// Mini frames waiting for delivery.
uint32_t ivp_receiver_media_queued(const ivp_receiver* receiver);

class IVPTransmitterAction : public FCAction {
  PCLASSINFO(IVPTransmitterAction, FCAction);

 public:
  IVPTransmitterAction(void* owner, FCSock* socket);
  ~IVPTransmitterAction() override;
  int Run() override;
  virtual int NoOp() { return 1; }
  virtual ivp_transmitter* GetTransmitter() { return m_transmitter; }
  void* GetOwnerContext() const { return m_owner; }

 private:
  void* m_owner;
  ivp_transmitter* m_transmitter;
};

class IVPReceiverAction : public FCAction {
  PCLASSINFO(IVPReceiverAction, FCAction);

 public:
  IVPReceiverAction(void* owner, FCSock* socket);
  ~IVPReceiverAction() override;
  int Run() override;
  virtual int NoOp() { return 1; }
  virtual ivp_receiver* GetReceiver() { return m_receiver; }
  void* GetOwnerContext() const { return m_owner; }

 private:
  void* m_owner;
  ivp_receiver* m_receiver;
};
