// The IVP processor: the per-call half of the trunk host's IVP engine. One
// ivp_processor per call, found by its local call number or by its peer's
// remote key, run by one IVPProcessorAction on the IVP thread (the basekit
// scheduler). It places outgoing calls (NEW), answers incoming ones (ACCEPT,
// RINGING, ANSWER), acknowledges and times out control frames with the
// transmitter, keeps timestamps and sequence numbers, switches on frame
// encryption, and reports to its owner through callbacks.
//
// Threads: everything here runs on the IVP thread, except what the media
// path calls from its own threads: ivp_processor_send_mini_frame, and
// ivp_processor_set_releasable with 1 (a media path marks a processor not
// releasable on the IVP thread, when it attaches, and releasable again from
// any thread when it lets go). The call's key is set before the media path
// sees the call and stays until the processor is destroyed, which happens
// only while it is releasable.
#pragma once

#include <trunkhost/ivpFrame.h>

#include <message/frameWire.h>

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

class IVPProcessorAction;
struct ivp_encryption_context;
struct ivp_processor;

/// A callback: (processor, context, argument) -> int.
typedef int (*ivp_callback_fn)(ivp_processor* processor, void* context, void* argument);
struct ivp_callback {
  ivp_callback_fn function;
  void* context;
};

/// Which callback ivp_processor_set_callback sets. The first two are
/// engine-wide: incoming call (argument: the IVPProcessorAction; 0 answers
/// at once) and key list (argument: the ivp_key_list to fill with candidate
/// keys). The others belong to one processor: connected (argument 0),
/// disconnected (0), data received (the text frame, released after the
/// call), media received (a decrypted mini frame the callee takes over),
/// first and second notification (pointer to an integer).
enum ivp_callback_kind {
  IVP_CALLBACK_INCOMING_CALL = 0,
  IVP_CALLBACK_KEY_LIST = 1,
  IVP_CALLBACK_CONNECTED = 2,
  IVP_CALLBACK_DISCONNECTED = 3,
  IVP_CALLBACK_DATA = 4,
  IVP_CALLBACK_MEDIA = 5,
  IVP_CALLBACK_FIRST_NOTIFICATION = 6,
  IVP_CALLBACK_SECOND_NOTIFICATION = 7,
};

enum ivp_state {
  IVP_STATE_IDLE = 0,
  IVP_STATE_HANGING_UP = 1,
  IVP_STATE_TERMINATED = 2,
  IVP_STATE_NEW = 3,
  IVP_STATE_ACCEPTED = 5,
  IVP_STATE_OFFERED = 6,
  IVP_STATE_RINGING = 7,
  IVP_STATE_ANSWERING = 8,
  IVP_STATE_UP = 10,
};

/// Texts of a processor: up to 79 characters and a terminator.
constexpr int IVP_TEXT_SIZE = 80;
/// Why a call ended: a text of the far end's cause and the words around it.
constexpr int IVP_END_REASON_SIZE = 160;

// Timing (milliseconds) and sizes of the engine.
constexpr int32_t IVP_RETRANSMIT_INTERVAL_MS = 1000;
constexpr int32_t IVP_NEW_RETRANSMIT_INTERVAL_MS = 200;
constexpr int32_t IVP_MAX_RETRANSMIT_INTERVAL_MS = 2000;
constexpr int32_t IVP_TRIES = 20;
constexpr uint64_t IVP_ANSWER_TIMEOUT_MS = 60000;
constexpr uint32_t IVP_IDLE_TIMEOUT_MS = 30000;
constexpr uint32_t IVP_RELEASE_CHECK_MS = 250;
/// Largest payload of one text frame: the panel-data limit both programs
/// share (encrypted, it still fits 1500 bytes).
constexpr int32_t IVP_MAX_DATA_PAYLOAD = int32_t(framewire::kMaxDataPayload);

struct ivp_processor {
  ivp_callback callbacks[6];  ///< connected .. second notification
  int32_t state;
  ivp_frame_list* received;  ///< full frames routed to the call, not yet processed
  std::atomic<uint8_t> releasable;  ///< 0 while the media path uses the processor
  uint16_t callno;  ///< local call number, 1-9999
  uint64_t remote_key;  ///< peer address, port and call number; 0 until known
  sockaddr_in remote_address;
  uint16_t remote_callno;
  uint8_t out_seqno;
  uint8_t in_seqno;
  uint32_t last_timestamp;
  uint64_t answer_deadline;  ///< milliseconds; 0 = none
  uint32_t timestamp_base;  ///< milliseconds at creation
  uint32_t user_id;
  char user_name[IVP_TEXT_SIZE];
  uint8_t encryption_on;
  char key[IVP_TEXT_SIZE];  ///< the call's key text (secret)
  ivp_encryption_context* encryption;
  uint8_t protection_level;
  char calling_name[IVP_TEXT_SIZE];
  uint32_t capability;
  uint32_t format;
  uint16_t sampling_rate;
  uint16_t provisioning[3];
  IVPProcessorAction* action;
  uint8_t connected;  ///< 1 once the connected callback ran (it runs once)
  /// Why the call ended, set before the disconnected callback runs: the
  /// cause of a local hang-up, what the far end's HANGUP or REJECT said, "no
  /// answer" ...; empty while the call runs.
  char end_reason[IVP_END_REASON_SIZE];
};

