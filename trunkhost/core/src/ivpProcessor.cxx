/*
 * Drives the signalling of one call: builds, encrypts and queues its outgoing frames, and turns
 * received frames into state changes, answers and callbacks. An outgoing call starts in
 * ivp_processor_contact_remote_node, an incoming one with a NEW that reaches an idle processor;
 * from then on ivp_processor_run handles one received frame per call and watches the answer
 * deadline. A received frame is first brought into clear, then matched against unacknowledged
 * frames, counted in the incoming sequence and dispatched by type and subclass. The processor's
 * state field decides what a frame or a local request may do, and endings meet in EnterEndState.
 * Frames have one owner at a time: the encrypting, decrypting and queueing helpers take them over,
 * also on failure.
 */
#include <trunkhost/ivpCallTable.h>
#include <trunkhost/ivpEncryption.h>
#include <trunkhost/ivpProcessor.h>
#include <trunkhost/ivpTransceiver.h>
#include <trunkhost/ivpWire.h>

#include "ivpInternal.h"
#include "ivpLocations.h"

#include <message/frameWire.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>
#include <basekit/fcScheduler.h>

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

// Engine-wide callbacks and capability, set by the IVP manager before calls run.
ivp_callback g_incomingCall{};
// Asked for the keys an incoming call may use, both to decrypt a first encrypted frame and to
// check the key named by a NEW in clear.
ivp_callback g_keyList{};
// Atomic because it may be set and read by different threads; relaxed order is enough, as no other
// data is published through it.
std::atomic<uint16_t> g_capability{0};

// The kCause values travel in the cause code element of a HANGUP. kReasonNetworkTimeout does not:
// it is a value of the local reason argument of ivp_processor_hangup, which maps it to a cause.
constexpr uint8_t kCauseNoMatch = 58;
constexpr uint8_t kCauseNetworkTimeout = 3;
constexpr uint8_t kCauseNormal = 16;
constexpr int kReasonNetworkTimeout = 21;

// Cuts the text to IVP_TEXT_SIZE - 1 characters; a null source gives an empty text.
void CopyText(char (&dst)[IVP_TEXT_SIZE], const char* src)
{
  const size_t n = src != nullptr ? strnlen(src, IVP_TEXT_SIZE - 1) : 0;
  if (n > 0)
    std::memcpy(dst, src, n);
  // Clearing the whole rest ends the text and leaves nothing of a longer name or key that stood
  // there before.
  std::memset(dst + n, 0, IVP_TEXT_SIZE - n);
}

// Calls one of the processor's own callbacks and gives 0 when none is set. The table starts at
// IVP_CALLBACK_CONNECTED, so the engine-wide callbacks must not be asked for here; the index is
// not checked.
int Notify(ivp_processor* p, int which, void* argument)
{
  const ivp_callback& cb = p->callbacks[which - IVP_CALLBACK_CONNECTED];
  return cb.function != nullptr ? cb.function(p, cb.context, argument) : 0;
}

bool HasCallback(const ivp_processor* p, int which)
{
  return p->callbacks[which - IVP_CALLBACK_CONNECTED].function != nullptr;
}

// Keeps why the call ends, in words; the first reason stays.
void NoteEndReason(ivp_processor* p, const std::string& reason)
{
  if (p->end_reason[0] != '\0')
    return;
  // A longer reason is cut so that the terminating zero still fits.
  const size_t n = std::min(reason.size(), size_t(IVP_END_REASON_SIZE - 1));
  std::memcpy(p->end_reason, reason.data(), n);
  p->end_reason[n] = '\0';
}

// Ends the call. The disconnected callback runs once per call: on the first
// of local hang-up, received HANGUP or REJECT, refusal or answer time-out,
// with the reason noted before it runs. A call that ends waits for no answer
// any more: a HANGUP still unacknowledged keeps its retransmissions until
// its last try.
void EnterEndState(ivp_processor* p, int32_t state, bool notify, const std::string& reason)
{
  // Read before the state is overwritten: a call going from HANGING_UP to TERMINATED changes state
  // but keeps its reason and is not reported a second time. As the new state is set before the
  // callback runs, a hang-up made from inside the callback finds the call over and does nothing.
  const bool wasOver = p->state == IVP_STATE_HANGING_UP || p->state == IVP_STATE_TERMINATED;
  p->state = state;
  p->answer_deadline = 0;
  if (wasOver)
    return;
  NoteEndReason(p, reason);
  if (notify)
    Notify(p, IVP_CALLBACK_DISCONNECTED, nullptr);
}

// A cause text from the far end as a log may show it: printable characters
// only, at most one text's length.
std::string PrintableCause(const char* cause)
{
  // Bytes outside 0x20 to 0x7E become '?', so "Busy" followed by a line feed reads "Busy?". A null
  // cause gives an empty text, which FarEndReason leaves out.
  std::string text;
  for (size_t i = 0; cause != nullptr && cause[i] != '\0' && i < size_t(IVP_TEXT_SIZE - 1); ++i) {
    const unsigned char c = static_cast<unsigned char>(cause[i]);
    text += c >= 0x20 && c < 0x7F ? char(c) : '?';
  }
  return text;
}

// "hung up by the far end: Network Timeout (cause 3)", from what the HANGUP
// or REJECT carried.
std::string FarEndReason(uint8_t subclass, const ivp_ies& ies)
{
  std::string reason = subclass == IVP_IAX_REJECT ? "rejected by the far end" : "hung up by the far end";
  const std::string cause = PrintableCause(ies.cause);
  if (!cause.empty())
    reason += ": " + cause;
  if (ies.cause_code != 0)
    reason += " (cause " + std::to_string(ies.cause_code) + ")";
  return reason;
}

