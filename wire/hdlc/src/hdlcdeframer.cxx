/*
 * Runs a state machine over the stream, whose position (m_hunting, m_escape, m_length) outlives
 * each Feed call. While hunting, it jumps just past the next flag; otherwise it unstuffs bytes
 * into m_frame until a flag or the size limit ends the frame. The Sink is called from inside Feed.
 */
#include <hdlc/hdlcdeframer.h>
#include <hdlc/hdlcframe.h>

#include <cstring>

CHdlcDeframer::CHdlcDeframer() : m_frame(MaxFrameSize) {}

void CHdlcDeframer::Reset()
{
  m_hunting = true;
  m_escape = false;
  m_length = 0;
}

void CHdlcDeframer::Feed(const uint8_t* data, size_t length, Sink& sink)
{
  if (data == nullptr)
    return;
  size_t i = 0;
  while (i < length) {
    if (m_hunting) {
      const void* flag = std::memchr(data + i, hdlc::Flag, length - i);
      if (flag == nullptr)
        return;
      i = size_t(static_cast<const uint8_t*>(flag) - data) + 1;
      m_hunting = false;
      m_escape = false;
      m_length = 0;
      continue;
    }
    const uint8_t b = data[i++];
    if (b == hdlc::Flag) {
      m_escape = false;  // an escape before a flag is dropped
      if (m_length == 0) {
        sink.OnLostSynchronisation();  // the second flag opens the next frame
        continue;
      }
      const size_t n = m_length;
      m_length = 0;
      // The closing flag does not open another frame, so each frame needs an opening flag of its
      // own.
      m_hunting = true;
      sink.OnDeframed(m_frame.data(), n);
      continue;
    }
    if (m_escape) {
      m_escape = false;
      if (b == (hdlc::Flag ^ hdlc::EscapeBit))
        m_frame[m_length++] = hdlc::Flag;
      else if (b == (hdlc::Escape ^ hdlc::EscapeBit))
        m_frame[m_length++] = hdlc::Escape;
      else
        continue;  // an unknown escape drops both bytes
    } else if (b == hdlc::Escape) {
      m_escape = true;
      continue;
    } else {
      m_frame[m_length++] = b;
    }
    // Checked after each stored byte, so m_length is below MaxFrameSize at every write; the
    // longest frame delivered has 65535 bytes.
    if (m_length == MaxFrameSize) {
      Reset();
      sink.OnFrameTooLong();
    }
  }
}
