/*
 * Sends the calls' frames over one socket and repeats the reliable ones until they are
 * acknowledged or out of tries. ivp_transmitter_queue puts a frame on send_queue;
 * ivp_transmitter_run sends it and, if it has tries, moves it to sent_list, where it waits for
 * ivp_transmitter_match_ack, ivp_transmitter_forget_call or its expiry. The free functions find
 * the lists through g_transmitter, which ivp_transmitter_create sets, so a frame queued before
 * that is destroyed unsent.
 */
#include <trunkhost/ivpProcessor.h>
#include <trunkhost/ivpTransceiver.h>
#include <trunkhost/ivpWire.h>

#include "ivpLocations.h"

#include <basekit/fcLogger.h>
#include <basekit/fcSock.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <new>

namespace {

std::atomic<ivp_transmitter*> g_transmitter{nullptr};

// Which received IAX subclass acknowledges which sent one (besides the
// timestamp rules): NEW by HANGUP, REJECT, ACCEPT or an authentication
// request; REJECT and ACCEPT by HANGUP; an authentication request by
// HANGUP or reply; an authentication reply by HANGUP or REJECT.
bool Acknowledges(uint8_t sent, uint8_t received)
{
  switch (sent) {
    case IVP_IAX_NEW:
      return received == IVP_IAX_HANGUP || received == IVP_IAX_REJECT || received == IVP_IAX_ACCEPT ||
          received == IVP_IAX_AUTHREQ;
    case IVP_IAX_REJECT:
    case IVP_IAX_ACCEPT:
      return received == IVP_IAX_HANGUP;
    case IVP_IAX_AUTHREQ:
      return received == IVP_IAX_HANGUP || received == IVP_IAX_AUTHREP;
    case IVP_IAX_AUTHREP:
      return received == IVP_IAX_HANGUP || received == IVP_IAX_REJECT;
    default:
      return false;
  }
}

// Due times live on the low 32 bits of the millisecond clock: compared
// modulo 2^32, so the wrap every 49.7 days changes nothing.
bool Earlier(uint32_t due, uint32_t now)
{
  // Due 0xFFFFFFF0 against now 0x00000010 gives -32, so it is earlier despite the wrap. Equal
  // times are not earlier, and the two must lie less than 2^31 ms apart.
  return static_cast<int32_t>(due - now) < 0;
}

std::string AddressText(const sockaddr_in& a)
{
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

ivp_transmitter* ivp_transmitter_create(int socket)
{
  ivp_transmitter* t = new (std::nothrow) ivp_transmitter{socket, ivp_frame_list_create(), ivp_frame_list_create()};
  if (t == nullptr)
    return nullptr;
  if (t->send_queue == nullptr || t->sent_list == nullptr) {
    ivp_frame_list_destroy(t->send_queue);
    ivp_frame_list_destroy(t->sent_list);
    delete t;
    return nullptr;
  }
  // Published last, with release order matching the acquire in ivp_transmitter_get, so whoever
  // sees the pointer also sees both lists in place. A later create replaces it.
  g_transmitter.store(t, std::memory_order_release);
  return t;
}

void ivp_transmitter_destroy(ivp_transmitter* t)
{
  if (t == nullptr)
    return;
  ivp_transmitter* expected = t;
  // Clears the global pointer only if it still names this transmitter, so destroying an older one
  // leaves its successor reachable.
  g_transmitter.compare_exchange_strong(expected, nullptr);
  ivp_frame_list_release(t->send_queue, IVP_RELEASE_TRANSMITTER_QUEUE);
  ivp_frame_list_release(t->sent_list, IVP_RELEASE_TRANSMITTER_QUEUE);
  delete t;
}

ivp_transmitter* ivp_transmitter_get()
{
  return g_transmitter.load(std::memory_order_acquire);
}

// Takes ownership whatever happens: without a transmitter, or if the append fails, the frame is
// destroyed here.
void ivp_transmitter_queue(ivp_frame* frame)
{
  if (frame == nullptr)
    return;
  ivp_transmitter* t = ivp_transmitter_get();
  if (t == nullptr || ivp_frame_list_append(t->send_queue, frame) < 0)
    destroy_ivp_frame(frame, IVP_RELEASE_NOT_SENT);
}

// Bypasses both lists, so the frame gets one attempt, is not retransmitted and is gone on return,
// sent or not.
bool ivp_transmitter_send_now(ivp_frame* frame)
{
  if (frame == nullptr)
    return false;
  ivp_transmitter* t = ivp_transmitter_get();
  const bool sent = t != nullptr && ivp_transmitter_send(t, frame, 0);
  destroy_ivp_frame(frame, IVP_RELEASE_SENT_NOW);
  return sent;
}

// Leaves ownership with the caller on success and failure alike. The destination is looked up by
// call number at each sending, so a retransmission follows a changed remote address and fails once
// the call is gone.
bool ivp_transmitter_send(ivp_transmitter* t, ivp_frame* frame, int offset)
{
  if (t == nullptr || frame == nullptr)
    return false;
  ivp_processor* p = ivp_processor_get(static_cast<int>(frame->callno));
  if (p == nullptr) {
    FCLOG(4, "Transmit Failed, proc = NULL, frame->callno = " << frame->callno);
    return false;
  }
  const int32_t length = frame->length - offset;
  if (offset < 0 || length <= 0 || frame->length > frame->capacity) {
    FCLOG(2,
          "Transmit Failed, frame of " << frame->length << " bytes from offset " << offset
                                       << " not sent, callno = " << frame->callno);
    return false;
  }
  const sockaddr_in to = p->remote_address;
  const ssize_t result = ::sendto(t->socket, frame->data + offset, static_cast<size_t>(length), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  if (result < 0) {
    const int error = errno;
    FCLOG(2,
          "Transmit Failed, res = " << result << " errno = " << error << " remote_address=" << AddressText(to)
                                    << " data_length=" << length);
    return false;
  }
  return true;
}

// Returns -2 for a frame that is too short or not IAX, -1 when nothing matches, otherwise the
// subclass of the sent frame removed, or 0 if that was not an IAX frame.
int ivp_transmitter_match_ack(ivp_frame* received)
{
  if (received == nullptr || received->length < IVP_FULL_HEADER_SIZE)
    return -2;
  const uint8_t type = received->data[12];
  const uint8_t subclass = received->data[13];
  if (type != IVP_TYPE_IAX)
    return -2;
  ivp_transmitter* t = ivp_transmitter_get();
  if (t != nullptr) {
    const uint32_t timestamp = ivp_full_frame_timestamp(received);
    const uint8_t outSeqNo = received->data[10];
    ivp_frame_list* sent = t->sent_list;
    for (ivp_frame *s = sent->head, *next = nullptr; s != nullptr; s = next) {
      next = s->next;
      if (s->callno != received->callno)
        continue;
      const bool sentIax = s->frame_type == IVP_TYPE_IAX;
      // This removal does not count as a match: the walk goes on, so one received frame can retire
      // the NEW and another sent frame too.
      if (sentIax && s->subclass == IVP_IAX_NEW && s->out_seqno != 0) {
        // with sequences starting at 1, any IAX frame of the call retires its NEW
        ivp_frame_list_remove(sent, s);
        destroy_ivp_frame(s, IVP_RELEASE_ACKNOWLEDGED);
        continue;
      }
      // A reply recognised by subclass needs no equal timestamp; the other rules do. A frame sent
      // with timestamp 1200 and in_seqno 3 is retired by an ACK carrying timestamp 1200 and
      // outSeqNo 3.
      int matched = -1;
      if (sentIax && s->subclass < 13 && subclass < 13 && Acknowledges(s->subclass, subclass)) {
        matched = s->subclass;
      } else if (s->timestamp == timestamp) {
        if (sentIax &&
            ((s->subclass == IVP_IAX_LAGRQ && subclass == IVP_IAX_LAGRP) ||
             (s->subclass == IVP_IAX_PING && subclass == IVP_IAX_PONG)))
          matched = s->subclass;
        else if (s->in_seqno == outSeqNo && subclass == IVP_IAX_ACK)
          matched = sentIax ? s->subclass : 0;
      }
      if (matched >= 0) {
        ivp_frame_list_remove(sent, s);
        destroy_ivp_frame(s, IVP_RELEASE_ACKNOWLEDGED);
        return matched;
      }
    }
  }
  FCLOG(32, "IVPBaseFullFrame: No match found, so no sent frame will be deleted ");
  return -1;
}

void ivp_transmitter_run(ivp_transmitter* t)
{
  if (t == nullptr)
    return;
  const uint32_t now = static_cast<uint32_t>(ivp_now_ms());

  // Retransmissions. Frames out of tries are reported after the walk: the
  // report may hang the call up, which queues a HANGUP.
  ivp_frame_list expired{};
  expired.cursor_index = IVP_FRAME_LIST_NO_CURSOR;
  for (ivp_frame *s = t->sent_list->head, *next = nullptr; s != nullptr; s = next) {
    next = s->next;
    if (!Earlier(s->due_time, now))
      continue;
    // With tries 2 a frame is repeated at two due times, leaving 1 and then 0, and expires at the
    // third; with the first sending it went out three times.
    if (--s->tries < 0) {
      ivp_frame_list_remove(t->sent_list, s);
      ivp_frame_list_append(&expired, s);
      continue;
    }
    // An interval of 100 grows to 400, then 1600, unless the cap is reached. The next wait counts
    // from now, not from the missed due time.
    s->retransmit_interval *= 4;
    if (s->retransmit_interval > IVP_MAX_RETRANSMIT_INTERVAL_MS)
      s->retransmit_interval = IVP_MAX_RETRANSMIT_INTERVAL_MS;
    s->due_time = now + static_cast<uint32_t>(s->retransmit_interval);
    // Byte 2 is the high byte of the destination field, whose top bit the call number leaves free.
    s->data[2] |= 0x80;  // retransmission flag
    if (!ivp_transmitter_send(t, s, 0))
      ivp_processor_on_transmit_failure(ivp_processor_get(static_cast<int>(s->callno)), s);
  }
  while (expired.count > 0) {
    // The report must not keep the frame, which is destroyed right after it, also when the call no
    // longer exists. What it queues goes out in the loop below, in this same run.
    ivp_frame* s = ivp_frame_list_take(&expired, 0);
    ivp_processor* p = ivp_processor_get(static_cast<int>(s->callno));
    if (p != nullptr)
      ivp_processor_on_retransmit_timeout(p, s);
    destroy_ivp_frame(s, IVP_RELEASE_TIMED_OUT);
  }

  // New frames, oldest first; a reliable one whose first sending fails is
  // dropped without a retry.
  while (t->send_queue->count > 0) {
    ivp_frame* frame = ivp_frame_list_take(t->send_queue, 0);
    if (ivp_transmitter_send(t, frame, 0) && frame->tries >= 1) {
      frame->due_time = now + static_cast<uint32_t>(frame->retransmit_interval);
      ivp_frame_list_append(t->sent_list, frame);
    } else {
      destroy_ivp_frame(frame, IVP_RELEASE_SENT_ONCE);
    }
  }
}

// Looks at frames not yet sent; those waiting for an acknowledgement do not count.
bool ivp_transmitter_has_queued(uint16_t callno)
{
  ivp_transmitter* t = ivp_transmitter_get();
  if (t == nullptr)
    return false;
  for (ivp_frame* f = t->send_queue->head; f != nullptr; f = f->next)
    if (f->callno == callno)
      return true;
  return false;
}

// Drops the call's frames awaiting acknowledgement, so they are not repeated. Frames still on
// send_queue, such as a HANGUP, stay there.
void ivp_transmitter_forget_call(uint16_t callno)
{
  ivp_transmitter* t = ivp_transmitter_get();
  if (t == nullptr)
    return;
  for (ivp_frame *s = t->sent_list->head, *next = nullptr; s != nullptr; s = next) {
    next = s->next;
    if (s->callno == callno) {
      ivp_frame_list_remove(t->sent_list, s);
      destroy_ivp_frame(s, IVP_RELEASE_FORGOTTEN);
    }
  }
}

uint32_t ivp_transmitter_pending_count()
{
  ivp_transmitter* t = ivp_transmitter_get();
  return t != nullptr ? t->sent_list->count : 0;
}

// --------------------------------------------------------------- the action

IVPTransmitterAction::IVPTransmitterAction(void* owner, FCSock* socket)
    : FCAction("IVPTransmitter", 0, HighPriority, 6, 1),
      m_owner(owner),
      m_transmitter(ivp_transmitter_create(socket != nullptr ? socket->GetHandle() : -1))
{
  Register();
}

IVPTransmitterAction::~IVPTransmitterAction()
{
  ivp_transmitter_destroy(m_transmitter);
}

int IVPTransmitterAction::Run()
{
  ivp_transmitter_run(m_transmitter);
  return 1;
}