void ReportConnected(ivp_processor* p)
{
  // Set before the callback runs, so that ACCEPT and ANSWER, which both test it, report the call
  // once.
  p->connected = 1;
  Notify(p, IVP_CALLBACK_CONNECTED, nullptr);
}

// Used when a HANGUP could not be queued and after a retransmission time-out, where no received
// frame announces the change of state.
void ResumeAction(ivp_processor* p)
{
  if (p->action != nullptr)
    p->action->Resume();
}

// Copies the control fields a frame keeps through encryption or decryption.
void CarryOver(const ivp_frame* from, ivp_frame* to)
{
  // The length is not carried over: the new frame has its own from the cipher. Reading starts
  // again at 0 because the new frame has not been read yet.
  to->callno = from->callno;
  to->data_offset = from->data_offset;
  to->due_time = from->due_time;
  to->tries = from->tries;
  to->retransmit_interval = from->retransmit_interval;
  to->read_offset = 0;
  to->remote_key = from->remote_key;
}

// A NEW names the call's key (IE 44): its clear bytes are wiped before the
// frame goes back to a pool.
void WipeIfNew(ivp_frame* f)
{
  // Works on a frame in clear: the high bit of byte 0 marks a full frame, and bytes 12 and 13 hold
  // type and subclass, which cannot be recognised once encrypted. The header itself is left as it
  // is.
  if (f != nullptr && f->length > IVP_FULL_HEADER_SIZE && (f->data[0] & 0x80) != 0 && f->data[12] == IVP_TYPE_IAX &&
      f->data[13] == IVP_IAX_NEW)
    OPENSSL_cleanse(f->data + IVP_FULL_HEADER_SIZE, static_cast<size_t>(f->length - IVP_FULL_HEADER_SIZE));
}

// Encrypts the caller's frame in place of it when the call is encrypted. On
// failure both frames are released and *frame is none.
bool EncryptForCall(ivp_processor* p, ivp_frame** frame, int prefix, bool media)
{
  // A call in clear keeps its frame untouched. The test is on encryption_on and not on the
  // context, so that a call whose key could not be set fails below.
  if (p->encryption_on == 0)
    return true;
  // The caller's pointer is cleared first, so that on the failing returns it has nothing left to
  // release.
  ivp_frame* src = *frame;
  *frame = nullptr;
  if (p->encryption == nullptr) {  // encryption asked for but without a key: never in clear
    destroy_ivp_frame(src, IVP_RELEASE_NO_CONTEXT);
    return false;
  }
  ivp_frame* dst = new_ivp_frame(IVP_ALLOC_ENCRYPT);
  if (dst == nullptr) {
    destroy_ivp_frame(src, IVP_RELEASE_ENCRYPT_FAILED);
    return false;
  }
  // Media and signalling frames use different cipher calls; prefix is the number of leading bytes
  // that stay in clear, 2 for mini frames and 4 for full ones.
  const int result = media ? ivp_encrypt_frame_media(p->encryption, src, dst, prefix)
                           : ivp_encrypt_frame(p->encryption, src, dst, prefix);
  if (result < 0) {
    WipeIfNew(src);
    destroy_ivp_frame(src, IVP_RELEASE_ENCRYPT_FAILED);
    destroy_ivp_frame(dst, IVP_RELEASE_ENCRYPT_FAILED);
    return false;
  }
  CarryOver(src, dst);
  dst->media_length = dst->length;
  // The header bytes in the data are now encrypted, so their values are kept beside them. The
  // retransmission time-out, for one, tells a HANGUP by frame_type and subclass.
  dst->frame_type = src->frame_type;
  dst->subclass = src->subclass;
  dst->timestamp = src->timestamp;
  dst->out_seqno = src->out_seqno;
  dst->in_seqno = src->in_seqno;
  dst->encrypted = 1;
  // The source still holds the clear text here, so it is wiped before it is released.
  WipeIfNew(src);
  destroy_ivp_frame(src, IVP_RELEASE_ENCRYPT_SOURCE);
  *frame = dst;
  return true;
}

// Decrypts a received frame with the call's context in place of it. On
// failure both frames are released and *frame is none.
bool DecryptForCall(ivp_processor* p, ivp_frame** frame, int prefix)
{
  ivp_frame* src = *frame;
  *frame = nullptr;
  // Without a context nothing can be decrypted; the frame is released rather than passed on as it
  // came.
  if (p->encryption == nullptr) {
    destroy_ivp_frame(src, IVP_RELEASE_NO_CONTEXT);
    return false;
  }
  ivp_frame* dst = new_ivp_frame(IVP_ALLOC_DECRYPT);
  if (dst == nullptr || ivp_decrypt_frame(p->encryption, src, dst, prefix) < 0) {
    destroy_ivp_frame(src, IVP_RELEASE_DECRYPT_FAILED);
    destroy_ivp_frame(dst, IVP_RELEASE_DECRYPT_FAILED);
    return false;
  }
  // Type, subclass and sequence numbers are not copied here, because the receiving side reads them
  // from the decrypted bytes.
  CarryOver(src, dst);
  dst->media_length = dst->length;
  dst->encrypted = 0;
  destroy_ivp_frame(src, IVP_RELEASE_DECRYPT_SOURCE);
  *frame = dst;
  return true;
}

// Encrypts (prefix 4) and queues a full frame for the transmitter.
bool QueueFullFrame(ivp_processor* p, ivp_frame* frame)
{
  // Accepts a null frame as a failure, so that the result of a builder can be passed in unchecked.
  // The frame is taken over in either case; false means that nothing was queued.
  if (frame == nullptr || !EncryptForCall(p, &frame, IVP_FULL_CLEAR_PREFIX, false))
    return false;
  ivp_transmitter_queue(frame);
  return true;
}

// For frames that are complete without information elements, such as RINGING and ANSWER.
bool SendSimple(ivp_processor* p, uint8_t type, uint8_t subclass)
{
  return QueueFullFrame(p, ivp_build_full_frame(p, type, subclass));
}

