// Media formats and the process-wide registry of them.
//
// An OpalMediaFormat is a value: a name, an RTP payload type, an encoding
// name, a session and a set of integer options ("Clock Rate", "Max Frame
// Size", "Frame Time", "Tx Frames Per Packet", ...). Constructing a format
// with its full parameters registers it (once per name) in the registry;
// constructing one from a name copies the registered format of that name, or
// gives an invalid format (IsValid() false, empty name) when none exists.
//
// Names compare without regard to case. Copies are independent: changing an
// option of a copy (for instance of a list entry) never changes the
// registered format.
//
// Payload types: the fixed types (below 96) and 127 are kept as given, so
// several formats may share them (PCM-16, PCM16KHZ and PCM32KHZ all use 127).
// A dynamic type (96..126) that another registered format already uses is
// moved to the lowest free dynamic type at registration.
#pragma once

#include <ptlib/pstring.h>
#include <rtp/rtp.h>

#include <map>
#include <string>
#include <vector>

#define OPAL_PCM16 "PCM-16"
#define OPAL_G711_ULAW_64K "G.711-uLaw-64k"
#define OPAL_G711_ALAW_64K "G.711-ALaw-64k"

class OpalMediaFormatList;

class OpalMediaFormat : public PObject {
  PCLASSINFO(OpalMediaFormat, PObject)

 public:
  enum { DefaultAudioSessionID = 1, DefaultVideoSessionID = 2, DefaultDataSessionID = 3 };

  // An invalid format.
  OpalMediaFormat();
  // The registered format of that name, or an invalid format.
  OpalMediaFormat(const char* name);
  OpalMediaFormat(const PString& name);
  // A new format; registers it unless its name is registered already, in
  // which case this object becomes a copy of the registered one.
  OpalMediaFormat(const char* fullName, unsigned defaultSessionID, RTP_DataFrame::PayloadTypes rtpPayloadType,
                  const char* encodingName, bool needsJitter, unsigned bandwidth, PINDEX frameSize, unsigned frameTime,
                  unsigned clockRate, time_t timeStamp = 0);

  OpalMediaFormat(const OpalMediaFormat&) = default;
  OpalMediaFormat& operator=(const OpalMediaFormat&) = default;
  OpalMediaFormat& operator=(const char* name) { return *this = OpalMediaFormat(name); }
  OpalMediaFormat& operator=(const PString& name) { return *this = OpalMediaFormat(name); }

  PObject::Comparison Compare(const PObject& obj) const override;
  void PrintOn(std::ostream& strm) const override;
  PObject* Clone() const override { return new OpalMediaFormat(*this); }

  bool operator==(const OpalMediaFormat& other) const { return NamesEqual(m_name, other.m_name); }
  bool operator!=(const OpalMediaFormat& other) const { return !(*this == other); }
  bool operator==(const char* name) const { return NamesEqual(m_name, name); }
  bool operator!=(const char* name) const { return !(*this == name); }
  bool operator==(const PString& name) const { return NamesEqual(m_name, name); }
  bool operator!=(const PString& name) const { return !(*this == name); }
  // Format names compare without regard to case.
  static bool NamesEqual(const char* a, const char* b);

  bool IsValid() const { return !m_name.IsEmpty(); }
  const PCaselessString& GetName() const { return m_name; }
  operator const PString&() const { return m_name; }

  RTP_DataFrame::PayloadTypes GetPayloadType() const { return m_payloadType; }
  void SetPayloadType(RTP_DataFrame::PayloadTypes type) { m_payloadType = type; }
  const PString& GetEncodingName() const { return m_encodingName; }
  unsigned GetDefaultSessionID() const { return m_defaultSessionID; }
  bool NeedsJitterBuffer() const { return GetOptionBoolean(NeedsJitterOption()); }
  unsigned GetBandwidth() const { return static_cast<unsigned>(GetOptionInteger(MaxBitRateOption())); }
  PINDEX GetFrameSize() const { return static_cast<PINDEX>(GetOptionInteger(MaxFrameSizeOption())); }
  unsigned GetFrameTime() const { return static_cast<unsigned>(GetOptionInteger(FrameTimeOption())); }
  unsigned GetClockRate() const { return static_cast<unsigned>(GetOptionInteger(ClockRateOption(), 8000)); }
  unsigned GetTimeUnits() const { return GetClockRate() / 1000; }

  // Options. Setting an option that does not exist yet adds it.
  bool HasOption(const PString& name) const;
  long GetOptionInteger(const PString& name, long dflt = 0) const;
  bool SetOptionInteger(const PString& name, long value);
  bool GetOptionBoolean(const PString& name, bool dflt = false) const { return GetOptionInteger(name, dflt) != 0; }
  bool SetOptionBoolean(const PString& name, bool value) { return SetOptionInteger(name, value ? 1 : 0); }
  PStringArray GetOptionNames() const;

