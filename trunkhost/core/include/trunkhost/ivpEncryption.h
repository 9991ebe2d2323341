// IVP frame encryption: AES-128-CBC with a zero IV per call, from a key of 32
// hexadecimal digits. A full frame keeps bytes 0-3 in clear (prefix 4), a
// mini frame bytes 0-1 (prefix 2). 16 to 31 pad bytes go in front of the
// payload; byte 15 holds their count minus 16, the others are random bytes
// from a cryptographic source (buffered per thread).
//
// A context holds the call's key in keyed OpenSSL contexts that are reused
// frame after frame. Its plain functions serve the IVP thread; mini frames
// sent by a media thread use a second keyed context of their own under a
// lock, so no OpenSSL context is ever used by two threads at once. Freeing a
// context wipes the key and every key schedule.
#pragma once

#include <trunkhost/ivpFrame.h>

#include <message/frameCipher.h>

#include <cstdint>

constexpr int IVP_FULL_CLEAR_PREFIX = 4;
constexpr int IVP_MINI_CLEAR_PREFIX = 2;
constexpr int IVP_KEY_BYTES = 16;

struct ivp_encryption_context;

/// Key bytes from key text: the byte count, or -1 (missing text or output,
/// capacity below 1), -5 (empty text or odd digit count), -10 (more bytes
/// than capacity), -100 (a character that is not a hexadecimal digit). The
/// output is cleared first.
int ivp_key_from_text(const char* text, uint8_t* out, int capacity);

/// A context without key (ivp_encryption_set_key keys it); none without memory.
ivp_encryption_context* ivp_encryption_create();
/// Frees a context (nothing for none), wiping its keys.
void ivp_encryption_free(ivp_encryption_context* context);
/// 0, or -1 (missing argument), -5 (no memory), -10 (the text does not give
/// exactly 16 bytes). On failure the context is left without key.
int ivp_encryption_set_key(ivp_encryption_context* context, const char* text);

/// Encrypts src into dst on the IVP thread: dst length, or -1 (missing
/// argument, no key), -10 (the result exceeds dst's capacity; dst length
/// 0), -100 (cipher failure). A full frame whose cipher text would repeat
/// bytes 0-1 in bytes 4-5 (it would read as clear) gets a new pad.
int ivp_encrypt_frame(ivp_encryption_context* context, const ivp_frame* src, ivp_frame* dst, int prefix);
/// The same for mini frames sent from a media thread.
int ivp_encrypt_frame_media(ivp_encryption_context* context, const ivp_frame* src, ivp_frame* dst, int prefix);
/// Decrypts src into dst on the IVP thread: dst length, or -1 (missing
/// argument, no key), -5 (src not longer than the prefix), -100 (not a whole
/// number of blocks of at least 32 bytes, or shorter than its header after
/// decryption: 14 for a full frame, 17 for a mini frame).
int ivp_decrypt_frame(ivp_encryption_context* context, const ivp_frame* src, ivp_frame* dst, int prefix);

/// Replaces the source of pad bytes for every thread (tests); none restores
/// the cryptographic source.
void ivp_encryption_set_pad_source(framewire::PadSource* source);