// ACK, PONG and LAGRP answer a received frame: its timestamp, its incoming
// sequence as ours, no outgoing sequence consumed.
bool SendResponse(ivp_processor* p, const ivp_frame* received, uint8_t subclass)
{
  // Byte 11 of the received frame becomes our outgoing number: a PING with 5 there is answered by
  // a PONG with outgoing number 5 and the PING's timestamp. ProcessFrame has already advanced
  // in_seqno, so the answer also covers the frame it responds to.
  ivp_frame* frame = ivp_full_frame_for(p, ivp_full_frame_source(received), ivp_full_frame_timestamp(received),
                                        received->data[11], IVP_TYPE_IAX, subclass, IVP_ALLOC_RESPONSE);
  if (frame == nullptr)
    return false;
  if (subclass == IVP_IAX_ACK)
    frame->tries = 0;  // an ACK is sent once
  return QueueFullFrame(p, frame);
}

// HANGUP with an optional cause text (IE 22) and a cause code (IE 42).
bool SendHangup(ivp_processor* p, const char* cause, uint8_t code)
{
  ivp_frame* frame = ivp_build_full_frame(p, IVP_TYPE_IAX, IVP_IAX_HANGUP);
  if (frame == nullptr)
    return false;
  // A null cause leaves the text element out; the code is written either way.
  if (cause != nullptr)
    ivp_ie_write_text(frame, IVP_IE_CAUSE, cause);
  ivp_ie_write_u8(frame, IVP_IE_CAUSE_CODE, code);
  return QueueFullFrame(p, frame);
}

// Key texts compared in constant time for a given length (never an empty key).
bool SameKey(const char* a, const char* b)
{
  // A missing key matches nothing. The scan for the length is bounded by the longest element
  // value, and the lengths are compared first because CRYPTO_memcmp needs one common length.
  if (a == nullptr || b == nullptr)
    return false;
  const size_t la = strnlen(a, framewire::kMaxIeValue + 1);
  const size_t lb = strnlen(b, framewire::kMaxIeValue + 1);
  return la == lb && la > 0 && CRYPTO_memcmp(a, b, la) == 0;
}

// Without a key source the list stays empty: a NEW in clear is then refused, and an encrypted
// first frame is dropped.
void CandidateKeys(ivp_processor* p, ivp_key_list* keys)
{
  if (g_keyList.function != nullptr)
    g_keyList.function(p, g_keyList.context, keys);
}

// An encrypted frame on a call without encryption (state 0: the first frame
// of an incoming call): the candidate key that decrypts it to a frame whose
// bytes 4-5 repeat bytes 0-1 becomes the call's key. On failure encryption
// is off again and the frame is released.
bool TryCandidateKeys(ivp_processor* p, ivp_frame** frame)
{
  // The caller's call number travels in clear: the candidate-key source may
  // derive a key from it. A frame no key decrypts leaves the call unnamed.
  const bool unnamed = p->remote_callno == 0;
  if (unnamed)
    p->remote_callno = ivp_full_frame_source(*frame);
  // Owned here: the source adds nodes, and ivp_key_list_free wipes and deletes them after the
  // trial.
  ivp_key_list keys{};
  CandidateKeys(p, &keys);
  bool found = false;
  for (ivp_key_node* node = keys.head; node != nullptr && !found; node = node->next) {
    // Each trial replaces the context of the one before, so when a key fits, its context is
    // already the call's. A key that cannot be set is skipped.
    if (!ivpmedia_enable_encryption(p, node->key))
      continue;
    ivp_frame* dst = new_ivp_frame(IVP_ALLOC_KEY_TRIAL);
    if (dst == nullptr)
      break;
    // The first four bytes travel in clear and bytes 4-5 do not, so the repeated call number shows
    // that the key was right. The length is tested first, since a shorter result has no complete
    // header to compare.
    if (ivp_decrypt_frame(p->encryption, *frame, dst, IVP_FULL_CLEAR_PREFIX) >= IVP_FULL_HEADER_SIZE &&
        ivp_full_frame_source_repeated(dst)) {
      CarryOver(*frame, dst);
      dst->media_length = dst->length;
      dst->encrypted = 0;
      destroy_ivp_frame(*frame, IVP_RELEASE_DECRYPT_SOURCE);
      *frame = dst;
      found = true;
    } else {
      // The received frame itself is kept for the next key; only the failed result goes.
      destroy_ivp_frame(dst, IVP_RELEASE_KEY_TRIAL);
    }
  }
  ivp_key_list_free(&keys);
  if (!found) {
    // Takes back the number set for the key source, so that a later frame can still name the far
    // end.
    if (unnamed)
      p->remote_callno = 0;
    // Needed even if no key could be set, because ivpmedia_enable_encryption turns encryption_on
    // before it can fail. Left on, the next frame would be treated as belonging to an encrypted
    // call.
    ivpmedia_disable_encryption(p);
    destroy_ivp_frame(*frame, IVP_RELEASE_KEY_TRIAL);
    *frame = nullptr;
    FCLOG(16, "ivp_processor_run() no candidate key decrypts the frame, callno = " << p->callno);
  }
  return found;
}