/// Candidate keys for incoming calls.
struct ivp_key_node {
  char key[IVP_TEXT_SIZE];
  ivp_key_node* next;
};
struct ivp_key_list {
  int32_t count;
  ivp_key_node* head;
};
/// Pushes a copy of a key (cut to 79 characters) at the front; false
/// without memory.
bool ivp_key_list_push(ivp_key_list* list, const char* key);
/// Frees every node, wiping the keys; the list is left empty.
void ivp_key_list_free(ivp_key_list* list);

struct ivp_call_parameters {
  uint32_t user_id;
  const char* user_name;
  const char* remote_host;  ///< dotted address or host name
  uint16_t port;
  uint8_t encryption;
  const char* key;
  uint8_t protection_level;
  const char* calling_name;
  uint32_t format;
  uint16_t sampling_rate;
  uint16_t provisioning[3];
};

/// Milliseconds of the engine's clock (basekit's FCClock).
uint64_t ivp_now_ms();
/// The key of a peer: IPv4 address (host order) in bits 32-63, UDP port
/// (host order) in bits 16-31, call number in bits 0-15.
uint64_t ivp_remote_key(const sockaddr_in& address, uint16_t callno);

/// which 0 and 1 set the engine-wide callbacks (processor ignored), 2-7 the
/// processor's; false for other values or a missing processor.
bool ivp_processor_set_callback(ivp_processor* processor, int which, ivp_callback callback);
void ivp_processor_set_releasable(ivp_processor* processor, bool releasable);
bool ivp_processor_is_releasable(const ivp_processor* processor);
/// The engine-wide codec mask copied into every new processor.
void ivp_processor_set_capability(uint16_t mask);
uint16_t ivp_processor_get_capability();
void ivp_processor_set_action(ivp_processor* processor, IVPProcessorAction* action);

// Accessors of the connection layer.
uint16_t ivp_processor_get_callno(const ivp_processor* processor);
uint16_t ivp_processor_get_remote_callno(const ivp_processor* processor);
uint32_t ivp_processor_get_user_id(const ivp_processor* processor);
const char* ivp_processor_get_user_name(const ivp_processor* processor);
const sockaddr_in* ivp_processor_get_remote_address(const ivp_processor* processor);
uint32_t ivp_processor_get_remote_ip(const ivp_processor* processor);  ///< host order
uint16_t ivp_processor_get_remote_port(const ivp_processor* processor);  ///< host order
uint8_t ivp_processor_get_protection_level(const ivp_processor* processor);
uint16_t ivp_processor_get_format(const ivp_processor* processor);  ///< low 16 bits
uint16_t ivp_processor_get_sampling_rate(const ivp_processor* processor);
uint16_t ivp_processor_get_provisioning3(const ivp_processor* processor);
uint64_t ivp_processor_get_remote_key(const ivp_processor* processor);
int32_t ivp_processor_get_state(const ivp_processor* processor);
/// Why the call ended (see ivp_processor::end_reason); "" while it runs.
const char* ivp_processor_get_end_reason(const ivp_processor* processor);

/// Places an outgoing call: resolves the host, stores the parameters,
/// switches encryption on when asked, queues an encrypted NEW and sets the
/// answer deadline. False, queuing nothing, when the host is unknown or
/// encryption is asked for and cannot be switched on (a bad key).
bool ivp_processor_contact_remote_node(ivp_processor* processor, const ivp_call_parameters* parameters);
/// With defer 0 sends ANSWER and enters state 8 (only in states 6 and 7,
/// where an incoming call waits to be answered).
void ivp_processor_answer(ivp_processor* processor, int defer);
/// Sends HANGUP with cause text and code (3 for reason 21, else 16), enters
/// state 1 and calls the disconnected callback, the cause text being the
/// call's end reason. False, doing nothing, when the call is already hanging
/// up or over.
bool ivp_processor_hangup(ivp_processor* processor, const char* cause, int reason);
/// Sends one text frame (type 7, subclass 1) carrying the data, once,
/// encrypted when the call is: the length, or -1 (missing argument), -10
/// (more than IVP_MAX_DATA_PAYLOAD bytes, nothing sent), -100 (the frame
/// was lost to encryption or there was no frame).
int ivp_processor_send_data(ivp_processor* processor, const uint8_t* data, int32_t length);
/// Media path, any thread: stamps the frame with the call number, marks it
/// for a single sending, encrypts it (prefix 2) when the call is encrypted
/// and sends it at once. Takes the frame over; false when it was dropped.
bool ivp_processor_send_mini_frame(ivp_processor* processor, ivp_frame* frame);
/// Switches encryption on with a key text; false (encryption stays on,
/// without context, so every frame of the call is dropped both ways) when
/// the key is missing or not exactly 32 hexadecimal digits.
bool ivpmedia_enable_encryption(ivp_processor* processor, const char* key);
/// Switches encryption off and frees the context.
void ivpmedia_disable_encryption(ivp_processor* processor);

/// Processes at most one queued frame and the answer deadline: the frames
/// still queued, 0 for a live call with nothing queued, -1 when the call is
/// over (states 0 and 2 with an empty queue).
int ivp_processor_run(ivp_processor* processor);
/// From the transmitter: a reliable frame used up its tries, or a sending failed.
void ivp_processor_on_retransmit_timeout(ivp_processor* processor, ivp_frame* frame);
void ivp_processor_on_transmit_failure(ivp_processor* processor, ivp_frame* frame);
