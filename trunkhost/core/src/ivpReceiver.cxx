/*
 * Takes datagrams from a socket into frames, sorts them by header and passes them to the call
 * processors. Full frames are dispatched as they are read, while mini frames wait in the
 * receiver's media queue until the read loop ends, so signalling read in a pass is handled before
 * the media read with it. IVPReceiverAction owns one ivp_receiver and makes one such pass per
 * Run(). Reading and delivery are both capped, which keeps a pass bounded under load.
 */
#include <trunkhost/ivpCallTable.h>
#include <trunkhost/ivpProcessor.h>
#include <trunkhost/ivpTransceiver.h>

#include "ivpLocations.h"

#include <basekit/fcLogger.h>
#include <basekit/fcSock.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>

ivp_receiver* ivp_receiver_create(int socket)
{
  ivp_frame_manager_create();
  // the receiver reads until the socket has nothing: it must never block
  const int flags = ::fcntl(socket, F_GETFL, 0);
  // With a failed F_GETFL, as on the handle -1 that IVPReceiverAction passes when it has no
  // socket, the flags are left alone and creation goes on.
  if (flags >= 0)
    ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  ivp_receiver* r = new (std::nothrow)
      ivp_receiver{socket, ivp_processor_table_create(IVP_CALL_TABLE_SIZE), ivp_frame_list_create(), 0};
  if (r == nullptr)
    return nullptr;
  if (r->table == nullptr || r->media_queue == nullptr) {
    ivp_processor_table_destroy(r->table);
    ivp_frame_list_destroy(r->media_queue);
    delete r;
    return nullptr;
  }
  return r;
}

int ivp_receiver_read_socket(ivp_receiver* r)
{
  if (r == nullptr)
    return 0;
  int read = 0;
  while (read < IVP_RECEIVE_BATCH) {
    ivp_frame* frame = new_ivp_frame(IVP_ALLOC_RECEIVE);
    if (frame == nullptr) {
      FCLOG(2, "ivp_receiver_read_socket(): Could not get frame");
      break;
    }
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    // MSG_TRUNC answers a datagram's whole length, so one too large is seen
    const ssize_t n = ::recvfrom(r->socket, frame->data, static_cast<size_t>(frame->capacity), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      const int error = errno;
      destroy_ivp_frame(frame, IVP_RELEASE_SHORT_DATAGRAM);
      if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR)
        FCLOG(4, "ivp_receiver_read_socket - receive failed, errno=" << error);
      break;  // nothing more to read now
    }
    // Counted before the checks, so dropped datagrams use up the batch and appear in the result
    // too.
    ++read;
    if (n > IVP_MAX_DATAGRAM || from.sin_family != AF_INET) {
      FCLOG(4, "ivp_receiver_read_socket - datagram of " << n << " bytes dropped");
      destroy_ivp_frame(frame, IVP_RELEASE_BAD_DATAGRAM);
      continue;
    }
    if (n < 4) {
      FCLOG(4, "ivp_receiver_read_socket - received less than 4 bytes, nBytes=" << n);
      destroy_ivp_frame(frame, IVP_RELEASE_SHORT_DATAGRAM);
      continue;
    }
    // The top bit tells full from mini and the other 15 are the call number: bytes 80 05 give word
    // 0x8005, a full frame of call 5, and 00 05 a mini frame of call 5.
    const uint16_t word = static_cast<uint16_t>((frame->data[0] << 8) | frame->data[1]);
    const uint16_t callno = word & 0x7FFF;
    const bool full = (word & 0x8000) != 0;
    const int32_t header = full ? IVP_FULL_HEADER_SIZE : IVP_MINI_HEADER_SIZE;
    if (callno == 0 || n < header) {
      FCLOG(16,
            "ivp_receiver_read_socket - " << (full ? "full" : "mini") << " frame of " << n << " bytes, call number "
                                          << callno << " dropped");
      destroy_ivp_frame(frame, IVP_RELEASE_BAD_DATAGRAM);
      continue;
    }
    // Different peers can use the same call number, so the key also takes in the sender's address.
    const uint64_t key = ivp_remote_key(from, callno);
    frame->length = static_cast<int32_t>(n);
    frame->media_length = frame->length;
    frame->data_offset = header;
    frame->read_offset = 0;
    frame->remote_key = key;
    frame->encrypted = 0;
    if (full) {
      // The frame is handed over here and must not be touched afterwards.
      ivp_processor_dispatch_full_frame(key, frame, from);
      continue;
    }
    ivp_frame_list_append(r->media_queue, frame);
    // The queue is trimmed from the front, so under overload the oldest audio goes and the newest
    // stays.
    while (r->media_queue->count > IVP_MEDIA_QUEUE_LIMIT) {
      FCLOG(16, "Rx Audio overflow, dropping packet locally");
      destroy_ivp_frame(ivp_frame_list_take(r->media_queue, 0), IVP_RELEASE_MEDIA_OVERFLOW);
      ++r->media_overflows;
    }
  }
  // Whatever exceeds IVP_DELIVER_BATCH stays queued for the next pass, even one that reads
  // nothing.
  for (int i = 0; i < IVP_DELIVER_BATCH && r->media_queue->count > 0; ++i) {
    ivp_frame* frame = ivp_frame_list_take(r->media_queue, 0);
    ivp_processor_deliver_mini_frame(frame->remote_key, frame);
  }
  return read;
}

void ivp_receiver_destroy(ivp_receiver* r)
{
  if (r == nullptr)
    return;
  FCLOG(4, "ivp_receiver_destroy");
  ivp_frame_list_release(r->media_queue, IVP_RELEASE_RECEIVER_QUEUE);
  ivp_processor_table_destroy(r->table);
  delete r;
}

uint32_t ivp_receiver_media_queued(const ivp_receiver* r)
{
  return r != nullptr ? r->media_queue->count : 0;
}

// --------------------------------------------------------------- the action

IVPReceiverAction::IVPReceiverAction(void* owner, FCSock* socket)
    : FCAction("IVPReceiver", 0, HighPriority, 5, 1),
      m_owner(owner),
      m_receiver(ivp_receiver_create(socket != nullptr ? socket->GetHandle() : -1))
{
  Register();
}

IVPReceiverAction::~IVPReceiverAction()
{
  ivp_receiver_destroy(m_receiver);
}

int IVPReceiverAction::Run()
{
  ivp_receiver_read_socket(m_receiver);
  return 1;
}