void ProcessNew(ivp_processor* p, ivp_frame* frame)
{
  // Checks key and codec, stores the caller's data, sends ACCEPT and RINGING and then offers the
  // call. With encryption on, the key was already proved by decrypting this very NEW, so the key
  // check is skipped.
  ivp_ies ies;
  ivp_ie_parse(frame, &ies);
  if (p->encryption_on == 0) {
    // A NEW in clear proves its key by naming one of the candidates.
    ivp_key_list keys{};
    CandidateKeys(p, &keys);
    bool match = false;
    // Goes through the whole list even after a match, and calls SameKey before looking at match,
    // so that the time taken does not tell which candidate fitted.
    for (ivp_key_node* node = keys.head; node != nullptr; node = node->next)
      match = SameKey(ies.key, node->key) || match;
    ivp_key_list_free(&keys);
    if (!match) {
      SendHangup(p, nullptr, kCauseNoMatch);
      // No disconnected callback here, unlike for a missing codec below: a caller without a valid
      // key is turned away without the application hearing of it.
      EnterEndState(p, IVP_STATE_TERMINATED, false, "refused: the NEW's key matches no candidate key");
      FCLOG(2,
            "ivp_processor_process_new_cmd() NEW refused, its key matches no candidate key (TERMINATING) callno = "
                << p->callno);
      return;
    }
  }
  // Format and capability are bit masks: format 4 passes a capability of 6 but not one of 3. A NEW
  // without a format gives 0 and is refused too.
  if ((p->capability & ies.format) == 0) {
    SendHangup(p, "No matching codec", kCauseNoMatch);
    FCLOG(4, "ivp_processor_process_new_cmd() NO matching codec !! (TERMINATING) callno = " << p->callno);
    EnterEndState(p, IVP_STATE_TERMINATED, true, "No matching codec");
    return;
  }
  // Stored in the processor because the frame is wiped and released once it has been dispatched.
  p->user_id = ies.user_id;
  CopyText(p->key, ies.key);
  CopyText(p->user_name, ies.user_name);
  CopyText(p->calling_name, ies.calling_name);
  p->format = ies.format;
  p->protection_level = ies.protection_level;
  p->sampling_rate = ies.sampling_rate;
  std::memcpy(p->provisioning, ies.provisioning, sizeof(p->provisioning));

  ivp_frame* accept = ivp_build_full_frame(p, IVP_TYPE_IAX, IVP_IAX_ACCEPT);
  if (accept != nullptr) {
    ivp_ie_write_u32(accept, IVP_IE_FORMAT, p->format);
    ivp_ie_write_sampling_rate(accept, p->sampling_rate);
    ivp_ie_write_provisioning(accept, p->provisioning);
    QueueFullFrame(p, accept);
  }
  SendSimple(p, IVP_TYPE_CONTROL, IVP_CONTROL_RINGING);
  // Set before the callback runs, since ivp_processor_answer accepts a call only while it is
  // OFFERED or RINGING.
  p->state = IVP_STATE_OFFERED;
  const int answer = g_incomingCall.function != nullptr ? g_incomingCall.function(p, g_incomingCall.context, p->action)
                                                        : 1;  // nobody to answer now
  // A callback result of 0 answers at once; another value leaves the call waiting for a later
  // ivp_processor_answer. Should the callback have hung up and still return 0, the state check
  // there stops the answer.
  if (answer == 0)
    ivp_processor_answer(p, 0);
}

// An ACK moves the call on according to its present state. What it acknowledges, given in matched,
// counts only while hanging up.
void OnAck(ivp_processor* p, int matched)
{
  FCLOG(16, "Received IVP_ACK");
  switch (p->state) {
    case 8:
    case 9:
      // Without a connected callback the state stays as it is.
      if (HasCallback(p, IVP_CALLBACK_CONNECTED)) {
        p->state = IVP_STATE_UP;
        p->answer_deadline = 0;
        ReportConnected(p);
      }
      break;
    case IVP_STATE_OFFERED:
    case IVP_STATE_RINGING:
      p->state = IVP_STATE_RINGING;
      break;
    case 4:
    case IVP_STATE_ACCEPTED:
      p->state = IVP_STATE_ACCEPTED;
      break;
    case IVP_STATE_HANGING_UP:
      // An ACK for an earlier frame may still arrive after the hang-up; the call waits for the one
      // that answers its HANGUP.
      if (matched == IVP_IAX_HANGUP) {
        p->state = IVP_STATE_TERMINATED;
        FCLOG(8, "ivp_processor_run() HANGING_UP Acked!! (TERMINATING) callno = " << p->callno);
      }
      break;
    default:
      break;
  }
}

void OnHangupOrReject(ivp_processor* p, ivp_frame* frame, uint8_t subclass)
{
  if (subclass == IVP_IAX_HANGUP)
    FCLOG(8, "Received IVP_HANGUP callno = " << p->callno);
  // Noted before EnterEndState changes the state. That call is told not to notify, because the ACK
  // is to be queued before the callback runs; the callback is then made at the end, under the same
  // once-only condition.
  const bool wasOver = p->state == IVP_STATE_HANGING_UP || p->state == IVP_STATE_TERMINATED;
  ivp_ies ies;
  ivp_ie_parse(frame, &ies);
  EnterEndState(p, IVP_STATE_TERMINATED, false, FarEndReason(subclass, ies));
  // Sent also when the call was already over, so that a far end whose HANGUP is repeated gets its
  // answer.
  SendResponse(p, frame, IVP_IAX_ACK);
  FCLOG(8,
        "Received IVP_HANGUP or REJECT: (TERMINATING) callno = "
            << p->callno << " [" << int(ies.cause_code) << "] - "
            << FCEscapeControls(ies.cause != nullptr ? ies.cause : ""));
  if (!wasOver)
    Notify(p, IVP_CALLBACK_DISCONNECTED, nullptr);
}

