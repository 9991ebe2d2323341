// The IVP wire format: full frames (14-byte header, big-endian, shared with
// the panel), information elements and the 17-byte mini-frame header.
//
// Full frame: bytes 0-1 F bit + source call number, 2-3 R bit + destination
// call number, 4-5 a copy of 0-1, 6-9 timestamp, 10 outgoing and 11 incoming
// sequence, 12 type, 13 subclass. Mini frame: 0-1 call number (F bit clear),
// 2 counter, 3-4 redundancy count (high nibble of 3) and 12-bit length of
// what follows byte 4, 5-6 media sequence, 7-14 the sender's IVP address,
// 15-16 talker level. Information elements are id, length, value; IEs 41
// (sampling rate) and 29 (three provisioning values) travel low byte first.
#pragma once

#include <trunkhost/ivpFrame.h>

#include <message/ivpPayloadHeader.h>

#include <cstdint>

struct ivp_processor;

enum : uint8_t { IVP_TYPE_CONTROL = 4, IVP_TYPE_IAX = 6, IVP_TYPE_TEXT = 7 };

enum : uint8_t {
  IVP_IAX_NEW = 1,
  IVP_IAX_PING = 2,
  IVP_IAX_PONG = 3,
  IVP_IAX_ACK = 4,
  IVP_IAX_HANGUP = 5,
  IVP_IAX_REJECT = 6,
  IVP_IAX_ACCEPT = 7,
  IVP_IAX_AUTHREQ = 8,
  IVP_IAX_AUTHREP = 9,
  IVP_IAX_LAGRQ = 11,
  IVP_IAX_LAGRP = 12,
};

enum : uint8_t { IVP_CONTROL_RINGING = 3, IVP_CONTROL_ANSWER = 4 };
enum : uint8_t { IVP_TEXT_DATA = 1 };

enum : uint8_t {
  IVP_IE_CALLED_NUMBER = 1,
  IVP_IE_CALLING_NUMBER = 2,
  IVP_IE_CALLING_NAME = 4,
  IVP_IE_CALLED_CONTEXT = 5,
  IVP_IE_USER_NAME = 6,
  IVP_IE_CAPABILITY = 8,
  IVP_IE_FORMAT = 9,
  IVP_IE_VERSION = 11,
  IVP_IE_DNID = 13,
  IVP_IE_CAUSE = 22,
  IVP_IE_PROVISIONING = 29,
  IVP_IE_SAMPLING_RATE = 41,
  IVP_IE_CAUSE_CODE = 42,
  IVP_IE_KEY = 44,
  IVP_IE_PROTECTION_LEVEL = 52,
  IVP_IE_USER_ID = 53,
};

/// Values of a parsed IE list. Texts point into the frame, terminated in
/// place by the parser; none when absent. Numbers are 0 when absent.
struct ivp_ies {
  const char* called_number;
  const char* calling_number;
  const char* calling_name;
  const char* called_context;
  const char* user_name;
  const char* dnid;
  const char* cause;
  const char* key;
  uint32_t capability;
  uint32_t format;
  uint16_t version;
  uint16_t provisioning[3];
  uint16_t sampling_rate;
  uint8_t cause_code;
  uint8_t protection_level;
  uint32_t user_id;
};

/// A full frame for the processor's call: header written (source 0x8000 |
/// local call number, destination the remote call number, bytes 4-5 copied,
/// a timestamp never at or behind the call's last one, outgoing sequence
/// then incremented, incoming sequence, type, subclass), length 14, tries
/// 20, retransmission interval 1000 ms. None without a free frame.
ivp_frame* ivp_build_full_frame(ivp_processor* processor, uint8_t type, uint8_t subclass);

/// IE writers: each appends at the frame's length and advances it; false,
/// with nothing written, when the element does not fit the frame.
bool ivp_ie_write_u32(ivp_frame* frame, uint8_t id, uint32_t value);
bool ivp_ie_write_u16(ivp_frame* frame, uint8_t id, uint16_t value);
bool ivp_ie_write_u8(ivp_frame* frame, uint8_t id, uint8_t value);
/// Text without terminator; cut to 255 bytes.
bool ivp_ie_write_text(ivp_frame* frame, uint8_t id, const char* text);
/// IE 41, low byte first.
bool ivp_ie_write_sampling_rate(ivp_frame* frame, uint16_t rate);
/// IE 29: the three values, each low byte first.
bool ivp_ie_write_provisioning(ivp_frame* frame, const uint16_t values[3]);

/// Parses the IEs from byte 14 to the frame's length into *ies (cleared
/// first). Fails, keeping the values read before, when an element runs past
/// the end or one stray byte is left. Overwrites each element's id byte and
/// the byte after the last element with 0, terminating every text in place
/// (the frame must not be full to its capacity).
bool ivp_ie_parse(ivp_frame* frame, ivp_ies* ies);

/// Writes mini-frame bytes 0-6: call number, counter, redundancy count 0
/// and the 12-bit length of the frame's media length minus 5, and, unless
/// media_sequence_written is false, the media sequence.
void ivp_mini_frame_write_header(ivp_frame* frame, uint16_t callno, uint8_t counter, uint16_t media_sequence,
                                 bool media_sequence_written);

/// A mini frame's header as read: bytes 0-4 (the prefix that redundancy and
/// recovery work on), the media sequence and the IVP payload header.
struct ivp_mini_header {
  uint16_t callno = 0;  ///< bytes 0-1 as they stand (the F bit clear)
  uint8_t counter = 0;  ///< byte 2
  uint8_t sections = 0;  ///< high nibble of byte 3: redundancy sections after the primary part
  uint16_t length = 0;  ///< low 12 bits of bytes 3-4: bytes of the primary part after byte 4
  uint16_t media_sequence = 0;  ///< bytes 5-6
  IvpPayloadHeader payload;  ///< bytes 7-16
};

/// Reads bytes 0-4 (call number, counter, sections, length) through the
/// cursor. False, leaving the other fields alone, when the frame holds fewer
/// than 5 bytes or its length lies outside its buffer.
bool ivp_mini_frame_read_prefix(const ivp_frame* frame, ivp_mini_header* header);
/// Reads all 17 header bytes; false when the frame holds fewer or its length
/// lies outside its buffer.
bool ivp_mini_frame_read_header(const ivp_frame* frame, ivp_mini_header* header);
/// Writes bytes 0-4 from the header's call number, counter, sections (low 4
/// bits) and length (low 12 bits); the rest of the frame is left as it is.
/// False when the frame's buffer is shorter.
bool ivp_mini_frame_write_prefix(ivp_frame* frame, const ivp_mini_header& header);
/// Writes the IVP payload header into bytes 7-16; false when the frame's
/// buffer is shorter.
bool ivp_mini_frame_write_payload_header(ivp_frame* frame, const IvpPayloadHeader& payload);

/// Header fields of a full frame of at least 14 bytes (0 when shorter).
uint16_t ivp_full_frame_source(const ivp_frame* frame);  ///< bytes 0-1, low 15 bits
uint16_t ivp_full_frame_destination(const ivp_frame* frame);  ///< bytes 2-3, low 15 bits
uint32_t ivp_full_frame_timestamp(const ivp_frame* frame);
/// True when bytes 4-5 repeat bytes 0-1 (a clear or successfully decrypted frame).
bool ivp_full_frame_source_repeated(const ivp_frame* frame);