  static const PString& NeedsJitterOption();
  static const PString& MaxBitRateOption();
  static const PString& MaxFrameSizeOption();
  static const PString& FrameTimeOption();
  static const PString& ClockRateOption();

  // Copies of every registered format, in registration order.
  static OpalMediaFormatList GetAllRegisteredMediaFormats();
  static void GetAllRegisteredMediaFormats(OpalMediaFormatList& copy);
  // Replaces the options of the registered format of the same name.
  static bool SetRegisteredMediaFormat(const OpalMediaFormat& mediaFormat);

 protected:
  // Registers this format (or adopts the registered one of the same name).
  void Register();

  PCaselessString m_name;
  RTP_DataFrame::PayloadTypes m_payloadType = RTP_DataFrame::IllegalPayloadType;
  PString m_encodingName;
  unsigned m_defaultSessionID = 0;
  std::map<std::string, std::pair<PString, long>> m_options;  // lower-case name -> (name, value)
};

class OpalAudioFormat : public OpalMediaFormat {
  PCLASSINFO(OpalAudioFormat, OpalMediaFormat)

 public:
  // frameSize in bytes, frameTime in clock units (1/8 ms at 8 kHz).
  OpalAudioFormat(const char* fullName, RTP_DataFrame::PayloadTypes rtpPayloadType, const char* encodingName,
                  PINDEX frameSize, unsigned frameTime, unsigned rxFrames, unsigned txFrames, unsigned maxFrames = 256,
                  unsigned clockRate = 8000, time_t timeStamp = 0);

  PObject* Clone() const override { return new OpalAudioFormat(*this); }

  static const PString& RxFramesPerPacketOption();
  static const PString& TxFramesPerPacketOption();
};

// An ordered list of format copies without duplicates.
class OpalMediaFormatList : public PObject {
  PCLASSINFO(OpalMediaFormatList, PObject)

 public:
  typedef std::vector<OpalMediaFormat>::iterator iterator;
  typedef std::vector<OpalMediaFormat>::const_iterator const_iterator;

  OpalMediaFormatList() = default;
  OpalMediaFormatList(const OpalMediaFormat& format) { *this += format; }

  // Appends a copy unless the format is invalid or already in the list.
  OpalMediaFormatList& operator+=(const OpalMediaFormat& format);
  // Appends the registered format of that name; an unknown name appends nothing.
  OpalMediaFormatList& operator+=(const char* name) { return *this += OpalMediaFormat(name); }
  OpalMediaFormatList& operator+=(const PString& name) { return *this += OpalMediaFormat(name); }
  OpalMediaFormatList& operator+=(const OpalMediaFormatList& formats);
  OpalMediaFormatList& operator-=(const OpalMediaFormat& format);

  // Index of the format of that name, P_MAX_INDEX when absent.
  PINDEX FindFormat(const PString& name) const;
  bool HasFormat(const PString& name) const { return FindFormat(name) != P_MAX_INDEX; }

  // Removes every format whose name matches one of the patterns. A pattern
  // is a name in which '*' stands for any run of characters ("G.711*",
  // "*-64k", "*"); matching ignores case.
  void Remove(const PStringArray& patterns);
  // Moves the formats matching the first pattern to the front (in their
  // present order), then those matching the second after them, and so on;
  // the others keep their order behind them.
  void Reorder(const PStringArray& patterns);

  static bool WildcardMatch(const PString& name, const PString& pattern);

  PINDEX GetSize() const { return static_cast<PINDEX>(m_formats.size()); }
  bool IsEmpty() const { return m_formats.empty(); }
  OpalMediaFormat& operator[](PINDEX index) { return m_formats.at(static_cast<size_t>(index)); }
  const OpalMediaFormat& operator[](PINDEX index) const { return m_formats.at(static_cast<size_t>(index)); }
  bool RemoveAt(PINDEX index);
  void RemoveAll() { m_formats.clear(); }

  iterator begin() { return m_formats.begin(); }
  iterator end() { return m_formats.end(); }
  const_iterator begin() const { return m_formats.begin(); }
  const_iterator end() const { return m_formats.end(); }

  // The names separated by commas.
  void PrintOn(std::ostream& strm) const override;
  PObject* Clone() const override { return new OpalMediaFormatList(*this); }

 private:
  std::vector<OpalMediaFormat> m_formats;
};

// OPAL's predefined formats. Only these three are built in; everything else
// is registered by the program.
const OpalAudioFormat& GetOpalPCM16();
const OpalAudioFormat& GetOpalG711_ULAW_64K();
const OpalAudioFormat& GetOpalG711_ALAW_64K();

#define OpalPCM16 GetOpalPCM16()
#define OpalG711_ULAW_64K GetOpalG711_ULAW_64K()
#define OpalG711_ALAW_64K GetOpalG711_ALAW_64K()