void Dispatch(ivp_processor* p, ivp_frame* frame, int matched)
{
  // The frame must be in clear here, as type and subclass are read from its bytes. Frames of other
  // types or subclasses are ignored.
  const uint8_t type = frame->data[12];
  const uint8_t subclass = frame->data[13];
  if (type == IVP_TYPE_IAX) {
    switch (subclass) {
      case IVP_IAX_NEW:
        FCLOG(8, "Received IVP_NEW");
        // A repeated NEW finds the state moved on and does not offer the call a second time.
        if (p->state == IVP_STATE_IDLE) {
          p->state = IVP_STATE_NEW;
          ProcessNew(p, frame);
        }
        break;
      case IVP_IAX_PING:
        FCLOG(16, "Received IVP_PING");
        SendResponse(p, frame, IVP_IAX_PONG);
        break;
      case IVP_IAX_PONG:
      case IVP_IAX_LAGRP:
        if (subclass == IVP_IAX_PONG)
          FCLOG(16, "Received IVP_PONG");
        FCLOG(16, "Received IVP_PONG or LAG_RP");
        SendResponse(p, frame, IVP_IAX_ACK);
        break;
      case IVP_IAX_ACK:
        OnAck(p, matched);
        break;
      case IVP_IAX_HANGUP:
      case IVP_IAX_REJECT:
        OnHangupOrReject(p, frame, subclass);
        break;
      case IVP_IAX_ACCEPT:
        FCLOG(8, "Received IVP_ACCEPT");
        if (HasCallback(p, IVP_CALLBACK_CONNECTED)) {
          SendResponse(p, frame, IVP_IAX_ACK);
          // A resent ACCEPT (our ACK was lost) is acknowledged again; the
          // call moves on from NEW only, and is reported connected once,
          // also when RINGING or ANSWER overtook a lost ACCEPT.
          if (p->state == IVP_STATE_NEW)
            p->state = IVP_STATE_ACCEPTED;
          if (p->connected == 0 && p->state != IVP_STATE_HANGING_UP && p->state != IVP_STATE_TERMINATED)
            ReportConnected(p);
        }
        break;
      case IVP_IAX_LAGRQ:
        FCLOG(16, "Received IVP_LAG_RQ");
        // The response repeats the request's timestamp, as with PING.
        SendResponse(p, frame, IVP_IAX_LAGRP);
        break;
      default:
        break;
    }
  } else if (type == IVP_TYPE_CONTROL) {
    // Resent RINGING and ANSWER frames (our ACK was lost) are acknowledged
    // again but never move a call back, nor one that is over forward.
    const bool waiting = p->state == IVP_STATE_NEW || p->state == IVP_STATE_ACCEPTED || p->state == IVP_STATE_RINGING;
    if (subclass == IVP_CONTROL_RINGING) {
      FCLOG(8, "Received IVP_RINGING");
      SendResponse(p, frame, IVP_IAX_ACK);
      if (waiting)
        p->state = IVP_STATE_RINGING;
    } else if (subclass == IVP_CONTROL_ANSWER) {
      FCLOG(8, "Received IVP_ANSWER");
      SendResponse(p, frame, IVP_IAX_ACK);
      if (waiting) {
        p->state = IVP_STATE_UP;
        p->answer_deadline = 0;
        // an answered call was accepted, also when its ACCEPT is still lost
        if (p->connected == 0 && HasCallback(p, IVP_CALLBACK_CONNECTED))
          ReportConnected(p);
      }
    }
  } else if (type == IVP_TYPE_TEXT) {
    FCLOG(16, "Received IVP_DATA_TYPE");
    // The frame is only lent to the callback: ProcessFrame releases it afterwards. A media frame,
    // in contrast, is handed over for good.
    if (subclass == IVP_TEXT_DATA)
      Notify(p, IVP_CALLBACK_DATA, frame);
  }
}

// One received full frame, released at the end whatever happens to it.
void ProcessFrame(ivp_processor* p, ivp_frame* frame)
{
  // Each branch either leaves a frame in clear for the steps below or releases it and returns.
  if (p->encryption_on != 0) {
    // An encrypted call decrypts every frame, whatever it looks like: a
    // frame in clear must never act on the call.
    if (!DecryptForCall(p, &frame, IVP_FULL_CLEAR_PREFIX) || !ivp_full_frame_source_repeated(frame)) {
      destroy_ivp_frame(frame, IVP_RELEASE_DECRYPT_FAILED);
      FCLOG(16, "ivp_processor_run() DECRYPTION FAILED !!");
      return;
    }
  } else if (frame->encrypted != 0) {
    if (p->state != IVP_STATE_IDLE) {
      // a call that started in clear stays in clear
      FCLOG(16, "ivp_processor_run() encrypted frame on a call in clear dropped, callno = " << p->callno);
      destroy_ivp_frame(frame, IVP_RELEASE_DROPPED);
      return;
    }
    if (!TryCandidateKeys(p, &frame))
      return;
  }
  // Done after decryption, as it needs the header's sequence numbers, and before dispatch, which
  // needs to know which of our frames was acknowledged.
  const int matched = ivp_transmitter_match_ack(frame);
  const bool isAck = frame->data[12] == IVP_TYPE_IAX && frame->data[13] == IVP_IAX_ACK;
  // ACKs use up no sequence number. Of the others only the expected one counts: with in_seqno at
  // 3, a frame numbered 3 makes it 4, and a repeat of that frame leaves it at 4. The repeat is
  // still dispatched, so that it is acknowledged again.
  if (!isAck && frame->data[10] == p->in_seqno)
    ++p->in_seqno;
  // The first frame that gets this far names the far end's call number; later frames do not change
  // it.
  if (p->remote_callno == 0)
    p->remote_callno = ivp_full_frame_source(frame);
  Dispatch(p, frame, matched);
  // Must follow the dispatch, which still reads the key from the frame.
  WipeIfNew(frame);
  destroy_ivp_frame(frame, IVP_RELEASE_PROCESSED);
}

// Gives an IPv4 address. A numeric host needs no lookup; for a name the first address found is
// taken, and the lookup may block the calling thread.
bool Resolve(const char* host, in_addr* address)
{
  if (host == nullptr || *host == '\0')
    return false;
  if (inet_pton(AF_INET, host, address) == 1)
    return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
    return false;
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

}  // namespace

// ------------------------------------------------------------------ helpers

uint64_t ivp_now_ms()
{
  return FCClock::NowMicroseconds() / 1000u;
}

uint64_t ivp_remote_key(const sockaddr_in& address, uint16_t callno)
{
  // Packs address, port and call number in host byte order into bits 63-32, 31-16 and 15-0:
  // address 0x7F000001, port 0x1234 and call number 5 give 0x7F00000112340005.
  return (uint64_t(ntohl(address.sin_addr.s_addr)) << 32) | (uint64_t(ntohs(address.sin_port)) << 16) | callno;
}

// Adds at the head, so keys are tried in the reverse order of their pushing. The node holds its
// own copy of the key, cut to the size of a text.
bool ivp_key_list_push(ivp_key_list* list, const char* key)
{
  if (list == nullptr)
    return false;
  ivp_key_node* node = new (std::nothrow) ivp_key_node{};
  if (node == nullptr)
    return false;
  CopyText(node->key, key);
  node->next = list->head;
  list->head = node;
  ++list->count;
  return true;
}

void ivp_key_list_free(ivp_key_list* list)
{
  if (list == nullptr)
    return;
  for (ivp_key_node* node = list->head; node != nullptr;) {
    // Read before the node is deleted. The key is wiped first, so that it does not linger in freed
    // memory.
    ivp_key_node* next = node->next;
    OPENSSL_cleanse(node->key, sizeof(node->key));
    delete node;
    node = next;
  }
  // The list itself belongs to the caller and can be filled again.
  list->head = nullptr;
  list->count = 0;
}

// The incoming-call and key-list callbacks are engine-wide and ignore the processor, which may be
// null for them. The others are stored per processor, and the range check keeps the index inside
// its table. An empty callback removes the one set before.
bool ivp_processor_set_callback(ivp_processor* processor, int which, ivp_callback callback)
{
  if (which == IVP_CALLBACK_INCOMING_CALL) {
    g_incomingCall = callback;
    return true;
  }
  if (which == IVP_CALLBACK_KEY_LIST) {
    g_keyList = callback;
    return true;
  }
  if (processor == nullptr || which < IVP_CALLBACK_CONNECTED || which > IVP_CALLBACK_SECOND_NOTIFICATION)
    return false;
  processor->callbacks[which - IVP_CALLBACK_CONNECTED] = callback;
  return true;
}

// The release store pairs with the acquire load in ivp_processor_is_releasable: a thread that sees
// the flag set also sees what was written before it.
void ivp_processor_set_releasable(ivp_processor* processor, bool releasable)
{
  if (processor != nullptr)
    processor->releasable.store(releasable ? 1 : 0, std::memory_order_release);
}

bool ivp_processor_is_releasable(const ivp_processor* processor)
{
  return processor != nullptr && processor->releasable.load(std::memory_order_acquire) != 0;
}

void ivp_processor_set_capability(uint16_t mask)
{
  // Changes the engine-wide value only; calls test the capability stored in their own processor.
  g_capability.store(mask, std::memory_order_relaxed);
}

uint16_t ivp_processor_get_capability()
{
  return g_capability.load(std::memory_order_relaxed);
}

// The pointer is kept for the incoming-call callback and for Resume, so the action must stay valid
// until it is replaced or cleared with null.
void ivp_processor_set_action(ivp_processor* processor, IVPProcessorAction* action)
{
  if (processor != nullptr)
    processor->action = action;
}

// The getters from here on accept a null processor and then give 0, an empty text or no address.
uint16_t ivp_processor_get_callno(const ivp_processor* p)
{
  return p != nullptr ? p->callno : 0;
}
uint16_t ivp_processor_get_remote_callno(const ivp_processor* p)
{
  return p != nullptr ? p->remote_callno : 0;
}
uint32_t ivp_processor_get_user_id(const ivp_processor* p)
{
  return p != nullptr ? p->user_id : 0;
}
// The text lies inside the processor and is valid no longer than it; the same holds for the end
// reason and the remote address below.
const char* ivp_processor_get_user_name(const ivp_processor* p)
{
  return p != nullptr ? p->user_name : "";
}
const char* ivp_processor_get_end_reason(const ivp_processor* p)
{
  return p != nullptr ? p->end_reason : "";
}
const sockaddr_in* ivp_processor_get_remote_address(const ivp_processor* p)
{
  return p != nullptr ? &p->remote_address : nullptr;
}
uint32_t ivp_processor_get_remote_ip(const ivp_processor* p)
{
  return p != nullptr ? ntohl(p->remote_address.sin_addr.s_addr) : 0;
}
uint16_t ivp_processor_get_remote_port(const ivp_processor* p)
{
  return p != nullptr ? ntohs(p->remote_address.sin_port) : 0;
}
uint8_t ivp_processor_get_protection_level(const ivp_processor* p)
{
  return p != nullptr ? p->protection_level : 0;
}
uint16_t ivp_processor_get_format(const ivp_processor* p)
{
  return p != nullptr ? static_cast<uint16_t>(p->format) : 0;
}
uint16_t ivp_processor_get_sampling_rate(const ivp_processor* p)
{
  return p != nullptr ? p->sampling_rate : 0;
}
uint16_t ivp_processor_get_provisioning3(const ivp_processor* p)
{
  return p != nullptr ? p->provisioning[2] : 0;
}
uint64_t ivp_processor_get_remote_key(const ivp_processor* p)
{
  return p != nullptr ? p->remote_key : 0;
}
int32_t ivp_processor_get_state(const ivp_processor* p)
{
  // No processor reads as a call that is over.
  return p != nullptr ? p->state : IVP_STATE_TERMINATED;
}

// -------------------------------------------------------------------- calls

bool ivp_processor_contact_remote_node(ivp_processor* p, const ivp_call_parameters* params)
{
  // The state and the answer deadline are set only after the NEW has been built and encrypted, so
  // a failing return leaves both unchanged, though address, names and key may already be stored.
  if (p == nullptr || params == nullptr)
    return false;
  in_addr address{};
  if (!Resolve(params->remote_host, &address)) {
    FCLOG(2, "Host name not found");
    return false;
  }
  p->remote_address = sockaddr_in{};
  p->remote_address.sin_family = AF_INET;
  p->remote_address.sin_port = htons(params->port);
  p->remote_address.sin_addr = address;
  p->user_id = params->user_id;
  CopyText(p->user_name, params->user_name);
  CopyText(p->key, params->key);
  p->protection_level = params->protection_level;
  CopyText(p->calling_name, params->calling_name);
  p->format = params->format;
  p->sampling_rate = params->sampling_rate;
  std::memcpy(p->provisioning, params->provisioning, sizeof(p->provisioning));
  // The NEW itself travels encrypted; a key that cannot be used fails the
  // call now instead of leaving it to time out.
  if (params->encryption != 0 && !ivpmedia_enable_encryption(p, p->key))
    return false;

  ivp_frame* frame = ivp_build_full_frame(p, IVP_TYPE_IAX, IVP_IAX_NEW);
  if (frame == nullptr)
    return false;
  // Replaces the default interval of a reliable frame; set before encryption, which carries it
  // over to the encrypted frame.
  frame->retransmit_interval = IVP_NEW_RETRANSMIT_INTERVAL_MS;
  ivp_ie_write_u16(frame, IVP_IE_VERSION, 2);
  ivp_ie_write_u32(frame, IVP_IE_FORMAT, p->format);
  ivp_ie_write_u32(frame, IVP_IE_CAPABILITY, p->capability);
  ivp_ie_write_u32(frame, IVP_IE_USER_ID, p->user_id);
  ivp_ie_write_text(frame, IVP_IE_USER_NAME, p->user_name);
  ivp_ie_write_text(frame, IVP_IE_KEY, p->key);
  ivp_ie_write_text(frame, IVP_IE_CALLING_NAME, p->calling_name);
  ivp_ie_write_u8(frame, IVP_IE_PROTECTION_LEVEL, p->protection_level);
  ivp_ie_write_sampling_rate(frame, p->sampling_rate);
  ivp_ie_write_provisioning(frame, p->provisioning);
  // Encrypted here and not through QueueFullFrame, so that the state can be set between encryption
  // and queueing.
  if (!EncryptForCall(p, &frame, IVP_FULL_CLEAR_PREFIX, false))
    return false;
  // Set before the frame is queued, so that a quick reply finds the call in NEW.
  p->state = IVP_STATE_NEW;
  // The frame is logged before it is queued, as it then belongs to the transmitter.
  FCLOG(8, "ivp_processor_contact_remote_node: frame->callno = " << frame->callno);
  ivp_transmitter_queue(frame);
  // Watched by ivp_processor_run; cleared when the call is answered or ends.
  p->answer_deadline = ivp_now_ms() + IVP_ANSWER_TIMEOUT_MS;
  return true;
}

void ivp_processor_answer(ivp_processor* p, int defer)
{
  // A deferred answer does nothing now: the call stays open for a later call with defer 0.
  if (p == nullptr || defer != 0)
    return;
  if (p->state != IVP_STATE_OFFERED && p->state != IVP_STATE_RINGING) {
    FCLOG(4,
          "ivp_processor_answer() no incoming call waits for an answer, state = " << p->state
                                                                                  << " callno = " << p->callno);
    return;
  }
  SendSimple(p, IVP_TYPE_CONTROL, IVP_CONTROL_ANSWER);
  // Leaves the states accepted above, so a second answer is refused.
  p->state = IVP_STATE_ANSWERING;
}

// Gives true when a HANGUP was queued. False can mean that the call was already over or that the
// HANGUP could not be sent; in the latter case the call is ended here at once.
bool ivp_processor_hangup(ivp_processor* p, const char* cause, int reason)
{
  if (p == nullptr)
    return false;
  if (p->state == IVP_STATE_HANGING_UP || p->state == IVP_STATE_TERMINATED) {
    FCLOG(8, "ivp_processor_hangup() call already over, callno = " << p->callno);
    return false;
  }
  // A reason of 21 sends cause 3; other reasons, such as 0, send cause 16.
  const bool sent = SendHangup(p, cause, reason == kReasonNetworkTimeout ? kCauseNetworkTimeout : kCauseNormal);
  // Without a HANGUP on its way no acknowledgement will end the call.
  EnterEndState(p, sent ? IVP_STATE_HANGING_UP : IVP_STATE_TERMINATED, true,
                cause != nullptr && cause[0] != '\0' ? std::string(cause) : std::string("hung up"));
  if (!sent)
    ResumeAction(p);
  return sent;
}

// Gives the length when queued, -1 for bad arguments, -10 for data longer than
// IVP_MAX_DATA_PAYLOAD, and -100 when the frame could not be built or encrypted. A length of 0 is
// valid, also with null data.
int ivp_processor_send_data(ivp_processor* p, const uint8_t* data, int32_t length)
{
  if (p == nullptr || (data == nullptr && length > 0) || length < 0)
    return -1;
  if (length > IVP_MAX_DATA_PAYLOAD)
    return -10;
  ivp_frame* frame = ivp_build_full_frame(p, IVP_TYPE_TEXT, IVP_TEXT_DATA);
  if (frame == nullptr)
    return -100;
  frame->tries = 0;  // sent once: the data link recovers losses
  if (length > 0)
    std::memcpy(frame->data + frame->length, data, static_cast<size_t>(length));
  frame->length += length;
  return QueueFullFrame(p, frame) ? length : -100;
}

// Takes the frame over in all cases. It is sent at once instead of being queued, and with no tries
// left it is not repeated.
bool ivp_processor_send_mini_frame(ivp_processor* p, ivp_frame* frame)
{
  if (frame == nullptr)
    return false;
  if (p == nullptr) {
    destroy_ivp_frame(frame, IVP_RELEASE_NOT_SENT);
    return false;
  }
  frame->callno = p->callno;
  frame->tries = 0;
  if (!EncryptForCall(p, &frame, IVP_MINI_CLEAR_PREFIX, true))
    return false;
  return ivp_transmitter_send_now(frame);
}

bool ivpmedia_enable_encryption(ivp_processor* p, const char* key)
{
  if (p == nullptr)
    return false;
  // Set before anything can fail: after a failure the call has no context, and EncryptForCall
  // drops its frames instead of sending them in clear. ivpmedia_disable_encryption takes this
  // back.
  p->encryption_on = 1;
  ivp_encryption_free(p->encryption);
  p->encryption = nullptr;
  if (key == nullptr) {
    FCLOG(2, "ivpmedia_enable_encryption - key is NULL !!");
    return false;
  }
  ivp_encryption_context* context = ivp_encryption_create();
  if (context == nullptr) {
    FCLOG(2, "ivpmedia_enable_encryption - encryption creation FAILED!");
    return false;
  }
  // The context is given to the processor only once its key is set, so a stored context is ready
  // for use.
  if (ivp_encryption_set_key(context, key) != 0) {
    ivp_encryption_free(context);
    FCLOG(4, "ivpmedia_enable_encryption - set key FAILED!");
    return false;
  }
  p->encryption = context;
  return true;
}

// From here on the call's frames are sent as they are, and encrypted ones are accepted only while
// the call is idle.
void ivpmedia_disable_encryption(ivp_processor* p)
{
  if (p == nullptr)
    return;
  p->encryption_on = 0;
  ivp_encryption_free(p->encryption);
  p->encryption = nullptr;
}

// Handles at most one received frame. A positive result is the number of frames still waiting, 0
// means nothing to do for now, and -1 that the action can end.
int ivp_processor_run(ivp_processor* p)
{
  if (p == nullptr)
    return -1;
  FCLOG(32, "ivp_processor_run");
  ivp_frame* frame = ivp_frame_list_take(p->received, 0);
  if (frame != nullptr) {
    FCLOG(32, "ivp_processor_run: Frame received");
    ProcessFrame(p, frame);
  }
  // Checked after the received frame, so an ANSWER that was already waiting clears the deadline
  // before it can expire.
  if (p->answer_deadline != 0 && ivp_now_ms() > p->answer_deadline) {
    p->answer_deadline = 0;
    FCLOG(8, "NO ANSWER Timeout (TERMINATING) callno = " << p->callno);
    EnterEndState(p, IVP_STATE_TERMINATED, true, "no answer");
  }
  // Tested before the state, so that frames still waiting on a call that is over are handled too,
  // such as a HANGUP that needs its ACK.
  if (p->received->count > 0)
    return static_cast<int>(p->received->count);
  // IDLE counts as finished as well: a first frame that was dropped or was no NEW has started no
  // call.
  if (p->state == IVP_STATE_TERMINATED || p->state == IVP_STATE_IDLE) {
    FCLOG(8, "IvpProcessor.Run: Time to Destroy Action : " << p->state << " callno = " << p->callno);
    return -1;
  }
  return 0;
}

void ivp_processor_on_retransmit_timeout(ivp_processor* p, ivp_frame* frame)
{
  if (p == nullptr || frame == nullptr)
    return;
  // Read from the control fields, as the frame's bytes may be encrypted. An unanswered HANGUP just
  // ends the call, whose disconnected callback already ran when it was hung up.
  if (frame->frame_type == IVP_TYPE_IAX && frame->subclass == IVP_IAX_HANGUP) {
    EnterEndState(p, IVP_STATE_TERMINATED, false, "hung up");
    FCLOG(16, "Retransmission Timeout (TERMINATING) callno = " << p->callno);
    ResumeAction(p);
    return;
  }
  FCLOG(4,
        "ivp_processor_on_retransmit_timeout() Network Timeout, hanging up!! frameType="
            << int(frame->frame_type) << ", subclass=" << int(frame->subclass));
  // Noted before hanging up, because the first reason stays and ivp_processor_hangup would note
  // the shorter text it sends to the far end.
  if (p->state != IVP_STATE_HANGING_UP && p->state != IVP_STATE_TERMINATED)
    NoteEndReason(p, "Network Timeout: the far end acknowledged nothing");
  // Its HANGUP is a reliable frame too; if that also stays unanswered, this function is entered
  // again and ends the call.
  ivp_processor_hangup(p, "Network Timeout", 0);
  ResumeAction(p);
}

void ivp_processor_deliver_media(ivp_processor* p, ivp_frame* frame)
{
  if (frame == nullptr)
    return;
  // The callback is the frame's next owner; without one the frame must be released here.
  if (p == nullptr || !HasCallback(p, IVP_CALLBACK_MEDIA)) {
    destroy_ivp_frame(frame, IVP_RELEASE_NO_CALL);
    return;
  }
  // On failure DecryptForCall has already released the frame.
  if (p->encryption_on != 0 && !DecryptForCall(p, &frame, IVP_MINI_CLEAR_PREFIX))
    return;
  Notify(p, IVP_CALLBACK_MEDIA, frame);  // the callee takes the frame over
}

// Leaves state and frame alone: if nothing gets through, the call ends by its retransmission or
// answer time-out.
void ivp_processor_on_transmit_failure(ivp_processor* p, ivp_frame* /*frame*/)
{
  if (p != nullptr)
    FCLOG(4, "ivp_processor_on_transmit_failure() Send Failed");
}
